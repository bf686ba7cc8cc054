// The browser phone's server and its place in a run, against a real TLS
// client on loopback (the browser's side, tests/support/tls_client.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "receiver/browser_certificate.h"
#include "receiver/browser_phone_guard.h"
#include "receiver/browser_phone_server.h"
#include "receiver/frame_budget.h"
#include "receiver/receiver.h"
#include "support/event_recorder.h"
#include "support/fake_audio_host.h"
#include "support/loopback.h"
#include "support/opus_packets.h"
#include "support/sealing.h"
#include "support/temp_dir.h"
#include "support/tls_client.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::TlsClient;
using Bytes = std::vector<std::uint8_t>;

TEST(BrowserPhoneGuard, HostMustBeOneOfOurAddressesWithThePort) {
  const std::vector<std::string> ours = {"192.168.1.20", "10.8.0.2"};
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.20:47801", true},
      {"10.8.0.2:47801", true},
      {"192.168.1.21:47801", false},   // another machine's address
      {"192.168.1.20:47802", false},   // another port
      {"192.168.1.20:047801", false},  // the port by another spelling
      {"192.168.1.20", false},         // no port
      {"evil.example:47801", false},   // a rebound name
      {"localhost:47801", false},
      {":47801", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_host_allowed(c.host, 47801, ours), c.allowed) << c.host;
  }
}

TEST(BrowserPhoneGuard, OriginMustBeThePagesOwn) {
  EXPECT_TRUE(browser_origin_allowed("https://192.168.1.20:47801", "192.168.1.20:47801"));
  for (const char* origin : {"http://192.168.1.20:47801", "https://192.168.1.20:47801/",
                             "https://192.168.1.20:4780", "https://evil.example", "null", ""}) {
    EXPECT_FALSE(browser_origin_allowed(origin, "192.168.1.20:47801")) << origin;
  }
}

TEST(BrowserPhoneGuard, TheLinkCarriesTheKeyInItsFragment) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7);
  const PairingKey key{std::span<const std::uint8_t, 32>(bytes)};
  const std::string link = browser_link("192.168.1.20", 47801, key);
  EXPECT_EQ(link.rfind("https://192.168.1.20:47801/#k=", 0), 0u) << link;
  const auto back = testing::key_from_link(link);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin()));
}

TEST(FrameBudget, RealTimePassesABurstIsCutAtOneSecond) {
  using Clock = FrameBudget::Clock;
  const Clock::time_point start{};
  {
    // Ten seconds at exactly 50 frames a second, and 0.5 % fast: all pass.
    for (const double rate : {50.0, 50.25}) {
      FrameBudget budget(start);
      int passed = 0;
      for (int i = 0; i < 500; ++i) {
        passed += budget.take(start + std::chrono::microseconds(std::int64_t(i * 1e6 / rate)));
      }
      EXPECT_EQ(passed, 500) << rate;
    }
  }
  {
    // Everything at once: one second of frames, then only what refills.
    FrameBudget budget(start);
    int passed = 0;
    for (int i = 0; i < 200; ++i) passed += budget.take(start);
    EXPECT_EQ(passed, 50);
    EXPECT_FALSE(budget.take(start + 10ms));
    EXPECT_TRUE(budget.take(start + 20ms));
  }
  {
    // Twice real time for ten seconds: about real time passes.
    FrameBudget budget(start);
    int passed = 0;
    for (int i = 0; i < 1000; ++i) passed += budget.take(start + i * 10ms);
    EXPECT_NEAR(passed, 50 + 10 * FrameBudget::kFramesPerSecond, 2);
  }
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fingerprint as the openssl program computes it, for an independent
// reading of the certificate the file holds.
std::string openssl_fingerprint(const std::filesystem::path& file) {
  const std::string command =
      "openssl x509 -noout -fingerprint -sha256 -in '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!read) return {};
  std::string text = line;
  const auto equals = text.find('=');
  if (equals == std::string::npos) return {};
  text = text.substr(equals + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(BrowserCertificate, IsMadeOnceKeptPrivateAndReadBack) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "quorvel" / "browser-phone.pem";
  auto made = load_or_make_browser_certificate(file);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->fingerprint.size(), 32u * 3 - 1);
  EXPECT_EQ(made->fingerprint, openssl_fingerprint(file));

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Nothing left beside it from the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  const std::string before = file_text(file);
  auto again = load_or_make_browser_certificate(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  EXPECT_EQ(file_text(file), before);
  EXPECT_NE(before.find("BEGIN PRIVATE KEY"), std::string::npos);
}

// A pair made by the openssl program, for files that must be replaced.
std::string openssl_pair(const testing::TempDir& dir, const std::string& key_options,
                         const std::string& days) {
  const auto key = dir.path() / "k.pem";
  const auto certificate = dir.path() / "c.pem";
  const std::string command = "openssl req -x509 -newkey " + key_options + " -nodes -keyout '" +
                              key.string() + "' -out '" + certificate.string() +
                              "' -subj /CN=x -days " + days + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return file_text(certificate) + file_text(key);
}

TEST(BrowserCertificate, APairThatNoLongerServesIsMadeAnew) {
  testing::TempDir dir;
  const auto good = load_or_make_browser_certificate(dir.path() / "good.pem");
  ASSERT_TRUE(good);
  const std::string p384 = openssl_pair(dir, "ec -pkeyopt ec_paramgen_curve:P-384", "800");
  const std::string ending = openssl_pair(dir, "ec -pkeyopt ec_paramgen_curve:P-256", "10");
  ASSERT_FALSE(p384.empty());
  ASSERT_FALSE(ending.empty());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not a certificate", "hello\n"},
      {"empty", ""},
      {"a key of another curve", p384},
      {"valid for 10 more days only", ending},
      {"the key of another certificate",
       good->certificate_pem + ending.substr(ending.find("-----BEGIN PRIVATE KEY"))},
  };
  for (const auto& c : cases) {
    const auto file = dir.write(std::string("case.pem"), c.text);
    auto read = load_or_make_browser_certificate(file);
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    EXPECT_NE(file_text(file), c.text) << c.what;
    EXPECT_EQ(read->fingerprint, openssl_fingerprint(file)) << c.what;
  }
}

TEST(BrowserCertificate, AFolderThatCannotBeWrittenIsReportedWithItsName) {
  testing::TempDir dir;
  dir.write("taken", "a file where the folder should be");
  const auto made = load_or_make_browser_certificate(dir.path() / "taken" / "browser-phone.pem");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("taken"), std::string::npos) << made.error();
}

// What a server told its owner, in order.
class RecordingSenders : public BrowserSenders {
 public:
  void opened(BrowserFormat format, const std::string& source) override {
    std::lock_guard lock(mutex_);
    log_.push_back(std::string("opened ") + (format == BrowserFormat::kPcm ? "pcm " : "opus ") +
                   source);
  }
  void received(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mutex_);
    packets_.emplace_back(packet.begin(), packet.end());
  }
  void closed() override {
    std::lock_guard lock(mutex_);
    log_.push_back("closed");
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Bytes> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  bool wait_packets(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (packets().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_log(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (log().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<Bytes> packets_;
};

const BrowserCertificate& shared_certificate() {
  static testing::TempDir dir;
  static const BrowserCertificate pair = [] {
    auto made = load_or_make_browser_certificate(dir.path() / "browser-phone.pem");
    return made ? std::move(*made) : BrowserCertificate{};
  }();
  return pair;
}

constexpr unsigned char kPage[] = "<!doctype html><title>phone</title>";
constexpr unsigned char kScript[] = "console.log(1)";
const EmbeddedFile kFiles[] = {
    {"assets/page.js", {kScript, sizeof kScript - 1}},
    {"index.html", {kPage, sizeof kPage - 1}},
};

struct Served {
  explicit Served(RecordingSenders& senders) {
    port = testing::free_tcp_port();
    host = "127.0.0.1:" + std::to_string(port);
    BrowserPhoneSite site{kFiles, shared_certificate(), port, [] {
                            return std::vector<std::string>{"10.9.9.9", "127.0.0.1"};
                          }};
    auto started = BrowserPhoneServer::start(std::move(site), senders);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server = std::move(*started);
  }
  // The request with which the page opens its socket, for Opus.
  std::string page_upgrade() const {
    return testing::websocket_upgrade(host, "/send?format=opus", "https://" + host);
  }
  std::uint16_t port = 0;
  std::string host;
  std::unique_ptr<BrowserPhoneServer> server;
};

TEST(BrowserPhoneServer, ServesOnlyThePagesFilesToOurOwnHost) {
  RecordingSenders senders;
  Served served(senders);
  ASSERT_TRUE(served.server);
  {
    TlsClient client(served.port);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.peer_fingerprint(), shared_certificate().fingerprint);
    std::string head;
    std::string body;
    EXPECT_EQ(client.exchange(testing::http_get(served.host, "/"), &head, &body), 200);
    EXPECT_EQ(body, reinterpret_cast<const char*>(kPage));
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << head;
    EXPECT_EQ(client.exchange(testing::http_get(served.host, "/assets/page.js"), &head, &body),
              200);
    EXPECT_NE(head.find("text/javascript"), std::string::npos) << head;
    EXPECT_EQ(client.exchange(testing::http_get(served.host, "/assets/")), 404);
    EXPECT_EQ(client.exchange(testing::http_get(served.host, "/secret")), 404);
  }
  const struct {
    std::string request;
    int status;
  } refused[] = {
      {testing::http_get("evil.example:" + std::to_string(served.port), "/"), 403},
      {testing::http_get("127.0.0.1:1", "/"), 403},
      {"POST / HTTP/1.1\r\nHost: " + served.host + "\r\nContent-Length: 0\r\n\r\n", 405},
  };
  for (const auto& c : refused) {
    TlsClient client(served.port);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.exchange(c.request), c.status) << c.request;
  }
}

TEST(BrowserPhoneServer, TheSocketOpensOnlyForOurPagesOriginAndAFormat) {
  RecordingSenders senders;
  Served served(senders);
  ASSERT_TRUE(served.server);
  const std::string own = "https://" + served.host;
  const struct {
    std::string host;
    std::string path;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {served.host, "/send?format=opus", "https://evil.example", 403},
      {served.host, "/send?format=opus", "http://" + served.host, 403},
      {served.host, "/send?format=opus", std::nullopt, 403},
      {"10.9.9.9:" + std::to_string(served.port), "/send?format=opus", own, 403},
      {served.host, "/send", own, 400},
      {served.host, "/send?format=mp3", own, 400},
      {served.host, "/send?format=pcm", own, 101},
  };
  for (const auto& c : cases) {
    TlsClient client(served.port);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.exchange(testing::websocket_upgrade(c.host, c.path, c.origin)), c.status)
        << c.path << " " << c.origin.value_or("(none)");
  }
  ASSERT_TRUE(senders.wait_log(2));
  EXPECT_EQ(senders.log(), (std::vector<std::string>{"opened pcm 127.0.0.1", "closed"}));
}

TEST(BrowserPhoneServer, TakesWholeBinaryMessagesUpToADatagramsSize) {
  RecordingSenders senders;
  Served served(senders);
  ASSERT_TRUE(served.server);
  TlsClient page(served.port);
  ASSERT_EQ(page.exchange(served.page_upgrade()), 101);
  const Bytes small(40, 1);
  const Bytes largest(kMaxBrowserMessageBytes, 2);
  const Bytes too_large(kMaxBrowserMessageBytes + 1, 3);
  const Bytes text = {'h', 'i'};
  ASSERT_TRUE(page.send_frame(2, small));
  ASSERT_TRUE(page.send_frame(2, too_large));
  ASSERT_TRUE(page.send_frame(1, text));
  ASSERT_TRUE(page.send_frame(2, small, false));  // a fragment and its rest
  ASSERT_TRUE(page.send_frame(0, small, true));
  ASSERT_TRUE(page.send_frame(2, largest));
  ASSERT_TRUE(senders.wait_packets(2));
  std::this_thread::sleep_for(100ms);
  const auto packets = senders.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], small);
  EXPECT_EQ(packets[1], largest);

  // No faster than real time: a flood passes one second's worth and a little.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(page.send_frame(2, small));
  ASSERT_TRUE(senders.wait_packets(2 + 48));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(senders.packets().size(), 2u + 50u + 20u);
}

TEST(BrowserPhoneServer, ASecondPageIsToldTheHostIsBusyAndTheFirstGoesOn) {
  RecordingSenders senders;
  Served served(senders);
  ASSERT_TRUE(served.server);
  const auto upgrade = served.page_upgrade();
  TlsClient first(served.port);
  ASSERT_EQ(first.exchange(upgrade), 101);
  ASSERT_TRUE(senders.wait_log(1));
  {
    TlsClient second(served.port);
    ASSERT_EQ(second.exchange(upgrade), 101);
    const auto close = second.read_frame(5s);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, 8);
    ASSERT_GE(close->payload.size(), 2u);
    EXPECT_EQ((close->payload[0] << 8) | close->payload[1], 1013);
    EXPECT_EQ(std::string(close->payload.begin() + 2, close->payload.end()), "busy");
    const Bytes ignored(30, 9);
    second.send_frame(2, ignored);
  }
  const Bytes packet(30, 7);
  ASSERT_TRUE(first.send_frame(2, packet));
  ASSERT_TRUE(senders.wait_packets(1));
  EXPECT_EQ(senders.packets(), std::vector<Bytes>{packet});
  EXPECT_EQ(senders.log(), std::vector<std::string>{"opened opus 127.0.0.1"});
  // The server's end closes the page that sends.
  served.server.reset();
  EXPECT_EQ(senders.log(), (std::vector<std::string>{"opened opus 127.0.0.1", "closed"}));
}

// civetweb would allocate a frame's payload as its header announces it; the
// front cuts such a connection first, and the next page sends.
TEST(BrowserPhoneServer, AFrameAnnouncingGigabytesCutsItsConnectionFirst) {
  RecordingSenders senders;
  Served served(senders);
  ASSERT_TRUE(served.server);
  const auto upgrade = served.page_upgrade();
  TlsClient forger(served.port);
  ASSERT_EQ(forger.exchange(upgrade), 101);
  ASSERT_TRUE(senders.wait_log(1));
  // A binary frame, masked, claiming 1 GiB, and its first bytes.
  std::string header("\x82\xff", 2);
  for (int shift = 56; shift >= 0; shift -= 8) header += char((std::uint64_t{1} << 30) >> shift);
  ASSERT_TRUE(forger.write(header + std::string(4 + 1000, '\0')));
  // Until civetweb sees the cut the forger is the page that sends, and a
  // new one is told the host is busy.
  const Bytes packet(30, 7);
  bool sent = false;
  for (const auto give_up = std::chrono::steady_clock::now() + 5s;
       !sent && std::chrono::steady_clock::now() < give_up;) {
    TlsClient page(served.port);
    ASSERT_EQ(page.exchange(upgrade), 101);
    const auto told = page.read_frame(100ms);
    if (told && told->opcode == 8) continue;  // busy
    ASSERT_TRUE(page.send_frame(2, packet));
    sent = senders.wait_packets(1);
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(senders.packets(), std::vector<Bytes>{packet});
}

TEST(BrowserPhoneServer, APortInUseFailsTheStartWithItsText) {
  RecordingSenders senders;
  Served first(senders);
  ASSERT_TRUE(first.server);
  BrowserPhoneSite site{kFiles, shared_certificate(), first.port,
                        [] { return std::vector<std::string>{"127.0.0.1"}; }};
  auto second = BrowserPhoneServer::start(std::move(site), senders);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("browser phone: ", 0), 0u) << second.error();
}

// A run with the browser phone on, its audio going to a fake device.
struct BrowserRun {
  BrowserRun() {
    audio->devices = {
        testing::FakeDevice{"studio", "Studio", DeviceConfig{1, 48000, SampleFormat::F32}}};
    audio->default_key = "studio";
  }
  ReceiverServices services() {
    ReceiverServices s;
    s.audio = [state = audio] { return std::make_unique<testing::FakeAudioHost>(state); };
    s.processes = nullptr;
    s.advertise = [](std::uint16_t) { return std::unique_ptr<MdnsResponder>(); };
    s.host_address = [](bool) { return std::string("127.0.0.1"); };
    s.phone_page = kFiles;
    s.browser_certificate = []() -> Result<BrowserCertificate> { return shared_certificate(); };
    return s;
  }
  Result<std::unique_ptr<Receiver>> start(bool secure, bool usb = false) {
    ReceiverConfig config;
    config.port = port;
    config.pcm = false;  // the app's format; the page sends PCM all the same
    config.secure = secure;
    config.usb = usb;
    config.browser_phone = true;
    return Receiver::start(events.sink, config, services());
  }
  nlohmann::json pairing() {
    const auto sent = events.recorder->named(EventSink::kPairing);
    return sent.size() == 1 ? sent[0].payload : nlohmann::json();
  }
  // Sends PCM frames of `value` from a page sealed with `key` until a level of
  // at least `level` is seen, or 3 s pass.
  bool page_plays(const testing::SealKey& key, std::int16_t value, float level) {
    // The worker opens the server after the status; a page retries as well.
    for (int i = 0; i < 100 && !TlsClient(port).valid(); ++i) std::this_thread::sleep_for(50ms);
    TlsClient page(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const int status =
        page.exchange(testing::websocket_upgrade(host, "/send?format=pcm", "https://" + host));
    EXPECT_EQ(status, 101);
    if (status != 101) return false;
    const std::vector<std::int16_t> samples(960, value);
    for (std::uint32_t seq = 0; seq < 150; ++seq) {
      testing::SealNonce nonce{};
      RAND_bytes(nonce.data(), int(nonce.size()));
      const Bytes packet =
          testing::seal(key, nonce, testing::make_frame(seq, testing::pcm_payload(samples)));
      if (!page.send_frame(2, packet)) return false;
      for (const auto& e : events.recorder->named(EventSink::kLevel)) {
        if (e.payload.get<double>() >= level) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::uint16_t port = testing::free_tcp_port();
  std::shared_ptr<testing::FakeAudioState> audio = std::make_shared<testing::FakeAudioState>();
  testing::RecordingSink events;
};

TEST(BrowserPhoneRun, WithoutPairingThePageStillSealsWithAKeyOfItsOwn) {
  BrowserRun run;
  auto receiver = run.start(false);
  ASSERT_TRUE(receiver) << receiver.error();
  const auto pairing = run.pairing();
  ASSERT_TRUE(pairing.is_object());
  EXPECT_EQ(pairing.at("link"), "");
  EXPECT_EQ(pairing.at("svg"), "");
  const std::string link = pairing.at("browserLink");
  EXPECT_EQ(link.rfind("https://127.0.0.1:" + std::to_string(run.port) + "/#k=", 0), 0u) << link;
  EXPECT_EQ(pairing.at("browserSvg").get<std::string>().rfind("<?xml", 0), 0u);
  EXPECT_EQ(pairing.at("fingerprint"), shared_certificate().fingerprint);
  const auto key = testing::key_from_link(link);
  ASSERT_TRUE(key);
  ASSERT_TRUE(run.events.recorder->wait_for(EventSink::kStatus));
  EXPECT_TRUE(run.page_plays(*key, 16384, 0.49f));
  EXPECT_TRUE(run.events.recorder->named(EventSink::kError).empty());
}

TEST(BrowserPhoneRun, WithPairingThePageSealsWithTheRunsKeyAndAWrongKeyIsNamed) {
  BrowserRun run;
  auto receiver = run.start(true);
  ASSERT_TRUE(receiver) << receiver.error();
  const auto pairing = run.pairing();
  ASSERT_TRUE(pairing.is_object());
  const auto app_key = testing::key_from_link(pairing.at("link"));
  const auto page_key = testing::key_from_link(pairing.at("browserLink"));
  ASSERT_TRUE(app_key && page_key);
  EXPECT_EQ(*app_key, *page_key);
  ASSERT_TRUE(run.events.recorder->wait_for(EventSink::kStatus));

  testing::SealKey wrong = *page_key;
  wrong[0] ^= 1;
  EXPECT_FALSE(run.page_plays(wrong, 16384, 0.01f));
  EXPECT_TRUE(run.events.recorder->wait_until([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "receiver-hint" && e.payload.at("code") == "wrong-key" &&
          e.payload.at("source") == "127.0.0.1") {
        return true;
      }
    }
    return false;
  })) << "no wrong-key hint naming the page";
  EXPECT_TRUE(run.page_plays(*page_key, 16384, 0.49f));
}

TEST(BrowserPhoneRun, RefusesTheUsbCableAndAMissingCertificate) {
  BrowserRun run;
  auto on_usb = run.start(false, true);
  ASSERT_FALSE(on_usb);
  EXPECT_EQ(on_usb.error(), "the browser phone works over WiFi only: switch off \"USB cable\"");
  ReceiverServices services = run.services();
  services.browser_certificate = []() -> Result<BrowserCertificate> {
    return make_error("cannot write /x: Permission denied (os error 13)");
  };
  ReceiverConfig config;
  config.browser_phone = true;
  auto without = Receiver::start(run.events.sink, config, services);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "cannot write /x: Permission denied (os error 13)");
  EXPECT_TRUE(run.events.recorder->named(EventSink::kPairing).empty());
}

TEST(BrowserPhoneRun, ATakenTcpPortEndsTheRunWithItsText) {
  BrowserRun run;
  RecordingSenders other;
  BrowserPhoneSite site{kFiles, shared_certificate(), run.port,
                        [] { return std::vector<std::string>{"127.0.0.1"}; }};
  auto holder = BrowserPhoneServer::start(std::move(site), other);
  ASSERT_TRUE(holder);
  auto receiver = run.start(false);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(run.events.recorder->wait_for(EventSink::kError));
  const std::string error = run.events.recorder->named(EventSink::kError)[0].payload;
  EXPECT_EQ(error.rfind("browser phone: ", 0), 0u) << error;
}

}  // namespace
}  // namespace quorvel

// The USB transport with the real process runner and real loopback TCP; only
// adb is a stand-in (a shell script first on PATH), since no phone exists
// here. The environment (PATH, HOME) is changed only while the test has no
// other thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "platform/os/unique_fd.h"
#include "receiver/adb.h"
#include "receiver/usb_transport.h"
#include "support/event_recorder.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A TCP client on 127.0.0.1:port; errno tells why when it is invalid.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// True when the other end has closed the connection (end of stream, or a
// reset because it closed with data unread). A limit keeps a connection that
// was left open from hanging the test.
bool closed_by_peer(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::uint8_t byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One record as the phone sends it: 2-byte big-endian length, body.
Bytes record(const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size() & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes record_pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string waiting_text(std::uint16_t port) {
  return "USB · waiting for phone on tcp " + std::to_string(port) + " (adb reverse) ...";
}
std::string gone_text(std::uint16_t port) {
  return "USB · phone gone · " + waiting_text(port);
}
const std::string kConnectedText = "USB · phone connected";

// The scripts that stand in for adb. Each logs its arguments (one line per
// run) so the test sees exactly which calls were made. They use only shell
// built-ins and absolute paths: PATH holds nothing but the stand-in folder.
struct StandIn {
  static std::string logging(const fs::path& log) {
    return "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n";
  }
  static std::string succeeds(const fs::path& log) { return logging(log) + "exit 0\n"; }
  // Exits `code` on `reverse` after writing `stderr_printf` (a printf format)
  // to standard error and noise to standard output.
  static std::string reverse_fails(const fs::path& log, const std::string& stderr_printf,
                                   int code) {
    return logging(log) + "[ \"$1\" = reverse ] || exit 0\nprintf 'ignored output'\nprintf '" +
           stderr_printf + "' >&2\nexit " + std::to_string(code) + "\n";
  }
  // Hangs on `call` (writing its pid to `pid_file` first), succeeds otherwise.
  static std::string hangs_on(const fs::path& log, const std::string& call,
                              const fs::path& pid_file) {
    return logging(log) + "[ \"$1\" = " + call + " ] || exit 0\necho $$ > '" + pid_file.string() +
           "'\nexec /bin/sleep 60\n";
  }
};

// A run of the transport on its own thread, with a recorder for its events
// and the packets it hands on.
class UsbRun {
 public:
  explicit UsbRun(std::uint16_t port) : port_(port) {
    done_ = std::async(std::launch::async, [this] {
      return run_usb(events_.sink, port_, stop_, *runner_, [this](std::span<const std::uint8_t> p) {
        std::lock_guard lock(mutex_);
        packets_.emplace_back(p.begin(), p.end());
      });
    });
  }
  ~UsbRun() {
    stop_.set();
    if (done_.valid()) done_.wait();
  }

  // Waits until `text` has been reported `times` times in all.
  bool wait_for_status(const std::string& text, std::size_t times = 1) {
    return events_.recorder->wait_until([&](const auto& events) {
      std::size_t seen = 0;
      for (const auto& e : events) {
        if (e.name == EventSink::kStatus && e.payload == text) ++seen;
      }
      return seen >= times;
    });
  }

  // The run's result; a run that does not end within a generous limit is
  // stopped and reported.
  Status result() {
    if (done_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the transport did not end by itself";
      stop_.set();
    }
    return done_.get();
  }

  // Sets the stop flag and measures how long the transport takes to return.
  std::pair<Status, Clock::duration> stop() {
    const auto t0 = Clock::now();
    stop_.set();
    Status s = done_.get();
    return {std::move(s), Clock::now() - t0};
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_.recorder->named(EventSink::kStatus)) out.push_back(e.payload);
    return out;
  }
  std::vector<float> levels() const {
    std::vector<float> out;
    for (const auto& e : events_.recorder->named(EventSink::kLevel)) out.push_back(e.payload);
    return out;
  }
  std::vector<Bytes> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  std::uint16_t port_;
  RecordingSink events_;
  StopFlag stop_;
  std::unique_ptr<ProcessRunner> runner_ = make_system_process_runner();
  mutable std::mutex mutex_;
  std::vector<Bytes> packets_;
  std::future<Status> done_;
};

// A private PATH (holding only the stand-ins) and HOME for each test.
class UsbTransportTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path home() const { return dir.path() / "home"; }
  fs::path log() const { return dir.path() / "adb.log"; }
  fs::path sdk_adb() const { return home() / "Android" / "Sdk" / "platform-tools" / "adb"; }
  std::vector<std::string> adb_calls() const { return lines_of(read_whole_file(log())); }

  void SetUp() override { fs::create_directories(bin()); }

  void install_adb(const std::string& script) { dir.write_program("bin/adb", script); }

  TempDir dir;
  ScopedEnv path{"PATH", bin().c_str()};
  ScopedEnv home_env{"HOME", home().c_str()};
  std::uint16_t port = testing::free_tcp_port();
};

TEST_F(UsbTransportTest, FindsAdbOnThePathFirstThenInTheSdkFolder) {
  const std::string adb_ok = StandIn::succeeds(log());
  struct Case {
    const char* name;
    std::optional<std::string> on_path;  // script, when adb is on PATH
    bool path_adb_executable;
    bool in_sdk;
    bool expect_sdk;
  } cases[] = {
      {"path only", adb_ok, true, false, false},
      {"path and sdk", adb_ok, true, true, false},
      {"probe exits nonzero: still found", "#!/bin/sh\nexit 1\n", true, true, false},
      {"sdk only", std::nullopt, true, true, true},
      {"path adb cannot start", adb_ok, false, true, true},
      {"nowhere", std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(bin());
    fs::remove_all(home());
    fs::create_directories(bin());
    if (c.on_path) {
      dir.write("bin/adb", *c.on_path,
                c.path_adb_executable ? fs::perms::owner_all : fs::perms::owner_read);
    }
    if (c.in_sdk) dir.write_program(sdk_adb().lexically_relative(dir.path()), adb_ok);
    auto runner = make_system_process_runner();
    EXPECT_EQ(find_adb(*runner), c.expect_sdk ? sdk_adb().string() : "adb") << c.name;
  }
}

TEST_F(UsbTransportTest, SdkFolderIsUnderHome) {
  EXPECT_EQ(sdk_adb_path(), sdk_adb().string());
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(sdk_adb_path(), std::nullopt);
}

TEST_F(UsbTransportTest, ProbesThenForwardsThePortBothWays) {
  install_adb(StandIn::succeeds(log()));
  UsbRun run(port);
  ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
  const std::string forward = "tcp:" + std::to_string(port);
  EXPECT_EQ(adb_calls(),
            (std::vector<std::string>{"version", "reverse " + forward + " " + forward}));
  auto [result, took] = run.stop();
  EXPECT_TRUE(result.ok()) << result.error();
}

TEST_F(UsbTransportTest, AFailedForwardingShowsAdbsOwnMessage) {
  struct Case {
    const char* stderr_printf;
    int exit_code;
    std::string expected;
  } cases[] = {
      // adb's own texts (Debian's adb, and adb's sources for what needs a
      // phone), after what a person should do.
      {"adb: error: no devices/emulators found\\n", 1,
       "Connect the phone by USB and allow USB debugging — adb reverse failed: adb: error: no "
       "devices/emulators found"},
      {"error: no devices/emulators found\\n", 1,
       "Connect the phone by USB and allow USB debugging — adb reverse failed: error: no "
       "devices/emulators found"},
      {"adb: device unauthorized.\\nThis adb server'\\''s $ADB_VENDOR_KEYS is not set\\nTry "
       "'\\''adb kill-server'\\'' if that seems wrong.\\nOtherwise check for a confirmation "
       "dialog on your device.\\n",
       1,
       "Accept the USB debugging prompt on the phone — adb reverse failed: adb: device "
       "unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if "
       "that seems wrong.\nOtherwise check for a confirmation dialog on your device."},
      {"adb: more than one device/emulator\\n", 1,
       "More than one device is connected — unplug the others — adb reverse failed: adb: more "
       "than one device/emulator"},
      {"adb: device offline\\n", 1, "adb reverse failed: adb: device offline"},
      {"  \\t\\n  spaced  out \\r\\n\\n", 1, "adb reverse failed: spaced  out"},
      // Invalid UTF-8: a stray byte, a truncated sequence, an overlong form.
      {"\\377 caf\\303\\251 \\342\\202", 2, "adb reverse failed: \uFFFD café \uFFFD"},
      {"a\\300\\257b", 1, "adb reverse failed: a\uFFFD\uFFFDb"},
      // Unicode white space (no-break space) is trimmed as well.
      {"\\302\\240msg\\342\\200\\203", 1, "adb reverse failed: msg"},
      {"", 255, "adb reverse failed: "},
  };
  for (const Case& c : cases) {
    fs::remove(log());
    install_adb(StandIn::reverse_fails(log(), c.stderr_printf, c.exit_code));
    UsbRun run(port);
    Status result = run.result();
    ASSERT_FALSE(result.ok()) << c.stderr_printf;
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(run.statuses().empty()) << "no waiting without a forwarding";
    // Nothing was set up, so nothing is removed.
    const std::string forward = "tcp:" + std::to_string(port);
    EXPECT_EQ(adb_calls(),
              (std::vector<std::string>{"version", "reverse " + forward + " " + forward}));
  }
}

TEST_F(UsbTransportTest, AdbThatCannotStartIsNamedInTheFailure) {
  // No adb on PATH. With an SDK entry that exists but cannot be run, the
  // entry is what the forwarding tries, and what the failure names.
  for (bool sdk_entry : {false, true}) {
    SCOPED_TRACE(sdk_entry ? "sdk entry not executable" : "no adb anywhere");
    if (sdk_entry) {
      dir.write(sdk_adb().lexically_relative(dir.path()), "#!/bin/sh\n", fs::perms::owner_read);
    }
    UsbRun run(port);
    Status result = run.result();
    ASSERT_FALSE(result.ok());
    const std::string command = sdk_entry ? sdk_adb().string() : "adb";
    const std::string why = sdk_entry ? os_error_text(EACCES) : os_error_text(ENOENT);
    const std::string where =
        "adb was not found — install it (Debian and Ubuntu: the adb package) or Android SDK "
        "Platform-Tools from https://developer.android.com/tools/releases/platform-tools, or put "
        "adb on the PATH — ";
    EXPECT_EQ(result.error(),
              where + "could not run adb (" + command + "); is USB debugging set up? " + why);
    if (!sdk_entry) {
      EXPECT_EQ(result.error(),
                where +
                    "could not run adb (adb); is USB debugging set up? No such file or directory "
                    "(os error 2)");
    }
  }
}

TEST_F(UsbTransportTest, AdbOnlyInTheSdkFolderIsRunByItsFullPath) {
  // The probe through PATH fails to start, so it never reaches the log; the
  // forwarding then runs the SDK's adb, which names itself in its message.
  dir.write_program(sdk_adb().lexically_relative(dir.path()),
                    StandIn::logging(log()) + "printf '%s: no devices' \"$0\" >&2\nexit 1\n");
  UsbRun run(port);
  Status result = run.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "adb reverse failed: " + sdk_adb().string() + ": no devices");
  const std::string forward = "tcp:" + std::to_string(port);
  EXPECT_EQ(adb_calls(), (std::vector<std::string>{"reverse " + forward + " " + forward}));
}

TEST_F(UsbTransportTest, AStopEndsAHangingAdbAndTheRunSucceeds) {
  for (const char* call : {"version", "reverse"}) {
    SCOPED_TRACE(call);
    fs::remove(log());
    const fs::path pid_file = dir.path() / (std::string(call) + ".pid");
    install_adb(StandIn::hangs_on(log(), call, pid_file));
    UsbRun run(port);
    // Wait until adb is really hanging.
    const auto deadline = Clock::now() + 10s;
    while (read_whole_file(pid_file).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    const pid_t adb_pid = std::stoi(read_whole_file(pid_file));

    auto [result, took] = run.stop();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_LT(took, 1s);
    std::cout << "[ measure  ] stop while adb " << call << " hangs: " << ms(took) << " ms\n";
    // Killed and reaped by the transport's runner.
    EXPECT_EQ(::kill(adb_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(run.statuses().empty());
    // A hanging probe is never followed by the forwarding, and an adb that
    // hung is not asked to remove a forwarding.
    const std::string forward = "tcp:" + std::to_string(port);
    const std::vector<std::string> expected =
        std::string(call) == "version"
            ? std::vector<std::string>{"version"}
            : std::vector<std::string>{"version", "reverse " + forward + " " + forward};
    EXPECT_EQ(adb_calls(), expected);
  }
}

TEST_F(UsbTransportTest, ASlowAdbIsWaitedForWhenNoStopComes) {
  install_adb(StandIn::logging(log()) + "[ \"$1\" = reverse ] && /bin/sleep 0.5\nexit 0\n");
  UsbRun run(port);
  ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
  EXPECT_EQ(adb_calls().size(), 2u);
  auto [result, took] = run.stop();
  EXPECT_TRUE(result.ok()) << result.error();
}

TEST_F(UsbTransportTest, APortInUseFailsBeforeAdbIsAsked) {
  install_adb(StandIn::succeeds(log()));
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  UsbRun run(port);
  Status result = run.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), os_error_text(EADDRINUSE));
  // The phone's stream was never pointed at the port's holder.
  EXPECT_EQ(adb_calls(), std::vector<std::string>{});
  EXPECT_TRUE(run.statuses().empty());
}

// What the phone does after connecting, and what the transport must make of it.
struct StreamCase {
  const char* name;
  std::vector<Bytes> writes;  // each sent separately, with a pause between
  std::vector<Bytes> packets;
  std::optional<std::string> error;  // nullopt: ends normally when the phone closes
};

std::vector<StreamCase> stream_cases() {
  const Bytes full = record_pattern(4096, 3);
  const Bytes a = record_pattern(1, 0x41);
  const Bytes abc = record_pattern(3, 0x61);
  const Bytes hundred = record_pattern(100, 9);
  std::vector<Bytes> byte_by_byte;
  for (std::uint8_t b : record(hundred)) byte_by_byte.push_back({b});
  return {
      {"one-byte body", {record(a)}, {a}, std::nullopt},
      {"full 4096-byte body", {record(full)}, {full}, std::nullopt},
      {"length 0", {{0x00, 0x00}}, {}, "framing desync on USB stream"},
      {"length 4097", {{0x10, 0x01}, record_pattern(4097, 1)}, {}, "framing desync on USB stream"},
      {"length 0xffff", {{0xff, 0xff}}, {}, "framing desync on USB stream"},
      {"good records, then a bad length",
       {concat({record(abc), record(a)}), {0x00, 0x00}, record(a)},
       {abc, a},
       "framing desync on USB stream"},
      {"several records in one write",
       {concat({record(abc), record(a), record(full), record(hundred)})},
       {abc, a, full, hundred},
       std::nullopt},
      {"a record split into single bytes", byte_by_byte, {hundred}, std::nullopt},
      {"records split across writes at odd places",
       {{0x00},
        concat({{0x03}, Bytes(abc.begin(), abc.begin() + 2)}),
        concat({Bytes(abc.begin() + 2, abc.end()), {0x10}}),
        concat({{0x00}, full})},
       {abc, full},
       std::nullopt},
      {"close between records", {record(abc), record(a)}, {abc, a}, std::nullopt},
      {"close inside a body", {record(abc), {0x00, 0x05, 1, 2}}, {abc}, std::nullopt},
      {"close inside a length", {record(abc), {0x00}}, {abc}, std::nullopt},
      {"close before anything", {}, {}, std::nullopt},
  };
}

TEST_F(UsbTransportTest, TakesTheStreamApartIntoRecords) {
  install_adb(StandIn::succeeds(log()));
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    UsbRun run(port);
    ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
    UniqueFd phone = connect_to(port);
    ASSERT_TRUE(phone.valid()) << last_os_error_text();
    for (const Bytes& w : c.writes) {
      // After a bad length the host may already have hung up.
      const bool sent = send_all(phone.get(), w);
      if (!c.error) {
        EXPECT_TRUE(sent) << last_os_error_text();
      }
      std::this_thread::sleep_for(2ms);
    }
    std::vector<std::string> statuses = {waiting_text(port), kConnectedText};
    Status result;
    if (c.error) {
      result = run.result();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      // The phone's close is no end of the run: the host waits for it again.
      ::shutdown(phone.get(), SHUT_WR);
      ASSERT_TRUE(run.wait_for_status(gone_text(port)));
      EXPECT_TRUE(closed_by_peer(phone.get()));
      statuses.push_back(gone_text(port));
      result = run.stop().first;
      EXPECT_TRUE(result.ok()) << result.error();
    }
    EXPECT_EQ(run.packets(), c.packets);
    EXPECT_EQ(run.statuses(), statuses);

    // Every way out closes the connection and the listener.
    EXPECT_TRUE(closed_by_peer(phone.get()));
    EXPECT_FALSE(connect_to(port).valid());
    EXPECT_EQ(errno, ECONNREFUSED);
  }
}

TEST_F(UsbTransportTest, ServesOnePhoneAtATime) {
  install_adb(StandIn::succeeds(log()));
  UsbRun run(port);
  ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
  UniqueFd first = connect_to(port);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(run.wait_for_status(kConnectedText));

  // The listener is gone while a phone is served: a second phone is refused.
  UniqueFd second = connect_to(port);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(errno, ECONNREFUSED);

  const Bytes body = record_pattern(20, 5);
  ASSERT_TRUE(send_all(first.get(), record(body)));
  ::shutdown(first.get(), SHUT_WR);
  ASSERT_TRUE(run.wait_for_status(gone_text(port)));

  // Once the first has gone, the next one is taken.
  UniqueFd third = connect_to(port);
  ASSERT_TRUE(third.valid()) << last_os_error_text();
  ASSERT_TRUE(run.wait_for_status(kConnectedText, 2));
  const Bytes later = record_pattern(30, 9);
  ASSERT_TRUE(send_all(third.get(), record(later)));
  ::shutdown(third.get(), SHUT_WR);
  ASSERT_TRUE(run.wait_for_status(gone_text(port), 2));

  Status result = run.stop().first;
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(run.packets(), (std::vector<Bytes>{body, later}));
  EXPECT_EQ(run.statuses(),
            (std::vector<std::string>{waiting_text(port), kConnectedText, gone_text(port),
                                      kConnectedText, gone_text(port)}));
}

TEST_F(UsbTransportTest, APhoneThatGoesAwayIsHeardWhenItComesBack) {
  install_adb(StandIn::succeeds(log()));
  // How each visit of the phone ends: its records are heard, a record cut
  // short is not, and the host waits again after every one.
  struct Visit {
    const char* name;
    Bytes sent;
    std::vector<Bytes> heard;
  };
  const Bytes a = record_pattern(7, 1);
  const Bytes b = record_pattern(4096, 2);
  const Bytes c = record_pattern(1, 3);
  const std::vector<Visit> visits = {
      {"closes between records", concat({record(a), record(b)}), {a, b}},
      {"closes inside a body", concat({record(c), {0x00, 0x09, 1, 2, 3}}), {c}},
      {"closes before anything", {}, {}},
      {"closes inside a length", concat({record(a), {0x00}}), {a}},
      {"closes after one record", record(b), {b}},
  };
  UsbRun run(port);
  ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
  std::vector<Bytes> heard;
  std::vector<std::string> statuses = {waiting_text(port)};
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const Visit& v = visits[i];
    SCOPED_TRACE(v.name);
    UniqueFd phone = connect_to(port);
    ASSERT_TRUE(phone.valid()) << last_os_error_text();
    ASSERT_TRUE(run.wait_for_status(kConnectedText, i + 1));
    ASSERT_TRUE(send_all(phone.get(), v.sent));
    ::shutdown(phone.get(), SHUT_WR);
    ASSERT_TRUE(run.wait_for_status(gone_text(port), i + 1));
    EXPECT_TRUE(closed_by_peer(phone.get()));
    heard.insert(heard.end(), v.heard.begin(), v.heard.end());
    EXPECT_EQ(run.packets(), heard);
    statuses.insert(statuses.end(), {kConnectedText, gone_text(port)});
    // The bar drops with every departure (the transport reports no other
    // level here, since its packets go to the test, not to a decoder).
    EXPECT_EQ(run.levels(), std::vector<float>(i + 1, 0.0f));
  }
  EXPECT_EQ(run.statuses(), statuses);
  // One forwarding serves every visit.
  const std::string forward = "tcp:" + std::to_string(port);
  EXPECT_EQ(adb_calls(),
            (std::vector<std::string>{"version", "reverse " + forward + " " + forward}));
  EXPECT_TRUE(run.stop().first.ok());
}

TEST_F(UsbTransportTest, TheForwardingIsRemovedWhenTheRunEnds) {
  install_adb(StandIn::succeeds(log()));
  const std::string forward = "tcp:" + std::to_string(port);
  const std::vector<std::string> set_up = {"version", "reverse " + forward + " " + forward};
  std::vector<std::string> removed = set_up;
  removed.push_back("reverse --remove " + forward);
  struct Case {
    const char* name;
    int phones_gone;     // phones that came and went before the end
    bool phone_present;  // a phone is connected at the end
    Bytes last_sent;     // what that phone sends
    bool error;          // the run ends with a failure rather than a stop
  } cases[] = {
      {"stop while waiting", 0, false, {}, false},
      {"stop while connected", 0, true, {}, false},
      {"stop after a phone has gone", 1, false, {}, false},
      {"stop after two phones, with a third connected", 2, true, record({1, 2}), false},
      {"a framing desync", 0, true, {0x00, 0x00}, true},
      {"a framing desync after a phone has gone", 1, true, {0xff, 0xff}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    UsbRun run(port);
    ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
    for (int i = 0; i < c.phones_gone; ++i) {
      UniqueFd phone = connect_to(port);
      ASSERT_TRUE(phone.valid()) << last_os_error_text();
      ::shutdown(phone.get(), SHUT_WR);
      ASSERT_TRUE(run.wait_for_status(gone_text(port), static_cast<std::size_t>(i) + 1));
    }
    // Nothing is removed while the run goes on, not even between phones.
    EXPECT_EQ(adb_calls(), set_up);
    UniqueFd phone;
    if (c.phone_present) {
      phone = connect_to(port);
      ASSERT_TRUE(phone.valid()) << last_os_error_text();
      ASSERT_TRUE(run.wait_for_status(kConnectedText, static_cast<std::size_t>(c.phones_gone) + 1));
      ASSERT_TRUE(send_all(phone.get(), c.last_sent));
    }
    const Status result = c.error ? run.result() : run.stop().first;
    EXPECT_EQ(result.ok(), !c.error) << (result.ok() ? "" : result.error());
    EXPECT_EQ(adb_calls(), removed);
  }
}

TEST_F(UsbTransportTest, APortTakenWhileAPhoneIsServedFailsTheRunWhenItLeaves) {
  install_adb(StandIn::succeeds(log()));
  UsbRun run(port);
  ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
  UniqueFd phone = connect_to(port);
  ASSERT_TRUE(phone.valid()) << last_os_error_text();
  ASSERT_TRUE(run.wait_for_status(kConnectedText));
  // The listener is closed while the phone is served; another program
  // takes the port meanwhile (as servers do, with SO_REUSEADDR: the phone's
  // connection still uses the port).
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
  const int one = 1;
  ASSERT_EQ(::setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << last_os_error_text();
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ::shutdown(phone.get(), SHUT_WR);

  Status result = run.result();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), os_error_text(EADDRINUSE));
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{waiting_text(port), kConnectedText}));
  // The phone's stream must not reach the port's new holder.
  const std::string forward = "tcp:" + std::to_string(port);
  EXPECT_EQ(adb_calls(), (std::vector<std::string>{"version", "reverse " + forward + " " + forward,
                                                   "reverse --remove " + forward}));
}

TEST_F(UsbTransportTest, AnAdbThatHangsOnTheRemovalIsEnded) {
  const fs::path pid_file = dir.path() / "remove.pid";
  install_adb(StandIn::logging(log()) + "[ \"$2\" = --remove ] || exit 0\necho $$ > '" +
              pid_file.string() + "'\nexec /bin/sleep 60\n");
  UsbRun run(port);
  ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
  auto [result, took] = run.stop();
  EXPECT_TRUE(result.ok()) << result.error();
  // Within the removal's limit of 2 s, with room for a busy machine.
  EXPECT_LT(took, 5s);
  std::cout << "[ measure  ] stop while adb hangs on the removal: " << ms(took) << " ms\n";
  ASSERT_FALSE(read_whole_file(pid_file).empty()) << "the removal was never asked for";
  EXPECT_EQ(::kill(std::stoi(read_whole_file(pid_file)), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(UsbTransportTest, StopsPromptlyWhileWaitingAndWhileConnected) {
  install_adb(StandIn::succeeds(log()));
  {
    UsbRun run(port);
    ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
    std::this_thread::sleep_for(150ms);  // well inside the accept loop
    auto [result, took] = run.stop();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_LT(took, 1s);
    std::cout << "[ measure  ] stop while waiting for the phone: " << ms(took) << " ms\n";
    EXPECT_EQ(run.statuses(), std::vector<std::string>{waiting_text(port)});
    EXPECT_FALSE(connect_to(port).valid()) << "the listener outlived the run";
  }
  {
    UsbRun run(port);
    ASSERT_TRUE(run.wait_for_status(waiting_text(port)));
    UniqueFd phone = connect_to(port);
    ASSERT_TRUE(phone.valid());
    ASSERT_TRUE(run.wait_for_status(kConnectedText));
    // Half a record is waiting: the stop must not wait for the rest.
    ASSERT_TRUE(send_all(phone.get(), {0x00, 0x08, 1, 2, 3}));
    std::this_thread::sleep_for(250ms);
    auto [result, took] = run.stop();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_LT(took, 1s);
    std::cout << "[ measure  ] stop while connected and idle: " << ms(took) << " ms\n";
    EXPECT_TRUE(run.packets().empty());
    EXPECT_TRUE(closed_by_peer(phone.get())) << "the connection outlived the run";
  }
  {
    // The host closed first, so its side of that connection lingers in
    // TIME_WAIT; a new run must still bind the port at once.
    UsbRun run(port);
    EXPECT_TRUE(run.wait_for_status(waiting_text(port)));
    auto [result, took] = run.stop();
    EXPECT_TRUE(result.ok()) << result.error();
  }
}

}  // namespace
}  // namespace quorvel

/*
 * Follows a pairing key from raw bytes to a scannable image and checks the stages against outside
 * tools where it can. Key text is compared with fixed vectors and with Python, the SVG is read
 * back into dark modules and compared with libqrencode's matrix, and the rendered picture is
 * decoded by zbar. The publishing tests then join the stages and look at the event a listener
 * receives. The helpers start /usr/bin/python3, rsvg-convert and zbarimg as commands and hand them
 * images through temporary files, so these tools must be installed.
 */
#include <gtest/gtest.h>
#include <qrencode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event_sink.h"
#include "receiver/pairing.h"
#include "receiver/pairing_key.h"
#include "support/command_output.h"
#include "support/hex.h"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kSourceDir = QUORVEL_SOURCE_DIR;

using testing::to_hex;

// bytes must hold at least kSize values: the span's length comes from the constant, not from the
// vector.
PairingKey key_of(const Bytes& bytes) {
  return PairingKey(
      std::span<const std::uint8_t, PairingKey::kSize>(bytes.data(), PairingKey::kSize));
}

// A file that is removed again when the test is done with it.
class TempFile {
 public:
  // The process id keeps test processes that run side by side apart, the counter keeps files
  // within one process apart. This makes just a name; the file appears when write() or an outside
  // tool creates it.
  explicit TempFile(const std::string& suffix) {
    static int counter = 0;
    path_ =
        std::filesystem::temp_directory_path() / ("quorvel-pairing-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(counter++) + suffix);
  }
  ~TempFile() {
    // With an error_code, remove reports a failure without throwing, which a destructor must not
    // do; a file that was never created is no error either.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // The temporary stream is closed at the end of the statement, so a command started next reads
  // the complete text.
  void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// --- key text ---------------------------------------------------------------

TEST(KeyText, MatchesTheRfcVectorsWithoutPadding) {
  // RFC 4648 section 10, padding removed, and bytes that land on the two
  // characters where base64url differs from base64 ("+/" become "-_").
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
      {"\xff\xff", "__8"},
      {std::string("\x00\x10\x83", 3), "ABCD"},
  };
  // Three bytes give four characters of six bits: fb ff bf splits into 62, 63, 62, 63, the text
  // "-_-_".
  for (const Case& c : cases) {
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(key_text(bytes), c.text) << "for " << to_hex(bytes);
  }
}

TEST(KeyText, AgreesWithPythonForManyKeys) {
  std::vector<Bytes> keys;
  std::string command =
      "/usr/bin/python3 -c 'import base64, sys\n"
      "for h in sys.argv[1:]: print(base64.urlsafe_b64encode(bytes.fromhex(h)).decode())'";
  for (int i = 0; i < 64; ++i) {
    const PairingKey key = PairingKey::generate();
    keys.emplace_back(key.bytes().begin(), key.bytes().end());
    // Hex digits need no shell quoting. All 64 keys go to one Python run, which prints one line
    // per key in the same order.
    command += " " + to_hex(keys.back());
  }
  const test::CommandOutput run = test::command_output(command);
  ASSERT_EQ(run.exit_code, 0);
  std::istringstream lines(run.out);
  for (const Bytes& key : keys) {
    std::string padded;
    ASSERT_TRUE(std::getline(lines, padded));
    // Python pads 32 bytes to 44 characters with one "=".
    ASSERT_EQ(padded.size(), 44u);
    ASSERT_EQ(padded.back(), '=');
    EXPECT_EQ(key_text(key), padded.substr(0, 43));
  }
}

TEST(KeyText, Is43CharactersOfTheUrlAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    const PairingKey key = PairingKey::generate();
    const std::string text = key_text(key.bytes());
    // 256 bits fill 42 characters of six bits and leave four bits for the 43rd.
    ASSERT_EQ(text.size(), 43u);
    for (char c : text) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << text;
      used.insert(c);
    }
    EXPECT_EQ(key_text(key.bytes()), text) << "the same bytes give the same text";
  }
  // Over 2000 keys every character of the alphabet turns up.
  EXPECT_EQ(used.size(), 64u);
}

// --- link -------------------------------------------------------------------

TEST(PairingLink, HasExactlyHostPortAndKey) {
  const PairingKey zeros = key_of(Bytes(32, 0x00));
  // All bits set give 42 times the value 63, which is "_". The last four bits are filled up with
  // two zeros to 111100, or 60, which is "8".
  const PairingKey ones = key_of(Bytes(32, 0xff));
  struct Case {
    std::string host;
    std::uint16_t port;
    const PairingKey& key;
    std::string link;
  } cases[] = {
      {"192.168.100.200", 47801, zeros,
       "quorvel://pair?h=192.168.100.200&p=47801&k=" + std::string(43, 'A')},
      {"127.0.0.1", 80, ones, "quorvel://pair?h=127.0.0.1&p=80&k=" + std::string(42, '_') + "8"},
      {"10.0.0.7", 1, zeros, "quorvel://pair?h=10.0.0.7&p=1&k=" + std::string(43, 'A')},
      {"10.0.0.7", 65535, zeros, "quorvel://pair?h=10.0.0.7&p=65535&k=" + std::string(43, 'A')},
  };
  for (const Case& c : cases) EXPECT_EQ(pairing_link(c.host, c.port, c.key), c.link);
}

// --- QR image ---------------------------------------------------------------

struct SvgLayout {
  nlohmann::json declaration;
  std::vector<nlohmann::json> elements;
  std::vector<std::string> text;
};

// The document as Python's expat parser reads it.
SvgLayout parse_svg(const std::string& svg) {
  TempFile file(".svg");
  file.write(svg);
  const test::CommandOutput run = test::command_output(
      "/usr/bin/python3 " + test::shell_quote(kSourceDir + "/tests/unit/pairing_svg_layout.py") +
      " " + test::shell_quote(file.path()));
  EXPECT_EQ(run.exit_code, 0) << "not well-formed XML";
  // EXPECT does not stop the helper, so it returns an empty layout by hand instead of parsing
  // output that may not be JSON. The callers' ASSERTs on the declaration or the element count then
  // end the test.
  if (run.exit_code != 0) return {};
  const auto described = nlohmann::json::parse(run.out);
  SvgLayout layout;
  layout.declaration = described["declaration"];
  for (const auto& e : described["elements"]) layout.elements.push_back(e);
  for (const auto& t : described["text"]) layout.text.push_back(t.get<std::string>());
  return layout;
}

// Dark modules as drawn by the path, each as (row, column), after checking
// that every subpath is one m x m square on the module grid.
struct Drawn {
  int module = 0;
  std::vector<std::pair<int, int>> dark;
  bool well_formed = true;
};

// Reads one decimal integer at `pos`; false when there is none.
bool read_int(const std::string& d, std::size_t& pos, int& value) {
  const std::size_t begin = pos;
  value = 0;
  // Nine digits at most, so the value cannot overflow an int. Further digits are left unread and
  // fail the next expect_char.
  while (pos < d.size() && d[pos] >= '0' && d[pos] <= '9' && pos - begin < 9) {
    value = value * 10 + (d[pos++] - '0');
  }
  return pos > begin;
}

bool expect_char(const std::string& d, std::size_t& pos, char c) {
  if (pos >= d.size() || d[pos] != c) return false;
  ++pos;
  return true;
}

Drawn read_path(const std::string& d) {
  Drawn drawn;
  std::size_t pos = 0;
  while (pos < d.size()) {
    // M<x> <y>h<m>v<m>H<x>V<y>
    int x = 0, y = 0, h = 0, v = 0, back_x = 0, back_y = 0;
    if (!(expect_char(d, pos, 'M') && read_int(d, pos, x) && expect_char(d, pos, ' ') &&
          read_int(d, pos, y) && expect_char(d, pos, 'h') && read_int(d, pos, h) &&
          expect_char(d, pos, 'v') && read_int(d, pos, v) && expect_char(d, pos, 'H') &&
          read_int(d, pos, back_x) && expect_char(d, pos, 'V') && read_int(d, pos, back_y))) {
      // After a syntax error there is no sure start of the next subpath, so reading ends. A square
      // that is merely off the grid, below, is left out and reading goes on.
      drawn.well_formed = false;
      return drawn;
    }
    if (drawn.module == 0) drawn.module = h;
    // h <= 0 is tested first: it also keeps the remainders by h from dividing by zero.
    if (h <= 0 || h != drawn.module || v != drawn.module || back_x != x || back_y != y ||
        x % h != 0 || y % h != 0) {
      drawn.well_formed = false;
      continue;
    }
    // Turns pixels into module indices and takes off the four-module border. With squares of 8,
    // "M88 32" gives row 32 / 8 - 4 = 0 and column 88 / 8 - 4 = 7.
    drawn.dark.emplace_back(y / h - 4, x / h - 4);
  }
  return drawn;
}

// Dark modules of libqrencode's own matrix for the text, asked for at level M
// with automatic segmentation, as (row, column) in reading order.
std::vector<std::pair<int, int>> encoder_dark_modules(const std::string& text, int* side) {
  struct Free {
    void operator()(QRcode* c) const { QRcode_free(c); }
  };
  // Version 0 lets the library take the smallest that fits, and the final 1 keeps letter case,
  // without which lowercase letters could be encoded as capitals. A null result leaves the side 0
  // and the list empty.
  std::unique_ptr<QRcode, Free> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  std::vector<std::pair<int, int>> dark;
  *side = code ? code->width : 0;
  for (int r = 0; code && r < code->width; ++r) {
    for (int c = 0; c < code->width; ++c) {
      // The lowest bit says dark or light; the higher bits describe the module's role and must be
      // masked off.
      if (code->data[r * code->width + c] & 1) dark.emplace_back(r, c);
    }
  }
  return dark;
}

// What an independent decoder reads from the image: librsvg renders it,
// zbar decodes it.
std::string decode_with_zbar(const std::string& svg) {
  TempFile svg_file(".svg");
  TempFile png_file(".png");
  svg_file.write(svg);
  const test::CommandOutput render =
      test::command_output("rsvg-convert -o " + test::shell_quote(png_file.path()) + " " +
                           test::shell_quote(svg_file.path()));
  EXPECT_EQ(render.exit_code, 0);
  const test::CommandOutput read =
      test::command_output("zbarimg --nodbus --raw -q " + test::shell_quote(png_file.path()));
  EXPECT_EQ(read.exit_code, 0);
  std::string text = read.out;
  // zbarimg ends its output with a newline that is not part of the code's text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PairingSvg, DocumentLayout) {
  const std::string link = pairing_link("192.168.100.200", 47801, PairingKey::generate());
  const std::string svg = render_pairing_svg(link);
  ASSERT_FALSE(svg.empty());
  const SvgLayout layout = parse_svg(svg);

  ASSERT_TRUE(layout.declaration.is_object()) << "no XML declaration";
  EXPECT_EQ(layout.declaration["version"], "1.0");
  EXPECT_EQ(layout.declaration["standalone"], 1);
  EXPECT_TRUE(layout.text.empty());

  ASSERT_EQ(layout.elements.size(), 3u);
  const nlohmann::json& root = layout.elements[0];
  const nlohmann::json& rect = layout.elements[1];
  const nlohmann::json& path = layout.elements[2];
  EXPECT_EQ(root["depth"], 0);
  EXPECT_EQ(root["name"], "http://www.w3.org/2000/svg svg");
  EXPECT_EQ(rect["depth"], 1);
  EXPECT_EQ(rect["name"], "http://www.w3.org/2000/svg rect");
  EXPECT_EQ(path["depth"], 1);
  EXPECT_EQ(path["name"], "http://www.w3.org/2000/svg path");

  // The size depends on how large a code the link needs, so it is taken from the root here and
  // checked at the end against the matrix. Comparing whole attribute objects also catches an
  // attribute too many.
  const std::string size = root["attributes"]["width"];
  EXPECT_EQ(root["attributes"], (nlohmann::json{{"version", "1.1"},
                                                {"width", size},
                                                {"height", size},
                                                {"viewBox", "0 0 " + size + " " + size},
                                                {"shape-rendering", "crispEdges"}}));
  EXPECT_EQ(rect["attributes"],
            (nlohmann::json{
                {"x", "0"}, {"y", "0"}, {"width", size}, {"height", size}, {"fill", "#ffffff"}}));
  ASSERT_EQ(path["attributes"].size(), 2u);
  EXPECT_EQ(path["attributes"]["fill"], "#0b1220");

  // The path draws exactly the encoder's dark modules, one square each, row
  // by row, inside a four-module border.
  const Drawn drawn = read_path(path["attributes"]["d"]);
  EXPECT_TRUE(drawn.well_formed);
  int side = 0;
  const auto expected = encoder_dark_modules(link, &side);
  ASSERT_GT(side, 0);
  // Vectors compare in order, so this fixes the reading order of the squares as well as their
  // places.
  EXPECT_EQ(drawn.dark, expected);
  EXPECT_EQ(std::stoi(size), (side + 8) * drawn.module);
}

TEST(PairingSvg, ModuleAndImageSizeFollowTheVersion) {
  // Lowercase letters can only be coded as bytes, so the QR capacity table
  // (level M, byte mode) fixes the version for each length; module and image
  // sizes are max(1, ceil(220 / (n + 8))) and (n + 8) times that.
  struct Case {
    // 14 letters are the last to fit 21 modules and 15 need 25, so the module shrinks from
    // ceil(220 / 29) = 8 to ceil(220 / 33) = 7 and the image goes from 232 to 7 * 33 = 231.
    std::size_t length;
    int modules;
    int module_size;
    int image_size;
  } cases[] = {
      {1, 21, 8, 232},     {14, 21, 8, 232},  {15, 25, 7, 231},  {42, 29, 6, 222},
      {43, 33, 6, 246},    {62, 33, 6, 246},  {63, 37, 5, 225},  {84, 37, 5, 225},
      {85, 41, 5, 245},    {106, 41, 5, 245}, {107, 45, 5, 265}, {123, 49, 4, 228},
      {2331, 177, 2, 370},
  };
  for (const Case& c : cases) {
    std::string text(c.length, 'q');
    const std::string svg = render_pairing_svg(text);
    ASSERT_FALSE(svg.empty()) << c.length;
    const SvgLayout layout = parse_svg(svg);
    ASSERT_EQ(layout.elements.size(), 3u);
    const Drawn drawn = read_path(layout.elements[2]["attributes"]["d"]);
    EXPECT_TRUE(drawn.well_formed);
    EXPECT_EQ(drawn.module, c.module_size) << c.length << " letters";
    EXPECT_EQ(layout.elements[0]["attributes"]["width"], std::to_string(c.image_size))
        << c.length << " letters";
    // The three finder patterns pin the number of modules: the top-right one
    // begins with a dark run of seven at column n - 7 of the first row.
    std::vector<int> first_row;
    for (const auto& [row, col] : drawn.dark) {
      if (row == 0) first_row.push_back(col);
    }
    // Two finder patterns put seven dark modules each into the first row, and the index below
    // counts seven from the end.
    ASSERT_GE(first_row.size(), 14u);
    EXPECT_EQ(first_row.back(), c.modules - 1) << c.length << " letters";
    // If the columns ascend, the last being n - 1 and the seventh from the end n - 7 leaves no gap
    // in the run between them; for 21 modules these are 20 and 14.
    EXPECT_EQ(first_row[first_row.size() - 7], c.modules - 7) << c.length << " letters";
  }
}

TEST(PairingSvg, IndependentDecoderReadsTheLink) {
  for (const char* host : {"192.168.100.200", "127.0.0.1"}) {
    for (std::uint16_t port : {47801, 80}) {
      const std::string link = pairing_link(host, port, PairingKey::generate());
      EXPECT_EQ(decode_with_zbar(render_pairing_svg(link)), link);
    }
  }
}

// The size test above still gets an image for 2331 letters, so the two together pin the limit
// exactly.
TEST(PairingSvg, EmptyWhenTheTextCannotBeEncoded) {
  // The largest code (version 40 at level M) holds 2331 bytes.
  EXPECT_EQ(render_pairing_svg(std::string(2332, 'q')), "");
  EXPECT_EQ(render_pairing_svg(""), "");
  // A NUL would end the text early and encode something else.
  EXPECT_EQ(render_pairing_svg(std::string("quorvel://pair?h=1\0.2.3.4", 25)), "");
}

// --- publishing -------------------------------------------------------------

struct PairingRecorder : EventListener {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  bool deliver(std::string_view name, const nlohmann::json& payload) override {
    events.emplace_back(std::string(name), payload);
    return true;
  }
};

TEST(PublishPairingCode, SendsOneEventWithLinkAndImage) {
  for (bool usb : {false, true}) {
    auto recorder = std::make_shared<PairingRecorder>();
    std::vector<bool> asked;
    // Answers the address lookup and notes each call: exactly one is expected, with the usb flag
    // passed through.
    const PairingKey key = publish_pairing_code(EventSink(recorder), usb, 47801, [&](bool u) {
      asked.push_back(u);
      return std::string(u ? "127.0.0.1" : "10.20.30.40");
    });
    EXPECT_EQ(asked, std::vector<bool>{usb});
    ASSERT_EQ(recorder->events.size(), 1u);
    const auto& [name, payload] = recorder->events[0];
    EXPECT_EQ(name, "pairing");
    ASSERT_TRUE(payload.is_object());
    ASSERT_EQ(payload.size(), 2u);
    ASSERT_TRUE(payload["link"].is_string());
    ASSERT_TRUE(payload["svg"].is_string());
    const std::string link = payload["link"];
    // Built from the returned key: the caller and whoever reads the code must end up with the same
    // one.
    EXPECT_EQ(link, std::string("quorvel://pair?h=") + (usb ? "127.0.0.1" : "10.20.30.40") +
                        "&p=47801&k=" + key_text(key.bytes()));
    EXPECT_EQ(decode_with_zbar(payload["svg"]), link);
  }
}

TEST(PublishPairingCode, EveryCallMakesANewKey) {
  auto recorder = std::make_shared<PairingRecorder>();
  const auto host = [](bool) { return std::string("10.0.0.2"); };
  const PairingKey first = publish_pairing_code(EventSink(recorder), false, 47801, host);
  const PairingKey second = publish_pairing_code(EventSink(recorder), false, 47801, host);
  EXPECT_FALSE(std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin()));
  ASSERT_EQ(recorder->events.size(), 2u);
  // Both calls get the same arguments, so the links can differ only through their keys.
  EXPECT_NE(recorder->events[0].second["link"], recorder->events[1].second["link"]);
}

TEST(PublishPairingCode, GoesOnWhenTheEventCannotBeSent) {
  const PairingKey key =
      publish_pairing_code(EventSink(), true, 80, [](bool) { return std::string("127.0.0.1"); });
  EXPECT_EQ(key_text(key.bytes()).size(), 43u);
  // The length check alone proves little, as 32 zero bytes also give 43 characters; a wiped or
  // unset key is caught here.
  EXPECT_FALSE(
      std::all_of(key.bytes().begin(), key.bytes().end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quorvel

// The parts of the window shell that do not need a window: which navigation
// the view allows, how embedded files are found and typed, and the scripts
// that carry events into the page.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/webview/embedded_files.h"
#include "platform/webview/navigation.h"
#include "platform/webview/webview.h"

namespace quorvel {
namespace {

// The verdict depends on the scheme and on whether a new window was asked for: the page's own
// scheme loads only in place, and the outside schemes leave only through a new window.
TEST(Navigation, OnlyOurPageLoadsAndOnlyWebMailAndPhoneLinksOpenOutside) {
  struct Case {
    const char* uri;
    bool new_window;
    NavigationVerdict verdict;
  };
  // Schemes compare without regard to case and as a whole, so https-evil does not pass as https.
  // An address without a scheme, such as //example.com or the empty one, is refused.
  const Case cases[] = {
      {"quorvel-ui://app/index.html", false, NavigationVerdict::kLoad},
      {"QUORVEL-UI://app/index.html", false, NavigationVerdict::kLoad},
      {"quorvel-ui://app/index.html", true, NavigationVerdict::kRefuse},
      {"https://example.com/", true, NavigationVerdict::kOpenOutside},
      {"HTTP://example.com/", true, NavigationVerdict::kOpenOutside},
      {"mailto:someone@example.com", true, NavigationVerdict::kOpenOutside},
      {"tel:+4912345", true, NavigationVerdict::kOpenOutside},
      {"https://example.com/", false, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", true, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", false, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", true, NavigationVerdict::kRefuse},
      {"data:text/html,hi", false, NavigationVerdict::kRefuse},
      {"quorvel://pair?h=1", true, NavigationVerdict::kRefuse},
      {"about:blank", false, NavigationVerdict::kRefuse},
      {"//example.com", true, NavigationVerdict::kRefuse},
      {"", true, NavigationVerdict::kRefuse},
      {"https-evil://x", true, NavigationVerdict::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.new_window, kScreenScheme), c.verdict)
        << c.uri << (c.new_window ? " (new window)" : "");
  }
}

TEST(EmbeddedFiles, FoundByExactPathWithIndexAsTheRoot) {
  static constexpr std::array<unsigned char, 3> kPage = {'<', 'p', '>'};
  static constexpr std::array<unsigned char, 1> kScript = {';'};
  const std::array<EmbeddedFile, 2> files = {{{"index.html", kPage}, {"assets/app.js", kScript}}};
  // Comparing addresses shows that the result points into `files` and is no copy, so it is valid
  // only as long as that array.
  EXPECT_EQ(find_embedded_file(files, "/index.html"), &files[0]);
  EXPECT_EQ(find_embedded_file(files, "/"), &files[0]);
  EXPECT_EQ(find_embedded_file(files, ""), &files[0]);
  EXPECT_EQ(find_embedded_file(files, "/assets/app.js"), &files[1]);
  // The path is compared as text: dot segments are not resolved, letter case counts, and a folder
  // name alone matches nothing.
  EXPECT_EQ(find_embedded_file(files, "/assets/../index.html"), nullptr);
  EXPECT_EQ(find_embedded_file(files, "/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_embedded_file(files, "/assets"), nullptr);

  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/index-3f.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/inter-latin.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("a.svg"), "image/svg+xml");
  // A name without an extension falls back to the generic binary type.
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
}

TEST(EventScript, CarriesNameAndPayloadAsJson) {
  // The && guard makes the script do nothing while the page has not yet defined its receiving
  // function.
  EXPECT_EQ(event_script("receiver-level", 0.5),
            "window.__quorvelEmit && window.__quorvelEmit(\"receiver-level\",0.5);");
  // A text that would end the script early stays inside its string.
  EXPECT_EQ(
      event_script("receiver-error", "\");alert(1);//\n"),
      "window.__quorvelEmit && window.__quorvelEmit(\"receiver-error\",\"\\\");alert(1);//\\n\");");
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, bytes EF BF BD, so the payload
  // stays valid JSON and the event still arrives.
  EXPECT_EQ(
      event_script("receiver-status", "bad \xFF"),
      "window.__quorvelEmit && window.__quorvelEmit(\"receiver-status\",\"bad \xEF\xBF\xBD\");");
}

}  // namespace
}  // namespace quorvel

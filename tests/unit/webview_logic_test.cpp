// The parts of the window shell that do not need a window: which navigation
// the view allows, how embedded files are found and typed, and the scripts
// that carry events into the page.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/webview/crash_reloads.h"
#include "platform/webview/embedded_files.h"
#include "platform/webview/navigation.h"
#include "platform/webview/webview.h"

namespace quorvel {
namespace {

// A page that crashes as it loads is loaded again a few times, not for ever;
// crashes far apart are each mended.
TEST(CrashReloads, AFewCrashesCloseTogetherEndTheRetriesForGood) {
  using namespace std::chrono_literals;
  // may_reload is handed the time of each crash, so the test can let an hour pass without waiting.
  const auto t0 = CrashReloads::Clock::time_point{} + 1h;
  CrashReloads crashing;
  // The crashes come 100 ms apart, so i = 2 asks at t0 + 200 ms. Each of the first kMaxReloads
  // requests must be granted.
  for (std::size_t i = 0; i < CrashReloads::kMaxReloads; ++i) {
    EXPECT_TRUE(crashing.may_reload(t0 + i * 100ms)) << i;
  }
  EXPECT_FALSE(crashing.may_reload(t0 + 1s));
  // An hour without a crash does not bring the retries back: once refused, this object keeps
  // refusing.
  EXPECT_FALSE(crashing.may_reload(t0 + 1h)) << "given up for good";

  // A second object, since the first has given up and would refuse everything.
  CrashReloads now_and_then;
  // Crashes exactly kSpan apart sit on the boundary and must already count as far apart.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(now_and_then.may_reload(t0 + i * CrashReloads::kSpan)) << i;
  }
}

// Only the calls the deferred hook takes are deferred; their answer has the
// form of every other answer.
TEST(DeferPageCall, TakesOnlyWhatTheHookTakesAndAnswersInTheUsualForm) {
  // The hook replies before it returns, so the answer is there to compare as soon as
  // defer_page_call is back. For a name it does not take, it returns false and leaves the reply
  // uncalled.
  const DeferredCommandCallback hook = [](std::string_view name, const nlohmann::json&,
                                          CommandReply reply) {
    if (name == "slow_ok")
      reply(nlohmann::json("done"));
    else if (name == "slow_fail")
      reply(Result<nlohmann::json>(make_error("timed out")));
    else
      return false;
    return true;
  };
  struct Case {
    nlohmann::json call;
    bool deferred;
    nlohmann::json answer;
  };
  // A braced list of pairs that start with a string becomes a JSON object, so {{"ok", "done"}} is
  // {"ok": "done"}. The second call has no args and is still taken; the last two have no name to
  // look at, one being a plain string.
  const Case cases[] = {
      {{{"name", "slow_ok"}, {"args", nlohmann::json::object()}}, true, {{"ok", "done"}}},
      {{{"name", "slow_fail"}}, true, {{"error", "timed out"}}},
      {{{"name", "app_version"}}, false, nullptr},
      {{{"args", 1}}, false, nullptr},
      {nlohmann::json("slow_ok"), false, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as JSON null, so a call that is not deferred compares equal to nullptr only if its
    // callback never ran.
    nlohmann::json answer;
    EXPECT_EQ(defer_page_call(hook, c.call, [&](nlohmann::json a) { answer = std::move(a); }),
              c.deferred)
        << c.call.dump();
    EXPECT_EQ(answer, c.answer) << c.call.dump();
  }
  // With no hook nothing is deferred, not even a name the hook above takes.
  EXPECT_FALSE(defer_page_call(nullptr, {{"name", "slow_ok"}}, [](nlohmann::json) {}));
}

TEST(Navigation, OnlyOurPageLoadsAndOnlyWebMailAndPhoneLinksOpenOutside) {
  struct Case {
    const char* uri;
    bool new_window;
    NavigationVerdict verdict;
  };
  // The verdict depends on scheme and window together: https opens outside from a new window but
  // is refused in the view itself, and our own page is the reverse. Schemes match in any case but
  // must match whole, so "https-evil" is not "https".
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
  // Stored paths have no leading slash, while the paths asked for below do.
  const std::array<EmbeddedFile, 2> files = {{{"index.html", kPage}, {"assets/app.js", kScript}}};
  // Comparing addresses shows that the entry itself is returned, not a copy.
  EXPECT_EQ(find_embedded_file(files, "/index.html"), &files[0]);
  EXPECT_EQ(find_embedded_file(files, "/"), &files[0]);
  EXPECT_EQ(find_embedded_file(files, ""), &files[0]);
  EXPECT_EQ(find_embedded_file(files, "/assets/app.js"), &files[1]);
  // Dot segments are not resolved, case counts, and a folder's name alone finds nothing.
  EXPECT_EQ(find_embedded_file(files, "/assets/../index.html"), nullptr);
  EXPECT_EQ(find_embedded_file(files, "/INDEX.HTML"), nullptr);
  EXPECT_EQ(find_embedded_file(files, "/assets"), nullptr);

  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/index-3f.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("assets/inter-latin.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("a.svg"), "image/svg+xml");
  // A name without an extension falls back to plain bytes.
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
}

TEST(EventScript, CarriesNameAndPayloadAsJson) {
  // The && makes the script do nothing in a page that has not defined __quorvelEmit yet.
  EXPECT_EQ(event_script("receiver-level", 0.5),
            "window.__quorvelEmit && window.__quorvelEmit(\"receiver-level\",0.5);");
  // A text that would end the script early stays inside its string.
  EXPECT_EQ(
      event_script("receiver-error", "\");alert(1);//\n"),
      "window.__quorvelEmit && window.__quorvelEmit(\"receiver-error\",\"\\\");alert(1);//\\n\");");
  // The byte FF is never valid UTF-8, and nlohmann::json throws on it by default when writing
  // text. It must come out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(
      event_script("receiver-status", "bad \xFF"),
      "window.__quorvelEmit && window.__quorvelEmit(\"receiver-status\",\"bad \xEF\xBF\xBD\");");
}

}  // namespace
}  // namespace quorvel

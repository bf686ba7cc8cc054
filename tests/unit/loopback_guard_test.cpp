// The browser window's loopback server: the checks every request passes,
// and the page it serves with the bridge put in.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/webview/loopback_guard.h"
#include "platform/webview/loopback_page.h"

namespace quorvel {
namespace {

TEST(LoopbackGuard, HostMustNameLoopbackWithOurPort) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:47819", true},
      {"localhost:47819", true},
      {"LocalHost:47819", true},
      {"127.0.0.1:47820", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:047819", false},
      {"127.0.0.1:47819x", false},
      {"127.0.0.1: 47819", false},
      {"evil.example:47819", false},
      {"localhost.evil.example:47819", false},
      {"127.0.0.2:47819", false},
      {"[::1]:47819", false},
      {"0x7f000001:47819", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopback_host_allowed(c.host, 47819), c.allowed) << c.host;
  }
}

// Stricter than the Host check: localhost is refused here, and so are a trailing slash or a scheme
// in capitals, because the origin is compared as one exact string.
TEST(LoopbackGuard, OriginMustBeExactlyOurs) {
  EXPECT_EQ(loopback_origin(47819), "http://127.0.0.1:47819");
  EXPECT_TRUE(loopback_origin_allowed("http://127.0.0.1:47819", 47819));
  for (const char* origin :
       {"http://127.0.0.1:47820", "http://localhost:47819", "null", "", "http://127.0.0.1:47819/",
        "https://127.0.0.1:47819", "http://127.0.0.1", "HTTP://127.0.0.1:47819"}) {
    EXPECT_FALSE(loopback_origin_allowed(origin, 47819)) << origin;
  }
}

TEST(LoopbackGuard, CookieValueIsFoundByItsExactName) {
  EXPECT_EQ(cookie_value("quorvel-session=abc", "quorvel-session"), "abc");
  EXPECT_EQ(cookie_value("a=1; quorvel-session=abc; b=2", "quorvel-session"), "abc");
  // Spaces around the value are trimmed, and the space after the semicolon is optional.
  EXPECT_EQ(cookie_value("a=1;quorvel-session= abc ", "quorvel-session"), "abc");
  // A name that merely ends in the wanted one is no match, so a plain text search would not do.
  EXPECT_EQ(cookie_value("x-quorvel-session=abc", "quorvel-session"), std::nullopt);
  EXPECT_EQ(cookie_value("quorvel-session", "quorvel-session"), std::nullopt);
  EXPECT_EQ(cookie_value("", "quorvel-session"), std::nullopt);
  // An empty value is found and returned as such; nullopt is kept for a cookie that is absent or
  // has no equals sign.
  EXPECT_EQ(cookie_value("quorvel-session=", "quorvel-session"), "");
}

TEST(LoopbackGuard, SecretsAreFreshHexAndCompareWhole) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto secret = fresh_secret();
    ASSERT_TRUE(secret);
    // 64 hex digits carry 32 bytes.
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(secrets_equal("abc", "ab"));
  EXPECT_FALSE(secrets_equal("", "a"));
}

// The bridge has to stand ahead of the page's own scripts, since inline scripts run in document
// order and the page may call the bridge at once.
TEST(LoopbackPage, BridgeGoesFirstInTheHead) {
  struct Case {
    const char* html;
    const char* before;  // what must come before the insert
    const char* after;   // and what after it
  };
  const Case cases[] = {
      {"<!doctype html><html><head><title>q</title></head></html>", "<head>", "<title>"},
      {"<html><HEAD lang=\"en\">\n<script type=module src=/a.js></script>", "<HEAD lang=\"en\">",
       "\n<script type=module"},
      // A <header> is not the head; with no head at all the insert leads.
      {"<header>x</header>", "", "<header>"},
  };
  for (const Case& c : cases) {
    const std::string page = page_with_bridge(c.html, "BRIDGE()");
    const auto insert = page.find("<link rel=\"icon\"");
    ASSERT_NE(insert, std::string::npos) << page;
    // What precedes the insert must be the original text untouched, which also shows that nothing
    // was dropped or rewritten there.
    EXPECT_EQ(page.substr(0, insert), std::string(c.html).substr(0, insert)) << page;
    EXPECT_TRUE(page.substr(0, insert).ends_with(c.before)) << page;
    const std::string script = "<script>BRIDGE()</script>";
    const auto at = page.find(script);
    ASSERT_NE(at, std::string::npos) << page;
    // The original text resumes directly behind the script, so the insert consists of the icon
    // link through the closing script tag and nothing more.
    EXPECT_TRUE(page.substr(at + script.size()).starts_with(c.after)) << page;
  }
}

TEST(LoopbackPage, BridgeScriptCanStandInlineInThePage) {
  // A closing tag inside would end the inline script early.
  EXPECT_EQ(loopback_bridge_script().find("</script"), std::string::npos);
}

}  // namespace
}  // namespace quorvel

/*
 * Decides navigations by scheme alone: scheme_of takes the lower-cased text before the first
 * colon, and judge_navigation compares it with a fixed outside list for new windows, or with the
 * caller's own scheme otherwise.
 */
#include "platform/webview/navigation.h"

#include <array>
#include <string>

namespace quorvel {

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = uri[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and signs may not come first: "h2:x" gives "h2", but "2h:x" gives empty, which
    // matches nothing in kOutside.
    if (!letter && !(other && i > 0)) return {};
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme += c;
  }
  return scheme;
}

NavigationVerdict judge_navigation(std::string_view uri, bool new_window,
                                   std::string_view own_scheme) {
  static constexpr std::array<std::string_view, 4> kOutside = {"http", "https", "mailto", "tel"};
  const std::string scheme = scheme_of(uri);
  if (new_window) {
    for (std::string_view allowed : kOutside) {
      if (scheme == allowed) return NavigationVerdict::kOpenOutside;
    }
    return NavigationVerdict::kRefuse;
  }
  return scheme == own_scheme ? NavigationVerdict::kLoad : NavigationVerdict::kRefuse;
}

}  // namespace quorvel

// What the window does with a navigation the page starts. Kept apart from
// the web engine so every backend decides alike and it can be tested alone.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

enum class NavigationVerdict {
  kLoad,         // our own page: load it in the view
  kOpenOutside,  // hand it to the system's default application
  kRefuse,       // do nothing
};

// `new_window`: the page asked for a new window (target "_blank", or a link
// clicked with Ctrl or Shift). Such a request opens http, https, mailto and
// tel links outside and refuses anything else; the view itself never leaves
// `own_scheme` (file:, javascript:, data: and the web are all refused).
NavigationVerdict judge_navigation(std::string_view uri, bool new_window,
                                   std::string_view own_scheme);

// The scheme of `uri`, lower-cased; empty when it has none.
std::string scheme_of(std::string_view uri);

}  // namespace quorvel

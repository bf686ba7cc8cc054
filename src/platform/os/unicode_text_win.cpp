#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/os/unicode_text.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

// Unicode's White_Space property: a fixed list that has not changed since
// Unicode 6.3. Windows has no call for it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space is all in the Basic Multilingual Plane, so a surrogate is
// never trimmed and UTF-16 units can be looked at one by one.
bool is_white_unit(wchar_t unit) {
  return is_white_space(static_cast<char32_t>(unit));
}

}  // namespace

std::string unicode_lower(const std::string& text) {
  const std::wstring wide = to_wide(text);
  if (wide.empty() || wide.size() > INT_MAX) return from_wide(wide);
  // The invariant locale's linguistic casing: no Turkish or Lithuanian
  // tailoring, whatever the user's language.
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int size = static_cast<int>(wide.size());
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), size, nullptr, 0,
                                   nullptr, nullptr, 0);
  if (length <= 0) return from_wide(wide);
  std::wstring lower(static_cast<std::size_t>(length), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), size, lower.data(), length, nullptr,
                    nullptr, 0) <= 0) {
    return from_wide(wide);
  }
  return from_wide(lower);
}

std::string trim_unicode_white_space(std::string_view raw) {
  const std::wstring wide = to_wide(raw);
  const auto begin = std::find_if_not(wide.begin(), wide.end(), is_white_unit);
  const auto end =
      std::find_if_not(wide.rbegin(), std::make_reverse_iterator(begin), is_white_unit);
  const auto first = static_cast<std::size_t>(begin - wide.begin());
  return from_wide(
      std::wstring_view(wide).substr(first, static_cast<std::size_t>(end.base() - begin)));
}

}  // namespace quorvel

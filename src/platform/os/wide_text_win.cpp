/*
 * Each conversion measures with a first call, then fills a string of exactly that length.
 */
#include <windows.h>

#include <climits>

#include "platform/os/wide_text.h"

namespace quorvel {

std::wstring to_wide(std::string_view utf8) {
  // The API rejects a zero length and takes an int, so empty input or more than INT_MAX bytes
  // gives an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::string from_wide(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  // The explicit size keeps a terminator out of the count: the single unit U+20AC gives 3.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace quorvel

/*
 * Lower-cases UTF-8 text and trims white space off it with ICU. Lower-casing converts to UTF-16,
 * maps the case and converts back, while trimming works on an ICU string of its own. The C calls
 * run in pairs: one without a buffer to measure, one to fill a string of exactly that size.
 */
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "platform/os/unicode_text.h"

namespace quorvel {

namespace {

std::u16string to_utf16(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  // Measuring without a buffer leaves an overflow error in status. ICU calls return at once when
  // handed a failed status, so it must be cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  // The exact-size buffer has no room for ICU's terminator, which is only a warning and still
  // counts as success.
  return U_SUCCESS(status) ? out : std::u16string();
}

std::string to_utf8(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? out : std::string();
}

}  // namespace

std::string unicode_lower(const std::string& text) {
  const std::u16string wide = to_utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the language-neutral full mapping (final sigma,
  // U+0130 to "i" + combining dot), not the Turkish or Lithuanian tailoring.
  int32_t length =
      u_strToLower(nullptr, 0, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  // Measured rather than sized like the input, because lower-casing can lengthen text: U+0130 is
  // one unit and becomes two.
  std::u16string lower(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), length, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  return to_utf8(U_SUCCESS(status) ? lower : wide);
}

std::string trim_unicode_white_space(std::string_view raw) {
  // ICU replaces each maximal ill-formed subsequence with one U+FFFD.
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
  int32_t begin = 0;
  int32_t end = text.length();
  // Steps by whole code points, so a surrogate pair is never split. Text that is all white space
  // ends with begin equal to end and gives an empty result.
  while (begin < end && u_hasBinaryProperty(text.char32At(begin), UCHAR_WHITE_SPACE)) {
    begin = text.moveIndex32(begin, 1);
  }
  while (end > begin) {
    const int32_t last = text.moveIndex32(end, -1);
    if (!u_hasBinaryProperty(text.char32At(last), UCHAR_WHITE_SPACE)) break;
    end = last;
  }
  std::string out;
  text.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

}  // namespace quorvel

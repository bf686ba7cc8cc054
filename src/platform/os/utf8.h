// Turning bytes of unknown encoding into text: names from the system are
// usually UTF-8, but nothing guarantees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The code points of `bytes` read as UTF-8. Every ill-formed part becomes
// one U+FFFD each, replacing maximal subparts as Unicode recommends (a
// truncated sequence gives one U+FFFD, a stray byte gives one).
std::u32string decode_utf8_lossy(std::string_view bytes);

// The UTF-8 form of `text`; surrogates and values beyond U+10FFFF become
// U+FFFD.
std::string encode_utf8(std::u32string_view text);

// `bytes` as well-formed UTF-8 (decode_utf8_lossy, then encode_utf8).
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of the UTF-8 text `text` of at most `max_bytes` bytes
// that does not cut a character in two.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace quorvel

// The two Unicode operations the host needs on UTF-8 text: lower-casing
// for device-name matching and trimming white space off adb's messages.
// ICU on Linux, the system's own tables (LCMapStringEx) on Windows.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Lower-cases UTF-8 text without a language's tailoring (invalid sequences
// become U+FFFD). Linux: the full mappings (final sigma, U+0130 to "i" +
// combining dot); Windows: the system's linguistic lower case. Both sides
// of a comparison must go through the same function.
std::string unicode_lower(const std::string& text);

// The text with every invalid sequence replaced by U+FFFD and the code
// points of Unicode's White_Space property trimmed from both ends.
std::string trim_unicode_white_space(std::string_view raw);

}  // namespace quorvel

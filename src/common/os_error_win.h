// Windows: how a system message is looked up, apart from FormatMessageW, so
// that a system without the English messages can be tested on one with them.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace quorvel {

// The message table's text for `code` in `language` (a LANGID; 0 lets the
// system choose), as FormatMessageW gives it; empty when there is none.
using SystemMessageLookup = std::function<std::wstring(DWORD code, DWORD language)>;

// FormatMessageW from the system's table.
std::wstring format_system_message(DWORD code, DWORD language);

// The message for `code` in UTF-8 without its final period and line break:
// the English (US) one, which is what people search for, and where the
// installation has no English messages the one the system picks for the
// user (language 0: neutral, the thread's, the user's, the system's). Empty
// when neither exists.
std::string system_message_text(DWORD code,
                                const SystemMessageLookup& lookup = format_system_message);

}  // namespace quorvel

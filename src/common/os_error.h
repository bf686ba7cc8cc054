// The one form in which operating-system failures reach the user.
#pragma once

#include <string>

namespace quorvel {

// "<the system's message> (os error <number>)", e.g.
// "Address already in use (os error 98)".
std::string os_error_text(int error_number);

// The same for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace quorvel

// Reading the process environment as text: UTF-8 on every platform.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The variable's value, or nothing when it is unset. On Windows the value is
// read as the system keeps it, in UTF-16: getenv's bytes there are in the
// ANSI code page, which cannot hold a user name in another script.
std::optional<std::string> environment_variable(const char* name);

}  // namespace quorvel

// The computer's own name, as the network knows it.
#pragma once

#include <string>

#include "common/result.h"

namespace quorvel {

// The computer's DNS host name (gethostname on Linux) as well-formed UTF-8:
// bytes that are not UTF-8 become U+FFFD. The system's error text when it
// cannot be read.
Result<std::string> computer_host_name();

}  // namespace quorvel

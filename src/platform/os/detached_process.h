// Starting a program that the caller never waits for: the installer launch
// hands the elevated PowerShell to the system and forgets it.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel {

// Starts `program` (a bare name is looked up on PATH, anything with a '/'
// is used as it is) with `args`, with no standard streams of ours, and
// returns once it runs; nothing of it is kept, and no zombie is left behind
// when it ends. The error text says why it could not be started
// ("<message> (os error N)").
Status start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvel

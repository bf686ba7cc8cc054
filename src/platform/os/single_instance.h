// One running program per user session: the first launch holds a named
// claim; a later one asks the first to come forward and ends.
//
// Windows: a named mutex, and a named event that the later launch sets.
// Linux: an abstract Unix socket (it vanishes with the process, so a crash
// leaves nothing stale), which the later launch connects to.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace quorvel {

// Held by the first launch; releasing it lets the next launch be first.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

struct InstanceOutcome {
  // Null when another launch holds the claim and has been asked to come
  // forward: the caller should end.
  std::unique_ptr<InstanceClaim> claim;
};

// Claims `name` (letters, digits, '.', '-' and '_'). `on_activate` runs on
// the claim's own thread each time a later launch asks; it must not block.
// Fails only when the system refuses both the claim and the request.
Result<InstanceOutcome> claim_single_instance(std::string_view name,
                                              std::function<void()> on_activate);

}  // namespace quorvel

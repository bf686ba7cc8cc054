// Running outside programs: separate arguments (never a shell), no standard
// input, standard output and error captured, waited for to the end. The
// child gets no other handle or descriptor of ours, so what it leaves
// running (adb's server) holds none of our sockets or our own output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

struct ProcessOutput {
  int exit_code = 0;  // the exit status; 128 + signal number when killed by a signal
  std::string out;    // captured standard output
  std::string err;    // captured standard error
};

// Each captured stream keeps at most this many bytes, the first ones; the
// rest is read (so the child never blocks on a full pipe) and dropped.
inline constexpr std::size_t kMaxProcessOutputBytes = std::size_t{1} << 20;

// The error text of a run that `abandon` cut short.
inline constexpr std::string_view kAbandonedText = "abandoned";

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs `program` (a bare name is looked up on PATH, anything with a '/' is
  // used as it is) with `args`. A failure to start gives the system's error
  // text. While it runs, `abandon` (when given) is polled about every 50 ms;
  // when it returns true the process is killed and waited for, and the result
  // is the error text "abandoned".
  virtual Result<ProcessOutput> run(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::function<bool()>& abandon = nullptr) = 0;
};

std::unique_ptr<ProcessRunner> make_system_process_runner();

}  // namespace quorvel

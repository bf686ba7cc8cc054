// quorvel-phone: a stand-in for the phone app, for trying the host and the
// virtual cable without a phone. See --help.
#include <cstdio>
#include <string>
#include <vector>

#include "common/stop_flag.h"
#include "options.h"
#include "phone_run.h"
#include "stop_signals.h"
#ifndef _WIN32
#include "latency_probe.h"
#endif

namespace {

quorvel::StopFlag g_stop;

// Progress and summaries go to stderr, which leaves stdout to the help text and the latency
// figures.
void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::phone;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto command = parse_command_line(args);
  if (!command) {
    std::fprintf(stderr, "quorvel-phone: %s\n", command.error().c_str());
    return 2;
  }
  if (command->help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  // Installed before either kind of run starts, since both are handed g_stop to learn that they
  // should end.
  set_on_stop_signals(g_stop);
  RunSummary summary;
  if (command->options.measure_latency) {
#ifdef _WIN32
    std::fprintf(stderr, "quorvel-phone: --measure-latency records through PulseAudio (Linux)\n");
    return 2;
#else
    auto figures = measure_latency(command->options, g_stop,
                                   command->options.quiet ? nullptr : print_line, summary);
    // Comes before the error check because a measurement can fail after sending, for example when
    // no click was heard. If recording failed before the first frame, there is nothing to sum up.
    if (summary.network.frames > 0) print_line(summary_line(summary));
    if (!figures) {
      std::fprintf(stderr, "quorvel-phone: %s\n", figures.error().c_str());
      return 1;
    }
    std::printf("quorvel-phone: %s\n", figures->c_str());
    return 0;
#endif
  }
  const quorvel::Status status =
      run_phone(command->options, g_stop, command->options.quiet ? nullptr : print_line, summary);
  // A run that failed before sending anything reports just its error. One that broke off later,
  // say after 300 frames, prints the error and then the summary, and still exits with 1.
  if (!status && summary.network.frames == 0 && summary.packets_sent == 0) {
    std::fprintf(stderr, "quorvel-phone: %s\n", status.error().c_str());
    return 1;
  }
  if (!status) std::fprintf(stderr, "quorvel-phone: %s\n", status.error().c_str());
  print_line(summary_line(summary));
  return status ? 0 : 1;
}

/*
 * Drives a PulseAudio server from tests, mostly by running pactl or the server script in a shell
 * and turning a bad exit into an error that carries the output. Killing a stream goes through
 * libpulse instead, on a main loop that is turned by hand. The scoped types undo their change on
 * destruction, and an empty module index or directory marks that nothing is left to undo. pactl
 * and libpulse find their server through the environment, so PULSE_SERVER must be set before these
 * calls.
 */
#include "support/pulse_server.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace quorvel::testing {

// A variable that is set but empty counts as not configured.
bool pulse_server_configured() {
  const char* server = std::getenv("PULSE_SERVER");
  return server != nullptr && server[0] != '\0';
}

Result<std::string> run_shell(const std::string& shell_command) {
  const std::string command = shell_command + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return make_error("cannot run: " + command);
  std::string output;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = pclose(pipe);
  // The status is in wait() form, so WEXITSTATUS means something only after WIFEXITED holds. The
  // message shows the raw value: on Linux, exit code 1 reads as 256.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return make_error(command + " failed (status " + std::to_string(status) + "): " + output);
  }
  return output;
}

Result<std::string> pactl(const std::string& arguments) {
  return run_shell("pactl " + arguments);
}

Result<nlohmann::json> pactl_json(const std::string& arguments) {
  auto output = pactl("-f json " + arguments);
  if (!output) return std::move(output).take_error();
  // The last argument turns exceptions off; bad input then comes back as a discarded value, which
  // is tested below.
  auto parsed = nlohmann::json::parse(*output, nullptr, false);
  if (parsed.is_discarded()) return make_error("pactl gave no JSON: " + *output);
  return parsed;
}

Status kill_sink_input(std::uint32_t index) {
  // A private single-threaded loop, iterated here until each step is done.
  std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(),
                                                                 &pa_mainloop_free);
  if (!loop) return make_error("kill_sink_input: no main loop");
  // Declared after the loop, so it is released before the loop it runs on.
  std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "quorvel-test-kill"), &pa_context_unref);
  if (!context) return make_error("kill_sink_input: no context");
  // Reads the error from the context, so it has to be called before the context is disconnected.
  auto failure = [&](const char* step) {
    return make_error(std::string("kill_sink_input: ") + step + ": " +
                      pa_strerror(pa_context_errno(context.get())));
  };
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return failure("connect");
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return failure("connect");
    // Blocks until there is something to handle. The state changes only as events are dispatched
    // here, so the loop must be turned for the connection to progress.
    if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) return failure("connect");
  }
  // Stays -1 if the answer never comes and becomes 0 if the server refuses; only a positive value
  // is success. The callback runs inside pa_mainloop_iterate on this thread, so a plain local is
  // enough.
  int success = -1;
  pa_operation* op = pa_context_kill_sink_input(
      context.get(), index,
      [](pa_context*, int ok, void* userdata) { *static_cast<int*>(userdata) = ok; }, &success);
  if (op == nullptr) return failure("kill");
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) break;
  }
  pa_operation_unref(op);
  const Status result = success > 0 ? Status() : failure("kill");
  pa_context_disconnect(context.get());
  return result;
}

Result<ScopedNullSink> ScopedNullSink::load(const std::string& base_name, const std::string& format,
                                            std::uint32_t rate, std::uint16_t channels) {
  const std::string name = base_name + "_" + std::to_string(getpid());
  auto module = pactl("load-module module-null-sink sink_name=" + name + " format=" + format +
                      " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                      " norewinds=1");
  if (!module) return std::move(module).take_error();
  // pactl prints the new module's index and a newline. The bare number is kept, as unload() pastes
  // it into a command.
  std::string index = *module;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return ScopedNullSink(name, index);
}

ScopedNullSink::ScopedNullSink(ScopedNullSink&& other) noexcept
    : name_(std::move(other.name_)), module_(std::move(other.module_)) {
  // A moved-from string has no guaranteed value. Clearing it keeps the old object's destructor
  // from unloading the sink that the new one owns.
  other.module_.clear();
}

ScopedNullSink::~ScopedNullSink() {
  if (!module_.empty()) (void)unload();
}

Status ScopedNullSink::unload() {
  if (module_.empty()) return {};
  auto done = pactl("unload-module " + module_);
  // Cleared whether or not the command worked, so the destructor does not try a second time.
  module_.clear();
  if (!done) return std::move(done).take_error();
  return {};
}

namespace {

std::string server_script() {
  // This file lives in tests/support; the script in scripts/.
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "scripts" /
          "pulse-server.sh")
      .lexically_normal()
      .string();
}

// The value of NAME=value in the script's "export A=x B=y" line.
std::string exported(const std::string& line, const std::string& name) {
  // In "export A=x B=y", the name B gives "y": the value runs to the next space or newline, or to
  // the end of the text. A missing name gives an empty string, which start() treats like an empty
  // value.
  const std::string key = name + "=";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  const std::size_t end = line.find_first_of(" \n", begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

Result<std::unique_ptr<ScopedPulseServer>> ScopedPulseServer::start() {
  auto output = run_shell(server_script() + " start");
  if (!output) return std::move(output).take_error();
  std::string server = exported(*output, "PULSE_SERVER");
  std::string dir = exported(*output, "QUORVEL_PULSE_DIR");
  // Both are needed: tests connect with the first, and stop() finds the server by the second.
  if (server.empty() || dir.empty())
    return make_error("unexpected server script output: " + *output);
  return std::unique_ptr<ScopedPulseServer>(new ScopedPulseServer(server, dir));
}

ScopedPulseServer::~ScopedPulseServer() {
  (void)stop();
}

Status ScopedPulseServer::stop() {
  if (dir_.empty()) return {};
  // The assignment holds for this one command, so the test's own environment stays as it is.
  auto done = run_shell("QUORVEL_PULSE_DIR='" + dir_ + "' " + server_script() + " stop");
  dir_.clear();
  if (!done) return std::move(done).take_error();
  return {};
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
  // Copied, because setenv may invalidate the pointer getenv returned. An empty optional means the
  // variable was absent, which differs from being set to nothing.
  if (const char* old = std::getenv(name)) saved_ = std::string(old);
  setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace quorvel::testing

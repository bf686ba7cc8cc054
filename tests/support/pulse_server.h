// Looking at and changing the test PulseAudio server (the one PULSE_SERVER
// names, see scripts/pulse-server.sh) through pactl, independently of the
// code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/audio/audio_host.h"

namespace quorvel::testing {

// Whether PULSE_SERVER is set. Tests must not run without it: libpulse
// would otherwise reach for (or even start) the user's own server.
bool pulse_server_configured();

// A test against the test server, with a fresh audio host on it. Fails at
// once when no server is configured.
class PulseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_server_configured()) << "PULSE_SERVER is not set: start the test server with "
                                              "eval \"$(scripts/pulse-server.sh start)\"";
  }
  std::unique_ptr<AudioHost> host_ = make_system_audio_host();
};

// Runs a shell command and returns its standard output (with standard
// error), or its exit status and output as an error.
Result<std::string> run_shell(const std::string& command);

// Runs `pactl <arguments>` (arguments are passed to the shell as they are)
// and returns its standard output, or its exit status and output as an error.
Result<std::string> pactl(const std::string& arguments);
// `pactl -f json <arguments>`, parsed.
Result<nlohmann::json> pactl_json(const std::string& arguments);

// Ends one sink input (a playing stream) the way a mixer's "kill" does;
// pactl has no command for it, so this speaks to the server directly.
Status kill_sink_input(std::uint32_t index);

// A module-null-sink loaded for the life of the object, unloaded when it is
// destroyed unless unload() already did so. Its name gets the process id
// appended so that a left-over sink never clashes with a later run.
class ScopedNullSink {
 public:
  // `format` in the server's spelling: "s16le", "float32le", "alaw", ...
  static Result<ScopedNullSink> load(const std::string& base_name, const std::string& format,
                                     std::uint32_t rate, std::uint16_t channels);
  ScopedNullSink(ScopedNullSink&& other) noexcept;
  ScopedNullSink& operator=(ScopedNullSink&&) = delete;
  ~ScopedNullSink();

  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }
  Status unload();

 private:
  ScopedNullSink(std::string name, std::string module)
      : name_(std::move(name)), module_(std::move(module)) {}
  std::string name_;
  std::string module_;  // empty once unloaded
};

// A second, private server started with scripts/pulse-server.sh (same
// sinks as the main one), for tests that need to take a server away. The
// process environment is left alone: tests point PULSE_SERVER at server()
// themselves (ScopedEnvironment).
class ScopedPulseServer {
 public:
  static Result<std::unique_ptr<ScopedPulseServer>> start();
  ~ScopedPulseServer();  // stops it if still running
  ScopedPulseServer(const ScopedPulseServer&) = delete;
  ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

  const std::string& server() const { return server_; }
  // Ends the server process and removes its files; idempotent.
  Status stop();

 private:
  ScopedPulseServer(std::string server, std::string dir)
      : server_(std::move(server)), dir_(std::move(dir)) {}
  std::string server_;
  std::string dir_;  // empty once stopped
};

// Sets an environment variable for one scope and puts the old value (or
// its absence) back. Only while no other thread reads the environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quorvel::testing

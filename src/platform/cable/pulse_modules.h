// The few module operations of the sound server that the virtual cable needs,
// over one libpulse connection: which server this is, the loaded modules,
// loading and unloading one. They work the same on PulseAudio and on
// PipeWire's PulseAudio server, which keeps its own table of "modules".
//
// Every call blocks the calling thread until the server has answered; it
// must not be the connection's main-loop thread. Failures are the server's
// own text in the backend-specific form of platform/audio/pulse_loop.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/audio/pulse_loop.h"

namespace quorvel::pulse {

struct ModuleInfo {
  std::uint32_t index = 0;
  std::string name;      // e.g. "module-null-sink"
  std::string argument;  // the argument text it was loaded with, "" for none
};

// The server's name, e.g. "pulseaudio" or "PulseAudio (on PipeWire 0.3.65)".
Result<std::string> server_name(Connection& connection);

// Every loaded module, in the server's order.
Result<std::vector<ModuleInfo>> list_modules(Connection& connection);

// Loads `name` with `argument`; the new module's index.
Result<std::uint32_t> load_module(Connection& connection, const std::string& name,
                                  const std::string& argument);

// Unloads the module with this index; one that is already gone counts as
// unloaded.
Status unload_module(Connection& connection, std::uint32_t index);

}  // namespace quorvel::pulse

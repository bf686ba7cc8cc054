// What the virtual cable is made of in the sound server: a null sink
// "CABLE Input" that the host plays into and a remap source "CABLE Output"
// fed from that sink's monitor. The remap makes a real source, not a
// monitor, because browsers, Discord, OBS and Zoom leave monitors out of
// their microphone lists. Both run at 48 kHz, the Opus rate of the phone, so
// the path from the host to a recording program never converts the rate.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvel::cable {

inline constexpr std::string_view kSinkName = "quorvel_cable_input";
inline constexpr std::string_view kSourceName = "quorvel_cable_output";
inline constexpr std::string_view kSinkDescription = "CABLE Input";
inline constexpr std::string_view kSourceDescription = "CABLE Output";
inline constexpr unsigned kRateHz = 48000;

struct CableModule {
  std::string name;      // the server's module name
  std::string argument;  // its argument text, in the server's key=value syntax
};

// The sink, then the source: the order of loading (the source needs the
// sink's monitor); unloading goes the other way.
std::array<CableModule, 2> cable_modules();

// Whether a loaded module (name and argument text) is the one `wanted`
// describes. It is told by the device name it makes, so a cable made by an
// older argument text still counts as made.
bool is_module(const CableModule& wanted, std::string_view name, std::string_view argument);

}  // namespace quorvel::cable

// The ranges start_receiver accepts for its numbers, the same for the
// window's page, headless mode and the screen's fields (ui/src/lib/limits.ts
// holds a copy that its tests hold to these).
//
// port: 1 to 65535. Port 0 would bind a port of the system's choosing while
// the announcement and the pairing link still say 0, so no phone could find
// it.
//
// latencyMs: 10 to 2000. The queue cuts itself back past four times its
// target, so under 10 ms it cannot hold one 20 ms frame with its jitter and
// cuts back nearly every packet: garbled sound under a running status. Past
// two seconds a live microphone is of no use, and the queue reserves four
// times its target up front at creation (at 4294967295 ms, gigabytes).
#pragma once

#include <cstdint>

namespace quorvel {

inline constexpr std::uint16_t kMinPort = 1;
inline constexpr std::uint16_t kMaxPort = 65535;
inline constexpr std::uint32_t kMinLatencyMs = 10;
inline constexpr std::uint32_t kMaxLatencyMs = 2000;

}  // namespace quorvel

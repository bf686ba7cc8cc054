// The USB transport: one TCP stream that adb's reverse forwarding carries
// from the phone to 127.0.0.1:port, framed as 2-byte big-endian length + body.
#pragma once

#include <cstdint>
#include <string>

#include "common/event_sink.h"
#include "common/result.h"
#include "common/stop_flag.h"
#include "platform/os/process.h"
#include "receiver/transport.h"

namespace quorvel {

// "adb" when `adb version` starts from PATH; otherwise the SDK's adb when it
// exists (Windows: %LOCALAPPDATA%\Android\Sdk\platform-tools\adb.exe; Linux:
// $HOME/Android/Sdk/platform-tools/adb); otherwise "adb".
std::string find_adb(ProcessRunner& processes);
// (receiver/adb.h has the rest of what the transport asks of adb.)

// Finds adb, runs `adb reverse tcp:P tcp:P`, listens on 127.0.0.1:port, takes
// one connection and hands each record's body to `on_packet`. Emits
// "USB · waiting for phone on tcp P (adb reverse) ..." and
// "USB · phone connected". Returns success on stop or when the phone closes;
// otherwise the failure text. A stop while adb runs ends adb and returns
// success. Only the first connection is served: the listener is closed once
// it has been taken, so a second connection is refused.
Status run_usb(const EventSink& events, std::uint16_t port, const StopFlag& stop,
               ProcessRunner& processes, const PacketHandler& on_packet);

}  // namespace quorvel

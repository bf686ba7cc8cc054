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

// Listens on 127.0.0.1:port (a port in use fails here, before adb is asked
// for anything), finds adb, runs `adb reverse tcp:P tcp:P`, then serves one
// phone at a time, handing each record's body to `on_packet`. Emits
// "USB · waiting for phone on tcp P (adb reverse) ...", "USB · phone
// connected" for each phone taken, and when a phone closes its connection a
// level of 0 and "USB · phone gone · waiting for phone on tcp P (adb
// reverse) ...", then waits for the phone again with the forwarding kept.
// While a phone is served the listener is closed, so a second connection is
// refused. Returns success on stop; otherwise the failure text. A stop while
// adb runs ends adb and returns success. Once the forwarding is set up, the
// end of the run removes it (`adb reverse --remove tcp:P`, best effort,
// ended after 2 s). `on_poll`, when set, is called after every wait for
// the phone or its bytes.
Status run_usb(const EventSink& events, std::uint16_t port, const StopFlag& stop,
               ProcessRunner& processes, const PacketHandler& on_packet,
               const PollHandler& on_poll = nullptr);

}  // namespace quorvel

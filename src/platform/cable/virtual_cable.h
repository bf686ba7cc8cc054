// The virtual cable on Linux: "CABLE Input" and "CABLE Output" (see
// cable_modules.h) made in the user's running sound server through libpulse,
// on PulseAudio and on PipeWire's PulseAudio server alike, and kept across
// logins in the user's configuration (see cable_config.h). No privileges
// and no restart are needed.
//
// Both calls block the calling thread for a few round trips to the server
// and some small file writes. They talk to the server libpulse picks by
// default (PULSE_SERVER, client.conf, the per-user socket) and to the
// configuration PulseAudio or PipeWire reads (see cable_files.h). Calls at
// the same moment, from this process or another, take turns (cable_lock.h).
#pragma once

#include "common/result.h"

namespace quorvel::cable {

// Makes whatever of the cable is missing, in the server and in the
// configuration; a cable that is complete is left as it is. On a failure
// (no server, a module refused, a file that cannot be written) everything
// this call made is taken back and the text says what failed, with the
// server's or the system's words.
Status create_virtual_cable();

// Takes the cable's lines out of the configuration (leaving every other
// byte as it was) and unloads both devices. Removing a cable that is not
// there succeeds. Fails with the server's text when the devices could not
// be unloaded; the configuration is cleaned even then.
Status remove_virtual_cable();

}  // namespace quorvel::cable

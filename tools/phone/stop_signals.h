// Ctrl-C and a request to terminate end the phone's run early instead of
// killing it, so that it still ends its stream and prints its summary. One
// file per platform (POSIX signals, the Windows console's events).
#pragma once

#include "common/stop_flag.h"

namespace quorvel::phone {

// From now on, each of them sets `stop`, which must live as long as the
// process. Call it once, before the run starts.
void set_on_stop_signals(StopFlag& stop);

}  // namespace quorvel::phone

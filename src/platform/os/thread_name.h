// Naming the calling thread, as debuggers and process listings show it.
#pragma once

namespace quorvel {

// Names the calling thread; `name` is at most 15 bytes of ASCII (Linux's
// limit). A system that cannot name threads leaves it unnamed.
void name_this_thread(const char* name);

}  // namespace quorvel

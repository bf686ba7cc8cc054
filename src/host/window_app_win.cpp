// The window is not built for Windows yet: no web view runtime here.
#include <cstdio>

#include "host/window_app.h"

namespace quorvel {

int run_window_app(bool /*automation*/) {
  std::fputs("quorvel: the window is not available on Windows yet; use quorvel --headless\n",
             stderr);
  return 1;
}

}  // namespace quorvel

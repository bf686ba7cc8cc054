#include "platform/os/host_name.h"

#include <unistd.h>

#include <cstring>

#include "common/os_error.h"
#include "platform/os/utf8.h"

namespace quorvel {

Result<std::string> computer_host_name() {
  // Linux limits the name to 64 bytes; the spare room guarantees a
  // terminator even where the system would truncate silently.
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return make_error(last_os_error_text());
  return to_utf8_lossy(std::string_view(buffer, strnlen(buffer, sizeof buffer)));
}

}  // namespace quorvel

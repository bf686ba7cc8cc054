// Writing one line on Windows: WriteFile on the descriptor's handle. A
// pipe write blocks until the reader takes it; there is no way to wait for
// room in an anonymous pipe, so a reader that stops reading holds this
// thread (and the finish) until it reads or closes.
#include <windows.h>

#include <io.h>

#include <algorithm>

#include "host/event_line_writer.h"

namespace quorvel {

bool EventLineWriter::write_line(const std::string& line) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::size_t done = 0;
  while (done < line.size()) {
    {
      std::lock_guard lock(mutex_);
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return false;
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size() - done, 4096));
    DWORD written = 0;
    // ERROR_NO_DATA or ERROR_BROKEN_PIPE: the reader has gone.
    if (!WriteFile(handle, line.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

}  // namespace quorvel

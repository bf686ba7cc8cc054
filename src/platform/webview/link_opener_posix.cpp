/*
 * Opens a link by starting xdg-open detached, with the link as its one argument.
 */
#include "platform/os/detached_process.h"
#include "platform/webview/link_opener.h"

namespace quorvel {

Status open_with_system(const std::string& uri) {
  return start_detached("xdg-open", {uri});
}

}  // namespace quorvel

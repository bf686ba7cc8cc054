/*
 * Starts Winsock from a function-local static, so simultaneous first callers share one WSAStartup.
 */
#include <winsock2.h>

#include <mutex>

#include "common/os_error.h"
#include "platform/net/winsock.h"

namespace quorvel::net {

Status winsock_ready() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly.
  if (started != 0) return make_error("Winsock: " + os_error_text(started));
  return {};
}

}  // namespace quorvel::net

// Windows only: Winsock is started once per process, by the first user.
#pragma once

#include "common/result.h"

namespace quorvel::net {

// Starts Winsock 2.2 the first time; later calls give the first answer.
// Any thread. It is never shut down: the system does that at exit.
Status winsock_ready();

}  // namespace quorvel::net

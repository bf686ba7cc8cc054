// Windows only: Winsock is started once per process, by the first user.
#pragma once

#include "common/result.h"

namespace quorvel::net {

// Starts Winsock 2.2 the first time; later calls give the first answer.
// Any thread. It is never shut down: the system does that at exit.
Status winsock_ready();

// Whether a failed receive on a stream socket only says that nothing has
// arrived yet (a non-blocking socket, an interrupted call). Every other code
// ends the connection: WSAETIMEDOUT among them, which without a receive
// timeout (none is set) means the connection died.
bool stream_receive_waits(int error);

}  // namespace quorvel::net

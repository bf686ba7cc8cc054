// The Linux form: the cable is made at once in the user's sound server.
#include "host/cable_command.h"

#include "platform/cable/virtual_cable.h"

namespace quorvel {

Status install_cable(std::function<void(Status)> /*finished*/) {
  return cable::create_virtual_cable();
}

Status install_cable_and_wait() {
  return install_cable(nullptr);
}

Status remove_cable() {
  return cable::remove_virtual_cable();
}

}  // namespace quorvel

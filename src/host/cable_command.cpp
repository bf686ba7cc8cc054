#include "host/cable_command.h"

namespace quorvel {

Status install_cable() {
  return make_error("the virtual cable cannot be made yet");
}

Status remove_cable() {
  return make_error("the virtual cable cannot be removed yet");
}

}  // namespace quorvel

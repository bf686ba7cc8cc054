// The virtual cable: a playback device the host plays into whose other side
// other programs list as a microphone. On Windows the install_vbcable
// command launches the vendor's installer with administrator rights; on
// Linux it creates the cable in the user's running sound server at once.
#pragma once

#include "common/result.h"

namespace quorvel {

// The body of the install_vbcable command (and of `quorvel --install-cable`)
// on this platform. Runs on the calling thread and returns once the cable
// exists (Linux) or the installer has been launched (Windows); the failing
// step's text otherwise.
Status install_cable();

// `quorvel --remove-cable`: undoes what install_cable made. Linux only; on
// Windows the driver is removed by its own uninstaller.
Status remove_cable();

}  // namespace quorvel

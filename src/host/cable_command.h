// The virtual cable: a playback device the host plays into whose other side
// other programs list as a microphone. On Windows the install_vbcable
// command launches the vendor's installer with administrator rights; on
// Linux it creates the cable in the user's running sound server at once.
#pragma once

#include <functional>

#include "common/result.h"

namespace quorvel {

// The body of the install_vbcable command on this platform. Runs on the
// calling thread and returns once the cable exists (Linux) or the
// installer has been launched (Windows); the failing step's text otherwise.
// When the install goes on after the return (Windows: the elevation
// prompt, the download and the vendor's setup), `finished` is called once,
// from a thread of its own, with how it ended; it is never called when the
// return already says it all (Linux, or any failed launch).
Status install_cable(std::function<void(Status)> finished);

// `quorvel --install-cable`: install_cable, waiting for `finished` where
// it comes, so the program does not end under the install.
Status install_cable_and_wait();

// `quorvel --remove-cable`: undoes what install_cable made. Linux only; on
// Windows the driver is removed by its own uninstaller.
Status remove_cable();

}  // namespace quorvel

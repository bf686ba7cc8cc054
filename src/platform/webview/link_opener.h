// Opening a link outside the window, in the system's default application
// (the browser window's link opener; the WebKitGTK window uses GIO's).
#pragma once

#include <string>

#include "common/result.h"

namespace quorvel {

// Hands `uri` to the system: ShellExecuteW on Windows, xdg-open elsewhere.
// The caller decides which links may go (navigation.h); this only opens.
Status open_with_system(const std::string& uri);

}  // namespace quorvel

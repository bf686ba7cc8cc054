// The files compiled into the program when it is built (generated from
// the build output of the control screen and of the browser phone's
// sender page, and from the icon set).
#pragma once

#include <span>

#include "platform/webview/embedded_files.h"

namespace quorvel {

// The control screen: "index.html" and everything it loads.
std::span<const EmbeddedFile> screen_files();

// The browser phone's sender page: "index.html" and everything it loads
// ("assets/..."), which the host serves to a phone's browser.
std::span<const EmbeddedFile> phone_page_files();

// The icon set, by size: "icon-32.png", "icon-128.png", "icon-256.png".
std::span<const EmbeddedFile> icon_files();

}  // namespace quorvel

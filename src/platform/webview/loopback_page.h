// What the loopback server adds to the screen's page: the bridge script
// (window.quorvel over one WebSocket) and the window icon, placed at the
// top of the page's head so they exist before any of the page's own
// scripts run.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The path of the page's channel to native code.
inline constexpr std::string_view kBridgeChannelPath = "/bridge";
// Where the server serves the window icon.
inline constexpr std::string_view kWindowIconPath = "/quorvel-window-icon.png";

// The script that gives the page window.quorvel over the channel at
// kBridgeChannelPath of the page's own host. Calls wait for the channel to
// open; a channel that closes rejects the calls still waiting with "the
// connection to quorvel was lost", and the next call opens it again.
std::string loopback_bridge_script();

// `html` with `script` inline and an icon link to kWindowIconPath right
// after the opening <head> tag (or at the very start when it has none).
std::string page_with_bridge(std::string_view html, std::string_view script);

}  // namespace quorvel

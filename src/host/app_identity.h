// Who the program is, fixed when it is built: read by the window, the
// desktop files, the package and `quorvel --version`.
#pragma once

#include <string_view>

namespace quorvel {

inline constexpr std::string_view kProductName = "quorvel";
// From the build (the project's version in CMakeLists.txt).
inline constexpr std::string_view kVersion = QUORVEL_VERSION;
inline constexpr std::string_view kApplicationId = "com.quorvel.desktop";
inline constexpr std::string_view kPackageName = "quorvel-desktop";
inline constexpr std::string_view kPackageDescription = "quorvel — virtual microphone host";

// The one window, in logical pixels (the inner size, without decorations).
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "quorvel";
inline constexpr int kMainWindowWidth = 900;
inline constexpr int kMainWindowHeight = 640;
inline constexpr int kMainWindowMinWidth = 720;
inline constexpr int kMainWindowMinHeight = 520;

// The page the window opens, among the embedded screen files.
inline constexpr std::string_view kMainPage = "index.html";

}  // namespace quorvel

/*
 * Finds a file in a table held in memory and picks a content type from a path's ending. Both
 * functions scan from the front and keep no state. The returned pointer leads into the caller's
 * span, so it lasts as long as that array does.
 */
#include "platform/webview/embedded_files.h"

#include <array>
#include <utility>

namespace quorvel {

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Checked after the slashes are stripped, so "//" also gives the index page.
  if (path.empty()) path = "index.html";
  for (const EmbeddedFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The dot is part of the match, so "app.mjs" does not pass for ".js". Letter case counts:
  // "LOGO.PNG" gets the fallback type.
  for (const auto& [extension, type] : kTypes) {
    if (path.size() >= extension.size() && path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace quorvel

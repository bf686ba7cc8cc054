// Files compiled into the program (the control screen, the window icon),
// served from memory: no files on disk, no server.
#pragma once

#include <span>
#include <string_view>

namespace quorvel {

struct EmbeddedFile {
  std::string_view path;  // relative, with '/' separators: "assets/index-3f2a.js"
  std::span<const unsigned char> bytes;
};

// The file at `path` ("/index.html" and "index.html" alike; "" or "/" is
// "index.html"), or nullptr. Paths are matched exactly: no "..", no
// case folding, no query.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path);

// The content type a browser needs for `path`, from its extension;
// "application/octet-stream" for one we do not know.
std::string_view mime_type_for(std::string_view path);

}  // namespace quorvel

// The user's configuration files that keep the virtual cable: where they
// are, and reading, replacing and removing them without ever leaving a
// half-written file. Failures are operating-system texts
// ("<message> (os error N)") naming no path; callers add what was tried.
// Blocking file I/O on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::cable {

// $HOME when it is an absolute path, else the password database's.
Result<std::filesystem::path> home_folder();

// $XDG_CONFIG_HOME when it is an absolute path, otherwise ~/.config (the
// home folder from $HOME, else the password database).
Result<std::filesystem::path> config_home();

// The per-user script PulseAudio reads: ~/.pulse/default.pa when that
// (older) file exists, else ~/.config/pulse/default.pa. PulseAudio looks
// for it under the home folder only, whatever XDG_CONFIG_HOME says.
Result<std::filesystem::path> pulse_default_pa();

// PipeWire's drop-in for its PulseAudio server, under `home` (config_home()).
std::filesystem::path pipewire_drop_in_path(const std::filesystem::path& home);

// The file a chain of symbolic links ends at (dotfile managers keep the
// real file elsewhere, often behind more than one link); `path` itself when
// it is no link. The end need not exist.
Result<std::filesystem::path> final_file(const std::filesystem::path& path);

// Whether `path` itself is a symbolic link (false when nothing is there).
Result<bool> is_link(const std::filesystem::path& path);

// The file's bytes, through any links; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Replaces (or creates) the file with `text` through a temporary file of a
// name of its own in the same folder and a rename, so a reader sees the old
// or the new text and never a part. An existing file keeps its permission
// bits. The text is written to final_file(path): every link on the way
// stays a link.
Status replace_file(const std::filesystem::path& path, const std::string& text);

// Removes `path` itself, never what a link leads to; one that is already
// gone counts as removed.
Status remove_file(const std::filesystem::path& path);

// Makes `folder` (under `home`) and its missing parents up to `home`; the
// ones it made, relative to `home`, parents first.
Result<std::vector<std::string>> make_folders(const std::filesystem::path& home,
                                              const std::filesystem::path& folder);

// Removes the folders (relative to `home`) deepest first, each only when it
// is empty; folders outside `home` are never touched.
void remove_empty_folders(const std::filesystem::path& home,
                          const std::vector<std::string>& relative);

}  // namespace quorvel::cable

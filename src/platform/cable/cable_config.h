// The texts that make the virtual cable come back at every start of the
// sound server. Pure text functions; the files are read and written by
// cable_files.h.
//
// PulseAudio reads the user's own default.pa instead of the system's, so the
// cable is a marked block appended to that file. When there is no such file
// the block goes into a new one that first includes the system's default.pa
// (outside the block, and skipped where the system keeps it elsewhere), so
// that the system defaults still load. Taking the block out gives back a
// user's file exactly as it was before, byte for byte; a file we made keeps
// its include for whatever the user added to it, and is deleted once
// nothing but our block and that include is left in it.
//
// PipeWire's PulseAudio server runs the commands of its configuration
// drop-ins at start, so there the cable is one drop-in file of our own.
// Where that file has become a symbolic link (a dotfile manager keeps it
// elsewhere) removal cannot delete it, so it is left saying nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cable {

// What adding the block had to make besides the block itself; remembered in
// the block's first line so that removal takes out exactly that.
enum class PulseMade { kNothing, kFile, kFileAndFolder };

// The system configuration a file we make includes first.
inline constexpr std::string_view kSystemDefaultPa = "/etc/pulse/default.pa";

// Whether `text` already holds our block.
bool has_pulse_block(std::string_view text);

// `existing` with our block appended (`existing` is nullopt for a file that
// is not there; then `made` must not be kNothing).
std::string with_pulse_block(const std::optional<std::string>& existing, PulseMade made);

struct PulseRemoval {
  std::string text;    // the file without our block; one we made still loads the system's
  bool delete_file;    // we made the file and nothing of the user's is left in it
  bool delete_folder;  // ... and we made its folder too
};

// `text` without our block; nullopt when it holds none.
std::optional<PulseRemoval> without_pulse_block(std::string_view text);

// The PipeWire drop-in. `made_folders` are the folders (relative to the
// configuration home, parents first) that writing it had to make; removal
// reads them back with folders_made() and removes them when empty.
std::string pipewire_drop_in(const std::vector<std::string>& made_folders);
std::vector<std::string> folders_made(std::string_view drop_in);

// Whether `drop_in` makes the cable; the one below does not.
bool has_pipewire_cable(std::string_view drop_in);
std::string pipewire_drop_in_without_cable();

}  // namespace quorvel::cable

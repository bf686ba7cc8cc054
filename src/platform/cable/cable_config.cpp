#include "platform/cable/cable_config.h"

#include "platform/cable/cable_modules.h"

namespace quorvel::cable {
namespace {

constexpr std::string_view kBeginAppended = "### quorvel virtual cable: begin\n";
constexpr std::string_view kBeginFile = "### quorvel virtual cable: begin (file made by quorvel)\n";
constexpr std::string_view kBeginFileAndFolder =
    "### quorvel virtual cable: begin (file and folder made by quorvel)\n";
constexpr std::string_view kEnd = "### quorvel virtual cable: end\n";

constexpr std::string_view kFoldersLine = "# folders made by quorvel:";

// The block starts with a line break of its own so that it never joins the
// last line of a file that lacks one; removal takes that break out with it.
struct Found {
  std::size_t begin;  // the leading line break
  std::size_t end;    // just past the end marker
  PulseMade made;
};

std::optional<Found> find_block(std::string_view text) {
  for (const auto& [marker, made] :
       {std::pair{kBeginAppended, PulseMade::kNothing}, std::pair{kBeginFile, PulseMade::kFile},
        std::pair{kBeginFileAndFolder, PulseMade::kFileAndFolder}}) {
    // Appended rather than "\n" + marker: GCC 12 at -O3 takes the latter for
    // an overlapping copy (a false -Wrestrict).
    std::string start = "\n";
    start.append(marker);
    const auto begin = text.find(start);
    if (begin == std::string_view::npos) continue;
    const auto end = text.find(kEnd, begin + start.size());
    if (end == std::string_view::npos) continue;
    return Found{begin, end + kEnd.size(), made};
  }
  return std::nullopt;
}

}  // namespace

bool has_pulse_block(std::string_view text) {
  return find_block(text).has_value();
}

std::string with_pulse_block(const std::optional<std::string>& existing, PulseMade made) {
  std::string text = existing.value_or("");
  text += "\n";
  switch (made) {
    case PulseMade::kNothing:
      text += kBeginAppended;
      break;
    case PulseMade::kFile:
      text += kBeginFile;
      break;
    case PulseMade::kFileAndFolder:
      text += kBeginFileAndFolder;
      break;
  }
  text += "# The virtual microphone \"" + std::string(kSourceDescription) +
          "\"; `quorvel --remove-cable` takes this block out.\n";
  if (made != PulseMade::kNothing) {
    // A user file replaces the system's, so it has to load the system's too.
    text += ".include " + std::string(kSystemDefaultPa) + "\n";
  }
  // A cable that cannot be made must never keep the server from starting.
  text += ".nofail\n";
  for (const CableModule& module : cable_modules()) {
    text += "load-module " + module.name + " " + module.argument + "\n";
  }
  text += ".fail\n";
  text += kEnd;
  return text;
}

std::optional<PulseRemoval> without_pulse_block(std::string_view text) {
  const auto found = find_block(text);
  if (!found) return std::nullopt;
  PulseRemoval removal;
  removal.text = std::string(text.substr(0, found->begin)) + std::string(text.substr(found->end));
  removal.delete_file = found->made != PulseMade::kNothing && removal.text.empty();
  removal.delete_folder = removal.delete_file && found->made == PulseMade::kFileAndFolder;
  return removal;
}

std::string pipewire_drop_in(const std::vector<std::string>& made_folders) {
  std::string text = "# The virtual microphone \"" + std::string(kSourceDescription) +
                     "\" of quorvel, made at every start of the PulseAudio server of PipeWire.\n"
                     "# `quorvel --remove-cable` removes this file.\n";
  if (!made_folders.empty()) {
    text += kFoldersLine;
    for (const std::string& folder : made_folders) text += " " + folder;
    text += "\n";
  }
  text += "pulse.cmd = [\n";
  for (const CableModule& module : cable_modules()) {
    std::string args = module.name + " " + module.argument;
    std::string escaped;
    for (const char c : args) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // nofail: a cable that cannot be made must never keep the server down.
    text += "  { cmd = \"load-module\" args = \"" + escaped + "\" flags = [ \"nofail\" ] }\n";
  }
  text += "]\n";
  return text;
}

std::vector<std::string> folders_made(std::string_view drop_in) {
  std::vector<std::string> folders;
  const auto at = drop_in.find(std::string("\n") + std::string(kFoldersLine));
  if (at == std::string_view::npos) return folders;
  std::string_view line = drop_in.substr(at + 1 + kFoldersLine.size());
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    const auto end = line.find(' ');
    folders.emplace_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return folders;
}

}  // namespace quorvel::cable

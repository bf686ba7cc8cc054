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

constexpr std::string_view kPipewireCommands = "pulse.cmd = [";

// A file we make stands in for the system's, so it loads the system's set-up
// first. It sits outside our block, like the line a user writes at the top
// of their own file, so that it stays when the block goes and the user has
// added lines of their own. A system that keeps its script elsewhere skips
// it rather than refusing to start; the lines after it fail as usual again.
std::string system_include() {
  return "# A file of your own here replaces the system's set-up, so it loads that first.\n"
         ".nofail\n"
         ".include " +
         std::string(kSystemDefaultPa) +
         "\n"
         ".fail\n";
}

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
  std::string text = existing.has_value() ? *existing : system_include();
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
  if (found->made != PulseMade::kNothing) {
    // Files we made before kept the system's include inside the block;
    // what the user added to such a file still needs it.
    const std::string_view block = text.substr(found->begin, found->end - found->begin);
    if (block.find("\n.include ") != std::string_view::npos) {
      removal.text = system_include() + removal.text;
    }
  }
  removal.delete_file = found->made != PulseMade::kNothing && removal.text == system_include();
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
  text += std::string(kPipewireCommands) + "\n";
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

bool has_pipewire_cable(std::string_view drop_in) {
  return drop_in.find(kPipewireCommands) != std::string_view::npos;
}

std::string pipewire_drop_in_without_cable() {
  return "# The virtual microphone \"" + std::string(kSourceDescription) +
         "\" of quorvel was removed; this file makes nothing now.\n"
         "# `quorvel --install-cable` makes it again.\n";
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

/*
 * Creates and removes the cable in two places, the running sound server and the user's
 * configuration. Creation loads the absent modules, then writes the configuration that fits the
 * server, and notes each change in an Undo object that reverts them all unless commit() is
 * reached. Removal goes the other way round, configuration first and then the modules, and has no
 * rollback. Both tell the cable's modules by is_module(), so repeating either call does no harm.
 */
#include "platform/cable/virtual_cable.h"

#include <memory>
#include <vector>

#include "platform/cable/cable_config.h"
#include "platform/cable/cable_files.h"
#include "platform/cable/cable_modules.h"
#include "platform/cable/pulse_modules.h"

namespace quorvel::cable {
namespace fs = std::filesystem;
namespace {

constexpr const char* kClientName = "quorvel-cable";

Error file_error(const char* what, const fs::path& path, const std::string& text) {
  return make_error(std::string("cannot ") + what + " " + path.string() + ": " + text);
}

// What one install call made, taken back in reverse when a later step fails.
class Undo {
 public:
  explicit Undo(pulse::Connection& connection) : connection_(connection) {}
  ~Undo() {
    // Every return before commit() ends here, so the steps need no cleanup code of their own.
    // Failures while undoing are dropped, because the caller is already getting the first error.
    if (committed_) return;
    if (file_) (void)remove_file(*file_);
    if (previous_text_) (void)replace_file(previous_text_->first, previous_text_->second);
    // This has to follow the file's removal, since a folder that still holds the file would not be
    // removed.
    if (home_) remove_empty_folders(*home_, folders_);
    // The last loaded goes first, so the source is unloaded before the sink whose monitor it
    // reads.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
      (void)pulse::unload_module(connection_, *it);
    }
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  void loaded(std::uint32_t index) { modules_.push_back(index); }
  void made_folders(const fs::path& home, std::vector<std::string> folders) {
    home_ = home;
    folders_ = std::move(folders);
  }
  void made_file(const fs::path& path) { file_ = path; }
  void replaced(const fs::path& path, std::string text) {
    previous_text_.emplace(path, std::move(text));
  }
  void commit() { committed_ = true; }

 private:
  // Only a reference, so the connection must outlive this object.
  pulse::Connection& connection_;
  std::vector<std::uint32_t> modules_;
  std::optional<fs::path> home_;
  std::vector<std::string> folders_;
  std::optional<fs::path> file_;
  std::optional<std::pair<fs::path, std::string>> previous_text_;
  bool committed_ = false;
};

Status load_missing_modules(pulse::Connection& connection, Undo& undo) {
  auto loaded = pulse::list_modules(connection);
  if (!loaded) return loaded.take_error();
  for (const CableModule& wanted : cable_modules()) {
    bool present = false;
    // Loaded modules are matched one by one, so a half-made cable is completed: with the sink
    // present and the source absent, only the source is loaded and only that one is noted for
    // undoing.
    for (const pulse::ModuleInfo& module : *loaded) {
      present = present || is_module(wanted, module.name, module.argument);
    }
    if (present) continue;
    auto index = pulse::load_module(connection, wanted.name, wanted.argument);
    if (!index) {
      return make_error(
          "cannot make \"" +
          std::string(wanted.name == "module-null-sink" ? kSinkDescription : kSourceDescription) +
          "\": " + index.error());
    }
    undo.loaded(*index);
  }
  return {};
}

Status persist_for_pipewire(const fs::path& home, Undo& undo) {
  const fs::path path = pipewire_drop_in_path(home);
  auto existing = read_file(path);
  if (!existing) return file_error("read", path, existing.error());
  // A drop-in that is already there is kept whatever its text, and nothing is noted, so a later
  // failure does not delete it.
  if (existing->has_value()) return {};
  auto folders = make_folders(home, path.parent_path());
  if (!folders) return file_error("make the folder", path.parent_path(), folders.error());
  // Noted before the write, so that a failed write still takes the new folders away.
  undo.made_folders(home, *folders);
  if (Status written = replace_file(path, pipewire_drop_in(*folders)); !written) {
    return file_error("write", path, written.error());
  }
  undo.made_file(path);
  return {};
}

Status persist_for_pulseaudio(Undo& undo) {
  auto default_pa = pulse_default_pa();
  if (!default_pa) return default_pa.take_error();
  // The reference stays valid because default_pa lives until the function returns.
  const fs::path& path = *default_pa;
  // The folder that holds "pulse" (~/.config); made folders count from it.
  const fs::path home = path.parent_path().parent_path();
  auto existing = read_file(path);
  if (!existing) return file_error("read", path, existing.error());
  // A second block would load the cable twice at the next start, so a file that has one is left
  // alone.
  if (existing->has_value() && has_pulse_block(**existing)) return {};
  PulseMade made = PulseMade::kNothing;
  if (!existing->has_value()) {
    auto folders = make_folders(home, path.parent_path());
    if (!folders) return file_error("make the folder", path.parent_path(), folders.error());
    undo.made_folders(home, *folders);
    // This goes into the block's first line and later decides whether removal may delete the
    // folder as well. With ~/.config/pulse already there the list is empty and the result is
    // kFile; had it been made just now, kFileAndFolder.
    made = folders->empty() ? PulseMade::kFile : PulseMade::kFileAndFolder;
  }
  if (Status written = replace_file(path, with_pulse_block(*existing, made)); !written) {
    return file_error("write", path, written.error());
  }
  // Noted only after the write succeeded; replace_file() leaves the old file in place when it
  // fails, so there would be nothing to put back.
  if (existing->has_value()) {
    undo.replaced(path, **existing);
  } else {
    undo.made_file(path);
  }
  return {};
}

// Both configurations are cleaned without asking which server runs, so a cable made under one
// server is also cleaned up after a switch to the other.
Status unpersist(const fs::path& home) {
  const fs::path drop_in = pipewire_drop_in_path(home);
  auto pipewire = read_file(drop_in);
  if (!pipewire) return file_error("read", drop_in, pipewire.error());
  if (pipewire->has_value()) {
    if (Status removed = remove_file(drop_in); !removed) {
      return file_error("remove", drop_in, removed.error());
    }
    // Only the folders on the way to the drop-in can have been ours.
    std::vector<std::string> ours;
    // The list comes from the text of a file the user can edit, so names other than these two are
    // ignored.
    for (const std::string& folder : folders_made(**pipewire)) {
      if (folder == "pipewire" || folder == "pipewire/pipewire-pulse.conf.d") {
        ours.push_back(folder);
      }
    }
    remove_empty_folders(home, ours);
  }

  auto pulse_path = pulse_default_pa();
  if (!pulse_path) return pulse_path.take_error();
  const fs::path& default_pa = *pulse_path;
  auto pulse = read_file(default_pa);
  if (!pulse) return file_error("read", default_pa, pulse.error());
  if (!pulse->has_value()) return {};
  const auto removal = without_pulse_block(**pulse);
  if (!removal) return {};
  if (removal->delete_file) {
    if (Status removed = remove_file(default_pa); !removed) {
      return file_error("remove", default_pa, removed.error());
    }
    if (removal->delete_folder) {
      // The folder name counts from its parent, so ~/.config/pulse/default.pa gives the home
      // ~/.config and the folder "pulse".
      remove_empty_folders(default_pa.parent_path().parent_path(),
                           {default_pa.parent_path().filename().string()});
    }
    return {};
  }
  if (Status written = replace_file(default_pa, removal->text); !written) {
    return file_error("write", default_pa, written.error());
  }
  return {};
}

}  // namespace

Status create_virtual_cable() {
  auto connection = pulse::Connection::open(kClientName);
  if (!connection) return connection.take_error();
  auto server = pulse::server_name(**connection);
  if (!server) return server.take_error();
  auto home = config_home();
  if (!home) return home.take_error();

  // Declared after the connection and thus destroyed before it, so undoing can still unload
  // modules.
  Undo undo(**connection);
  if (Status loaded = load_missing_modules(**connection, undo); !loaded) return loaded;
  // "PulseAudio (on PipeWire 0.3.65)" selects the drop-in, while plain "pulseaudio" selects
  // default.pa.
  const bool pipewire = server->find("PipeWire") != std::string::npos;
  Status persisted = pipewire ? persist_for_pipewire(*home, undo) : persist_for_pulseaudio(undo);
  if (!persisted) return persisted;
  undo.commit();
  return {};
}

Status remove_virtual_cable() {
  auto home = config_home();
  if (!home) return home.take_error();
  // The configuration first: a cable that stays out of the configuration
  // does not come back, even when the server cannot be reached right now.
  if (Status cleaned = unpersist(*home); !cleaned) return cleaned;

  auto connection = pulse::Connection::open(kClientName);
  if (!connection) return connection.take_error();
  auto loaded = pulse::list_modules(**connection);
  if (!loaded) return loaded.take_error();
  const auto wanted_modules = cable_modules();
  for (auto wanted = wanted_modules.rbegin(); wanted != wanted_modules.rend(); ++wanted) {
    // The loop does not stop at the first match, so duplicates of the same device are unloaded
    // too.
    for (const pulse::ModuleInfo& module : *loaded) {
      if (!is_module(*wanted, module.name, module.argument)) continue;
      if (Status unloaded = pulse::unload_module(**connection, module.index); !unloaded) {
        return unloaded;
      }
    }
  }
  return {};
}

}  // namespace quorvel::cable

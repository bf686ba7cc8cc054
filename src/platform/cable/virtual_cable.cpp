#include "platform/cable/virtual_cable.h"

#include <memory>
#include <vector>

#include "platform/cable/cable_config.h"
#include "platform/cable/cable_files.h"
#include "platform/cable/cable_lock.h"
#include "platform/cable/cable_modules.h"
#include "platform/cable/pulse_modules.h"

namespace quorvel::cable {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCableClientName = "quorvel-cable";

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

// The configuration file the cable lives in; where `path` is a chain of
// links, the file at its end, so that every link stays as it is.
struct CableFile {
  fs::path path;  // where the server looks
  fs::path file;  // what is read and written
  bool linked;    // `path` is a link: neither it nor `file` is ours to delete
  std::optional<std::string> text;
};

Result<CableFile> open_cable_file(const fs::path& path) {
  auto linked = is_link(path);
  if (!linked) return file_error("read", path, linked.error());
  auto file = final_file(path);
  if (!file) return file_error("read", path, file.error());
  auto text = read_file(*file);
  if (!text) return file_error("read", *file, text.error());
  return CableFile{path, *file, *linked, std::move(*text)};
}

Status write_cable_file(const CableFile& cable, const std::string& text, Undo& undo) {
  if (Status written = replace_file(cable.file, text); !written) {
    return file_error("write", cable.file, written.error());
  }
  if (cable.text.has_value()) {
    undo.replaced(cable.file, *cable.text);
  } else {
    undo.made_file(cable.file);
  }
  return {};
}

Status persist_for_pipewire(const fs::path& home, Undo& undo) {
  auto cable = open_cable_file(pipewire_drop_in_path(home));
  if (!cable) return cable.take_error();
  if (cable->text.has_value() && has_pipewire_cable(*cable->text)) return {};
  std::vector<std::string> folders;
  if (!cable->linked) {
    auto made = make_folders(home, cable->path.parent_path());
    if (!made) return file_error("make the folder", cable->path.parent_path(), made.error());
    folders = *made;
    undo.made_folders(home, folders);
  }
  return write_cable_file(*cable, pipewire_drop_in(folders), undo);
}

Status persist_for_pulseaudio(Undo& undo) {
  auto default_pa = pulse_default_pa();
  if (!default_pa) return default_pa.take_error();
  auto cable = open_cable_file(*default_pa);
  if (!cable) return cable.take_error();
  if (cable->text.has_value() && has_pulse_block(*cable->text)) return {};
  PulseMade made = PulseMade::kNothing;
  if (!cable->text.has_value()) {
    made = PulseMade::kFile;
    // A link that leads nowhere yet is someone else's arrangement: the
    // folders on its way are not ours to make.
    if (!cable->linked) {
      // The folder that holds "pulse" (~/.config); made folders count from it.
      const fs::path home = cable->path.parent_path().parent_path();
      auto folders = make_folders(home, cable->path.parent_path());
      if (!folders)
        return file_error("make the folder", cable->path.parent_path(), folders.error());
      undo.made_folders(home, *folders);
      if (!folders->empty()) made = PulseMade::kFileAndFolder;
    }
  }
  return write_cable_file(*cable, with_pulse_block(cable->text, made), undo);
}

Status unpersist_for_pipewire(const fs::path& home) {
  auto cable = open_cable_file(pipewire_drop_in_path(home));
  if (!cable) return cable.take_error();
  if (!cable->text.has_value()) return {};
  if (cable->linked) {
    if (!has_pipewire_cable(*cable->text)) return {};
    if (Status written = replace_file(cable->file, pipewire_drop_in_without_cable()); !written) {
      return file_error("write", cable->file, written.error());
    }
    return {};
  }
  if (Status removed = remove_file(cable->path); !removed) {
    return file_error("remove", cable->path, removed.error());
  }
  // Only the folders on the way to the drop-in can have been ours.
  std::vector<std::string> ours;
  for (const std::string& folder : folders_made(*cable->text)) {
    if (folder == "pipewire" || folder == "pipewire/pipewire-pulse.conf.d") {
      ours.push_back(folder);
    }
  }
  remove_empty_folders(home, ours);
  return {};
}

Status unpersist_for_pulseaudio() {
  auto default_pa = pulse_default_pa();
  if (!default_pa) return default_pa.take_error();
  auto cable = open_cable_file(*default_pa);
  if (!cable) return cable.take_error();
  if (!cable->text.has_value()) return {};
  const auto removal = without_pulse_block(*cable->text);
  if (!removal) return {};
  // A file behind a link was taken over by whoever made the link; what is
  // left of it still loads the system's set-up, as no file would.
  if (removal->delete_file && !cable->linked) {
    if (Status removed = remove_file(cable->path); !removed) {
      return file_error("remove", cable->path, removed.error());
    }
    if (removal->delete_folder) {
      remove_empty_folders(cable->path.parent_path().parent_path(),
                           {cable->path.parent_path().filename().string()});
    }
    return {};
  }
  if (Status written = replace_file(cable->file, removal->text); !written) {
    return file_error("write", cable->file, written.error());
  }
  return {};
}

}  // namespace

Status create_virtual_cable() {
  auto connection = pulse::Connection::open(kCableClientName);
  if (!connection) return connection.take_error();
  auto server = pulse::server_name(**connection);
  if (!server) return server.take_error();
  auto home = config_home();
  if (!home) return home.take_error();

  // Taken before the first look at the server's modules: two calls at once
  // would both find the cable missing and make it twice.
  auto lock = CableLock::take();
  if (!lock) return lock.take_error();
  Undo undo(**connection);
  if (Status loaded = load_missing_modules(**connection, undo); !loaded) return loaded;
  const bool pipewire = server->find("PipeWire") != std::string::npos;
  Status persisted = pipewire ? persist_for_pipewire(*home, undo) : persist_for_pulseaudio(undo);
  if (!persisted) return persisted;
  undo.commit();
  return {};
}

Status remove_virtual_cable() {
  auto home = config_home();
  if (!home) return home.take_error();
  auto lock = CableLock::take();
  if (!lock) return lock.take_error();
  // The configuration first: a cable that stays out of the configuration
  // does not come back, even when the server cannot be reached right now.
  if (Status cleaned = unpersist_for_pipewire(*home); !cleaned) return cleaned;
  if (Status cleaned = unpersist_for_pulseaudio(); !cleaned) return cleaned;

  auto connection = pulse::Connection::open(kCableClientName);
  if (!connection) return connection.take_error();
  auto loaded = pulse::list_modules(**connection);
  if (!loaded) return loaded.take_error();
  const auto wanted_modules = cable_modules();
  for (auto wanted = wanted_modules.rbegin(); wanted != wanted_modules.rend(); ++wanted) {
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

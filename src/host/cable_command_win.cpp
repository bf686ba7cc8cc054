// The Windows form: the vendor's driver installer, launched elevated.
#include <filesystem>
#include <system_error>

#include "common/os_error.h"
#include "host/cable_command.h"
#include "host/vbcable_installer.h"

namespace quorvel {

Status install_cable() {
  std::error_code error;
  // The error_code overload reports a failed lookup instead of throwing, so it comes back as a
  // Status text.
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return make_error(os_error_text(error.value()));
  // The launcher is given the temp directory, so nothing is launched when that lookup fails.
  return launch_vbcable_installer(temp, configured_vbcable_settings());
}

Status remove_cable() {
  return make_error("VB-CABLE is removed by its own setup program (\"Remove Driver\").");
}

}  // namespace quorvel

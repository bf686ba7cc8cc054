// The Windows form: the vendor's driver installer, launched elevated.
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

#include "common/os_error.h"
#include "host/cable_command.h"
#include "host/vbcable_installer.h"

namespace quorvel {

Status install_cable(std::function<void(Status)> finished) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return make_error(os_error_text(error.value()));
  return launch_vbcable_installer(temp, configured_vbcable_settings(), std::move(finished));
}

Status install_cable_and_wait() {
  // Shared, since the installer's thread may still hold its copy of the
  // callback after this call has read the outcome.
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> ended = outcome->get_future();
  if (Status launched =
          install_cable([outcome](Status status) { outcome->set_value(std::move(status)); });
      !launched) {
    return launched;
  }
  return ended.get();
}

Status remove_cable() {
  return make_error("VB-CABLE is removed by its own setup program (\"Remove Driver\").");
}

}  // namespace quorvel

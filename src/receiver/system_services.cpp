/*
 * Wires the receiver's services to the real host: the process runner is built at once, while the
 * others are callables that do their work when called.
 */
#include "platform/audio/audio_host.h"
#include "platform/os/firewall.h"
#include "platform/os/process.h"
#include "receiver/advertise.h"
#include "receiver/browser_certificate.h"
#include "receiver/host_address.h"
#include "receiver/receiver.h"

namespace quorvel {

ReceiverServices ReceiverServices::system() {
  ReceiverServices services;
  services.audio = [] { return make_system_audio_host(); };
  services.processes = make_system_process_runner();
  services.advertise = [](std::uint16_t port) { return advertise_service(port); };
  // The qualifier is needed: inside this member function the bare name would find the member of
  // the same name.
  services.host_address = [](bool usb) { return quorvel::host_address(usb); };
  services.reachable_addresses = [] { return quorvel::reachable_addresses(); };
  services.firewall_blocks = [](std::uint16_t port) { return firewall_blocks_udp(port); };
  services.browser_certificate = []() -> Result<BrowserCertificate> {
    // Looked up per call, so a missing location fails only the certificate request, not the
    // building of the services.
    const auto file = browser_certificate_file();
    if (!file) {
      return make_error("the browser phone has nowhere to keep its certificate: HOME is not set");
    }
    return load_or_make_browser_certificate(*file);
  };
  return services;
}

}  // namespace quorvel

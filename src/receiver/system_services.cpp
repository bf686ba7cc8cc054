/*
 * Wires the receiver to the real platform: the process runner is built at once, the other services
 * run when called.
 */
#include "platform/audio/audio_host.h"
#include "platform/os/process.h"
#include "receiver/advertise.h"
#include "receiver/host_address.h"
#include "receiver/receiver.h"

namespace quorvel {

ReceiverServices ReceiverServices::system() {
  ReceiverServices services;
  services.audio = [] { return make_system_audio_host(); };
  services.processes = make_system_process_runner();
  services.advertise = [](std::uint16_t port) { return advertise_service(port); };
  // Unqualified, the name would find this struct's member instead of the free function.
  services.host_address = [](bool usb) { return quorvel::host_address(usb); };
  return services;
}

}  // namespace quorvel

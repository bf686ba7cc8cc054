// One running receiver: its announcement, its stop flag and its worker
// thread, which owns everything else of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/event_sink.h"
#include "common/result.h"
#include "common/stop_flag.h"
#include "platform/audio/audio_host.h"
#include "platform/mdns/responder.h"
#include "platform/os/process.h"
#include "platform/webview/embedded_files.h"
#include "receiver/browser_certificate.h"
#include "receiver/pairing_key.h"
#include "receiver/voice_cleanup.h"

namespace quorvel {

struct ReceiverConfig {
  std::optional<std::string> device;  // absent or empty: the default output device
  std::uint16_t port = 47801;         // UDP on WiFi, TCP on USB
  std::uint32_t latency_ms = 40;
  bool pcm = false;      // frames carry raw 16-bit PCM instead of Opus
  bool usb = false;      // take audio over the USB stream instead of WiFi
  bool secure = false;   // require pairing: packets are sealed with a fresh key
  bool denoise = false;  // suppress the noise around the voice (VoiceCleanup)
  bool agc = false;      // automatic gain: bring the voice to one level
  // Serve the sender page a phone opens in its browser (WiFi only): HTTPS
  // on TCP at the port, every frame sealed (browser_phone_server.h).
  bool browser_phone = false;
};

// The platform parts a run uses, injected so the receiver can be tested
// without them. Every member must be set.
struct ReceiverServices {
  // A fresh audio host for one run's worker (PulseAudio on Linux).
  std::function<std::unique_ptr<AudioHost>()> audio;
  // Runs adb for the USB transport.
  std::shared_ptr<ProcessRunner> processes;
  // Announces the service for a WiFi run; nullptr when that failed.
  std::function<std::unique_ptr<MdnsResponder>(std::uint16_t port)> advertise;
  // The address written into pairing links.
  std::function<std::string(bool usb)> host_address;
  // What the waiting hint names: every address a phone could send to, the
  // pairing link's first (reception_hints.h). Unset: host_address(false).
  std::function<std::vector<std::string>()> reachable_addresses;
  // Whether the system's firewall blocks inbound UDP on the port for this
  // program; nothing when it cannot tell. Unset: never known.
  std::function<std::optional<bool>(std::uint16_t port)> firewall_blocks;
  // The browser phone's sender page (index.html and what it loads); empty
  // where the program was built without it.
  std::span<const EmbeddedFile> phone_page;
  // The browser phone's certificate, made the first time. Unset: the
  // browser phone cannot start.
  std::function<Result<BrowserCertificate>()> browser_certificate;

  // The real platform.
  static ReceiverServices system();
};

class Receiver {
 public:
  // Announces (WiFi), publishes the pairing code (secure, or a browser
  // phone run) and starts the worker thread "quorvel-receiver". Fails when
  // the thread cannot be created (the system's error text), and for a
  // browser phone on USB or without its certificate.
  static Result<std::unique_ptr<Receiver>> start(const EventSink& events,
                                                 const ReceiverConfig& config,
                                                 const ReceiverServices& services);

  // The same, and `on_ended` (when set) is called on the worker thread as
  // its last act, once the run has ended (stopped, failed, or the USB phone
  // closed): after the run's last event and after everything the run held
  // has been released. `ok` is false when the run ended with "receiver-error".
  static Result<std::unique_ptr<Receiver>> start(const EventSink& events,
                                                 const ReceiverConfig& config,
                                                 const ReceiverServices& services,
                                                 std::function<void(bool ok)> on_ended);

  // Sets the stop flag and waits for the worker; calling it again does nothing.
  void stop();

  // Stops, then releases the flag and the announcement.
  ~Receiver();

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  Receiver(std::unique_ptr<MdnsResponder> advertiser, StopFlagHandle stop, std::thread worker);

  std::unique_ptr<MdnsResponder> advertiser_;
  StopFlagHandle stop_;
  std::optional<std::thread> worker_;
};

// What the worker of one run is given.
struct WorkerInputs {
  EventSink events;
  std::optional<std::string> device;
  std::uint16_t port = 0;
  std::uint32_t latency_ms = 0;
  bool pcm = false;
  bool usb = false;
  VoiceChoice voice;
  std::optional<PairingKey> key;
  StopFlagHandle stop;
  // A browser phone run's page key (the pairing key when pairing is on) and
  // certificate.
  struct Browser {
    PairingKey key;
    BrowserCertificate certificate;
  };
  std::optional<Browser> browser;
};

// The body of the worker thread: device, configuration, buffer, stream,
// status, decoder, scratch, cipher, transport; then the final level 0 (on
// success) and the release in the fixed order. Returns the run's error text.
Status run_worker(WorkerInputs inputs, const ReceiverServices& services);

// "WiFi · Opus · out CABLE Input @ 48000 Hz", followed by " · NS" and
// " · AGC" for the clean-up switches that are on.
std::string status_text(bool usb, bool pcm, const std::string& device_name, std::uint32_t rate,
                        VoiceChoice voice = {});

}  // namespace quorvel

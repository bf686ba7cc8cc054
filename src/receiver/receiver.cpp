#include "receiver/receiver.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "platform/os/thread_name.h"
#include "receiver/browser_feed.h"
#include "receiver/browser_phone_server.h"
#include "receiver/dispatch.h"
#include "receiver/frame_decoder.h"
#include "receiver/output_devices.h"
#include "receiver/output_stream.h"
#include "receiver/packet_cipher.h"
#include "receiver/pairing.h"
#include "receiver/playout_buffer.h"
#include "receiver/reception_hints.h"
#include "receiver/stream_failure.h"
#include "receiver/udp_transport.h"
#include "receiver/usb_transport.h"

namespace quorvel {
namespace {

// Linux keeps at most 15 characters of a thread's name, so tools show it as
// "quorvel-receive".
constexpr char kWorkerName[] = "quorvel-receive";
static_assert(sizeof kWorkerName <= 16);

// The worker thread's entry: runs the run, reports its error, and never lets
// an exception leave the thread.
void worker_main(const EventSink& events, WorkerInputs inputs, const ReceiverServices& services,
                 const std::function<void(bool ok)>& on_ended) {
  name_this_thread(kWorkerName);
  bool ok = false;
  try {
    const Status result = run_worker(std::move(inputs), services);
    ok = result.ok();
    if (!ok) events.emit(EventSink::kError, result.error());
  } catch (const std::exception& fault) {
    // An internal fault (out of memory, say) rather than an error text; the
    // screen would otherwise go on showing a run that no longer exists.
    try {
      events.emit(EventSink::kError, std::string(fault.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  if (on_ended) on_ended(ok);
}

// The Host names the browser phone's server answers to: every address a
// phone could reach, and the link's own even when it is none of them.
std::function<std::vector<std::string>()> browser_hosts(const HintSetup& setup,
                                                        const ReceiverServices& services) {
  return [addresses = setup.addresses, host = services.host_address] {
    std::vector<std::string> hosts = addresses();
    if (host) hosts.push_back(host(false));
    return hosts;
  };
}

HintSetup hint_setup(const WorkerInputs& inputs, const ReceiverServices& services) {
  HintSetup setup;
  setup.usb = inputs.usb;
  setup.secure = inputs.key.has_value();
  setup.pcm = inputs.pcm;
  setup.port = inputs.port;
  setup.addresses = services.reachable_addresses;
  if (!setup.addresses) {
    setup.addresses = [host = services.host_address] {
      return std::vector<std::string>{host(false)};
    };
  }
  setup.firewall_blocks = services.firewall_blocks;
  return setup;
}

}  // namespace

std::string status_text(bool usb, bool pcm, const std::string& device_name, std::uint32_t rate,
                        VoiceChoice voice) {
  return std::string(usb ? "USB" : "WiFi") + " · " + (pcm ? "PCM" : "Opus") + " · out " +
         device_name + " @ " + std::to_string(rate) + " Hz" + (voice.denoise ? " · NS" : "") +
         (voice.agc ? " · AGC" : "");
}

Status run_worker(WorkerInputs inputs, const ReceiverServices& services) {
  // Every object of the run is a local declared in the order it is made, so
  // that any way out releases them in the reverse order: cipher, scratch,
  // decoder, stream (playback stops, the callback's buffer reference goes),
  // the worker's buffer reference, the device, the stop flag.
  const StopFlagHandle stop = std::move(inputs.stop);
  const EventSink& events = inputs.events;

  const std::unique_ptr<AudioHost> audio = services.audio();
  auto device = find_output_device(*audio, inputs.device);
  if (!device) return std::move(device).take_error();
  auto config = output_stream_config(*audio, *device);
  if (!config) return std::move(config).take_error();
  // "Default output" means whichever device is the default, also later.
  config->stream.follow_default = !inputs.device || inputs.device->empty();
  const std::uint32_t rate = config->stream.sample_rate;

  const std::shared_ptr<PlayoutBuffer> buffer =
      PlayoutBuffer::create(inputs.latency_ms, rate, max_pushed_block(inputs.pcm, rate));
  // A stream that dies while it plays (its device gone) ends the run with
  // its text; the transport sees the stop flag at its next check.
  const auto failure = std::make_shared<StreamFailure>(stop);
  auto stream = open_output_stream(*audio, *device, *config, buffer,
                                   [failure](const std::string& text) { failure->report(text); });
  if (!stream) return std::move(stream).take_error();
  if (Status played = (*stream)->play(); !played) return played;

  const auto name = audio->device_name(*device);
  events.emit(EventSink::kStatus,
              status_text(inputs.usb, inputs.pcm, name ? *name : "?", rate, inputs.voice));

  auto decoder = FrameDecoder::create(events, buffer, inputs.pcm, rate, nullptr, inputs.voice);
  if (!decoder) return std::move(decoder).take_error();
  std::vector<float> scratch(kScratchSamples, 0.0f);
  const std::unique_ptr<PacketCipher> cipher =
      inputs.key ? PacketCipher::create(*inputs.key) : nullptr;

  FrameDecoder& frames = **decoder;
  const HintSetup hints_setup = hint_setup(inputs, services);
  ReceptionHints hints(events, hints_setup);
  // The worker's packets and a browser page's (on the server's threads)
  // take turns at the hints and the buffer's pushes.
  std::mutex dispatch_lock;
  const PacketHandler on_packet = [&](std::span<const std::uint8_t> packet) {
    dispatch_packet(cipher.get(), packet, frames, scratch, &hints);
  };
  const SourcedPacketHandler on_datagram = [&](std::span<const std::uint8_t> packet,
                                               const std::string& source) {
    std::lock_guard hold(dispatch_lock);
    hints.set_source(source);
    on_packet(packet);
  };
  const PollHandler on_poll = [&] {
    std::lock_guard hold(dispatch_lock);
    hints.tick();
  };

  // The browser phone's page, when the run serves it: its own key, and a
  // decoder of its own format for each page that sends.
  const std::unique_ptr<PacketCipher> page_cipher =
      inputs.browser ? PacketCipher::create(inputs.browser->key) : nullptr;
  std::optional<BrowserFeed> feed;
  std::unique_ptr<BrowserPhoneServer> server;
  if (inputs.browser) {
    feed.emplace(
        dispatch_lock, *page_cipher, hints, [events, buffer, rate, voice = inputs.voice](bool pcm) {
          return FrameDecoder::create(events, buffer, pcm, rate, nullptr, voice, kBrowserPcmRate);
        });
    BrowserPhoneSite site{services.phone_page, std::move(inputs.browser->certificate), inputs.port,
                          browser_hosts(hints_setup, services)};
    auto started = BrowserPhoneServer::start(std::move(site), *feed);
    if (!started) return std::move(started).take_error();
    server = std::move(*started);
  }

  Status result = inputs.usb
                      ? run_usb(events, inputs.port, *stop, *services.processes, on_packet, on_poll)
                      : run_udp(inputs.port, *stop, on_datagram, on_poll);
  // No page's packet after this, and the last ones decoded: nothing of the
  // page follows the run's hint clearing or its final level.
  server.reset();
  feed.reset();
  // Before the run's error, or its final level: the screen drops the hint.
  hints.finish();
  if (!result) return result;
  if (auto text = failure->text()) return make_error(std::move(*text));
  events.emit(EventSink::kLevel, json_float(0.0f));
  return {};
}

Receiver::Receiver(std::unique_ptr<MdnsResponder> advertiser, StopFlagHandle stop,
                   std::thread worker)
    : advertiser_(std::move(advertiser)), stop_(std::move(stop)), worker_(std::move(worker)) {}

Result<std::unique_ptr<Receiver>> Receiver::start(const EventSink& events,
                                                  const ReceiverConfig& config,
                                                  const ReceiverServices& services) {
  return start(events, config, services, nullptr);
}

Result<std::unique_ptr<Receiver>> Receiver::start(const EventSink& events,
                                                  const ReceiverConfig& config,
                                                  const ReceiverServices& services,
                                                  std::function<void(bool ok)> on_ended) {
  std::optional<WorkerInputs::Browser> browser;
  if (config.browser_phone) {
    if (config.usb) {
      return make_error("the browser phone works over WiFi only: switch off \"USB cable\"");
    }
    if (!services.browser_certificate) return make_error("this build has no browser phone");
    auto certificate = services.browser_certificate();
    if (!certificate) return std::move(certificate).take_error();
    browser.emplace(WorkerInputs::Browser{PairingKey::generate(), std::move(*certificate)});
  }

  std::unique_ptr<MdnsResponder> advertiser;
  if (!config.usb) advertiser = services.advertise(config.port);

  std::optional<PairingKey> key;
  if (browser) {
    // With pairing on the page seals with the app's key; without it, with
    // a key of its own, so that nothing of the page travels in the clear.
    if (config.secure) {
      key.emplace(PairingKey::generate());
      browser->key = PairingKey(key->bytes());
    }
    publish_browser_pairing(events, key ? &*key : nullptr, browser->key, config.port,
                            browser->certificate.fingerprint, services.host_address);
  } else if (config.secure) {
    key.emplace(publish_pairing_code(events, config.usb, config.port, services.host_address));
  }

  StopFlagHandle stop = std::make_shared<StopFlag>();
  WorkerInputs inputs{events,
                      config.device,
                      config.port,
                      config.latency_ms,
                      config.pcm,
                      config.usb,
                      VoiceChoice{config.denoise, config.agc},
                      std::move(key),
                      stop,
                      std::move(browser)};
  std::thread worker;
  try {
    worker = std::thread(
        [events, inputs = std::move(inputs), services, on_ended = std::move(on_ended)]() mutable {
          worker_main(events, std::move(inputs), services, on_ended);
        });
  } catch (const std::system_error& failure) {
    // The key went with the thread's function object and is wiped with it.
    return make_error(os_error_text(failure.code().value()));
  }
  return std::unique_ptr<Receiver>(
      new Receiver(std::move(advertiser), std::move(stop), std::move(worker)));
}

void Receiver::stop() {
  if (stop_) stop_->set();
  if (worker_) {
    // An abnormal end of the thread has already been contained inside it.
    if (worker_->joinable()) worker_->join();
    worker_.reset();
  }
}

Receiver::~Receiver() {
  stop();
  stop_.reset();
  advertiser_.reset();
}

}  // namespace quorvel

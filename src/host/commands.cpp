#include "host/commands.h"

#include <exception>
#include <utility>

#include "host/app_identity.h"
#include "host/cable_command.h"
#include "host/command_args.h"
#include "host/start_limits.h"
#include "platform/audio/audio_host.h"
#include "receiver/output_devices.h"

namespace quorvel {
namespace {

constexpr std::string_view kStart = "start_receiver";

Result<ReceiverConfig> decode_start(const nlohmann::json& json) {
  const CommandArgs args(kStart, json);
  ReceiverConfig config;
  auto device = args.optional_string("device");
  if (!device) return device.take_error();
  auto port = args.u16("port", kMinPort, kMaxPort);
  if (!port) return port.take_error();
  auto latency = args.u32("latencyMs", kMinLatencyMs, kMaxLatencyMs);
  if (!latency) return latency.take_error();
  auto pcm = args.boolean("pcm");
  if (!pcm) return pcm.take_error();
  auto usb = args.boolean("usb");
  if (!usb) return usb.take_error();
  auto secure = args.boolean("secure");
  if (!secure) return secure.take_error();
  // Screens from before the clean-up switches send neither.
  auto denoise = args.optional_boolean("denoise");
  if (!denoise) return denoise.take_error();
  auto agc = args.optional_boolean("agc");
  if (!agc) return agc.take_error();
  auto browser_phone = args.optional_boolean("browserPhone");
  if (!browser_phone) return browser_phone.take_error();
  config.device = std::move(*device);
  config.port = *port;
  config.latency_ms = *latency;
  config.pcm = *pcm;
  config.usb = *usb;
  config.secure = *secure;
  config.denoise = *denoise;
  config.agc = *agc;
  config.browser_phone = *browser_phone;
  return config;
}

// Success without a value becomes JSON null, the reply the page gets.
CommandResult from_status(Status status) {
  if (!status) return status.take_error();
  return nlohmann::json(nullptr);
}

}  // namespace

HostServices HostServices::system(std::span<const EmbeddedFile> phone_page) {
  HostServices services;
  services.receiver = ReceiverServices::system();
  services.receiver.phone_page = phone_page;
  services.list_devices = [] {
    auto host = make_system_audio_host();
    return list_output_devices(*host);
  };
  services.install_cable = [](const EventSink& app) {
    return quorvel::install_cable(cable_install_reporter(app));
  };
  return services;
}

nlohmann::json cable_install_payload(const Status& outcome) {
  if (outcome) return {{"ok", true}};
  return {{"ok", false}, {"error", outcome.error()}};
}

std::function<void(Status)> cable_install_reporter(EventSink app) {
  return [app = std::move(app)](Status outcome) {
    app.emit(kCableInstallEvent, cable_install_payload(outcome));
  };
}

CommandHandler::CommandHandler(HostServices services)
    : services_(std::move(services)),
      install_(services_.install_time_limit, std::string(kInstallTimeoutText),
               std::string(kInstallBusyText)) {}

bool CommandHandler::handle_deferred(std::string_view name,
                                     std::function<void(CommandResult)> answer) {
#if defined(_WIN32)
  (void)name;
  (void)answer;
  return false;
#else
  if (name != "install_vbcable") return false;
  // On Linux the install's outcome is its answer; nothing is told later,
  // so no sink is needed.
  const Status started =
      install_.start([install = services_.install_cable] { return install(EventSink()); },
                     [answer](Status done) { answer(from_status(std::move(done))); });
  if (!started) answer(from_status(started));
  return true;
#endif
}

std::string CommandHandler::unknown_command_text(std::string_view name) {
  return "command `" + std::string(name) + "` not found";
}

std::optional<CommandResult> CommandHandler::handle(std::string_view name,
                                                    const nlohmann::json& args,
                                                    const EventSink& app) {
  try {
    if (name == kStart) return start_receiver(args, app);
    if (name == "stop_receiver") return stop_receiver();
    if (name == "app_version") return CommandResult(nlohmann::json(kVersion));
    if (name == "receiver_state") return receiver_state();
    if (name == "list_output_devices") {
      return CommandResult(nlohmann::json(services_.list_devices()));
    }
    if (name == "install_vbcable") return from_status(services_.install_cable(app));
  } catch (const std::exception& fault) {
    return CommandResult(make_error(fault.what()));
  } catch (...) {
    return CommandResult(make_error("unexpected failure"));
  }
  return std::nullopt;
}

CommandResult CommandHandler::start_receiver(const nlohmann::json& args, const EventSink& app) {
  auto config = decode_start(args);
  if (!config) return config.take_error();
  return from_status(slot_.with_receiver([&](std::unique_ptr<Receiver>& held) -> Status {
    held.reset();  // stops and waits for the old worker: its port is free again
    run_.reset();
    auto record = std::make_shared<RunRecord>(app);
    auto started =
        Receiver::start(EventSink(record), *config, services_.receiver, services_.on_run_ended);
    if (!started) return started.take_error();
    held = std::move(started).value();
    run_ = std::move(record);
    return {};
  }));
}

CommandResult CommandHandler::stop_receiver() {
  const Status stopped = slot_.with_receiver([this](std::unique_ptr<Receiver>& held) -> Status {
    held.reset();
    run_.reset();
    return {};
  });
  // A broken slot is left alone; the page still sees the stop succeed.
  (void)stopped;
  return nlohmann::json(nullptr);
}

CommandResult CommandHandler::receiver_state() const {
  nlohmann::json state =
      run_ ? run_->snapshot()
           : nlohmann::json{
                 {"status", nullptr}, {"error", nullptr}, {"pairing", nullptr}, {"hint", nullptr}};
  state["running"] = run_ != nullptr;
  return state;
}

}  // namespace quorvel

// libFuzzer target for the command arguments: each input is read as JSON
// text and handed, as the page's argument object, to the command handler
// (start_receiver, then stop_receiver, and the commands that take none).
// The platform is injected: an audio host with no devices, so a run that
// the arguments start ends on its worker at once without touching a sound
// card or a port; no announcement; adb never starts.
//
// Besides the sanitizers it checks that start_receiver either resolves with
// null or rejects, that an argument rejection names one of the six
// arguments and the command, and that after a rejection nothing is held in
// the slot. Seeds: tests/fuzz/corpus/command_args. Run:
// scripts/fuzz.sh command_args.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/commands.h"
#include "platform/os/process.h"
#include "support/fake_audio_host.h"

namespace {

using namespace quorvel;

class NoAdb : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string&, const std::vector<std::string>&,
                            const std::function<bool()>&) override {
    return make_error("No such file or directory (os error 2)");
  }
};

HostServices fake_services() {
  HostServices s;
  auto audio = std::make_shared<testing::FakeAudioState>();
  s.receiver.audio = [audio] { return std::make_unique<testing::FakeAudioHost>(audio); };
  s.receiver.processes = std::make_shared<NoAdb>();
  s.receiver.advertise = [](std::uint16_t) -> std::unique_ptr<MdnsResponder> { return nullptr; };
  s.receiver.host_address = [](bool) { return std::string("127.0.0.1"); };
  s.list_devices = [] { return std::vector<std::string>{}; };
  s.install_cable = [](const EventSink&) -> Status { return {}; };
  return s;
}

bool names_an_argument(const std::string& text) {
  for (const char* key : {"device", "port", "latencyMs", "pcm", "usb", "secure"}) {
    if (text.rfind("invalid args `" + std::string(key) + "` for command `start_receiver`: ", 0) ==
        0) {
      return true;
    }
  }
  return false;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json args =
      nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;

  CommandHandler commands(fake_services());
  const EventSink app;
  const auto started = commands.handle("start_receiver", args, app);
  if (!started) fail("start_receiver declined", args.dump());
  if (started->ok()) {
    if (!started->value().is_null()) fail("start resolved with", started->value().dump());
  } else if (!names_an_argument(started->error())) {
    fail("unexpected rejection", started->error());
  } else {
    (void)commands.slot().with_receiver([](std::unique_ptr<Receiver>& held) -> Status {
      if (held) fail("a rejected start left a receiver", "");
      return {};
    });
  }
  for (const char* name : {"stop_receiver", "list_output_devices", "app_version"}) {
    const auto answer = commands.handle(name, args, app);
    if (!answer || !answer->ok()) fail(name, answer ? answer->error() : "declined");
  }
  return 0;
}

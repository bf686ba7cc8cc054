// How fast the window's bridge is: the round trip of a command called from
// the page, and the rate at which the page takes events sent from a worker
// thread. Runs the real shell (WebKitGTK, or with --browser the loopback
// bridge and that browser's app window) with a page of its own that
// measures itself and hands its figures back through a command; needs a
// display (Xvfb serves).
//
//   quorvel_window_bench [--browser PATH] [calls] [events]
//                                              defaults: 1000 calls, 20000 events
//
// Prints one JSON object: the round trip's median, 99th percentile and worst
// in milliseconds, and the events sent, received (in order, none lost) and
// the rate at which they arrived. The page's clock is coarsened to 1 ms, so
// the round trip is timed on the native side as the time from one call's
// arrival to the next one's: answer, resolve in the page, call again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/webview/webview.h"

namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title></head><body><pre id="out">running</pre>
<script>
(async () => {
  const params = await window.quorvel.invoke('params');
  const started = performance.now();
  for (let i = 0; i < params.calls; i++) await window.quorvel.invoke('app_version');
  const mean = (performance.now() - started) / params.calls;

  let received = 0, inOrder = true, first = 0, last = 0;
  await window.quorvel.listen('tick', (e) => {
    const now = performance.now();
    if (received === 0) first = now;
    if (e.payload !== received) inOrder = false;
    received++;
    last = now;
  });
  await window.quorvel.invoke('burst');
  const deadline = performance.now() + 30000;
  while (received < params.events && performance.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const seconds = (last - first) / 1000;
  await window.quorvel.invoke('report', {
    calls: params.calls, page_mean_ms: mean,
    events_sent: params.events, events_received: received, in_order: inOrder,
    events_per_second: seconds > 0 ? received / seconds : null,
  });
  window.close();
})();
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> browser;
  if (argc > 2 && std::string_view(argv[1]) == "--browser") {
    browser = argv[2];
    argc -= 2;
    argv += 2;
  }
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::span page(reinterpret_cast<const unsigned char*>(kPage.data()), kPage.size());
  const quorvel::EmbeddedFile files[] = {{"index.html", page}};

  quorvel::ShellConfig config;
  config.app_id = "com.quorvel.bench";
  config.name = "quorvel-bench";
  config.version = "0.1.2";
  config.window = {"main", "quorvel bench", 900, 640, 720, 520};
  config.page = "index.html";
  config.files = files;

  std::thread sender;
  bool reported = false;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  arrivals.reserve(static_cast<std::size_t>(calls));
  quorvel::ShellHooks hooks;
  hooks.commands =
      [&](std::string_view name, const nlohmann::json& args,
          const quorvel::EventSink& app) -> std::optional<quorvel::Result<nlohmann::json>> {
    if (name == "params") return nlohmann::json{{"calls", calls}, {"events", events}};
    if (name == "app_version") {
      arrivals.push_back(std::chrono::steady_clock::now());
      return nlohmann::json("0.1.2");
    }
    if (name == "burst") {
      // As the receiver's worker does: emit from a thread of its own, never waiting.
      sender = std::thread([app, events] {
        for (int i = 0; i < events; ++i) app.emit("tick", i);
      });
      return nlohmann::json(nullptr);
    }
    if (name == "report") {
      std::vector<double> trips;
      for (std::size_t i = 1; i < arrivals.size(); ++i) {
        trips.push_back(
            std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
      }
      std::sort(trips.begin(), trips.end());
      nlohmann::json figures = args;
      if (!trips.empty()) {
        const auto at = [&](double q) {
          return trips[std::min(trips.size() - 1, static_cast<std::size_t>(q * trips.size()))];
        };
        figures["median_ms"] = at(0.5);
        figures["p99_ms"] = at(0.99);
        figures["worst_ms"] = trips.back();
      }
      std::puts(figures.dump().c_str());
      reported = true;
      return nlohmann::json(nullptr);
    }
    return std::nullopt;
  };
  const auto ran = browser ? quorvel::run_browser_shell(config, std::move(hooks), {browser})
                           : quorvel::run_webview_shell(config, std::move(hooks));
  if (sender.joinable()) sender.join();
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return reported ? 0 : 1;
}

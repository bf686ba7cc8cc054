// The browser window over the loopback bridge (webview.h: run_browser_shell).
//
// The main thread runs one queue: the page's calls, the pages' comings and
// goings, events from any thread and a later launch's request to come
// forward are all tasks on it, so every command runs on the main thread one
// at a time and replies and events leave in the order they were made (a
// reply, too, is a task, queued when the command has returned, behind the
// events its run sent meanwhile).
// civetweb's threads and emitters only append to the queue, which never
// waits for the page.
//
// The window is gone when the browser we started has ended and no page has
// been connected for a moment, or when no page has been connected for a few
// seconds while it still runs (a browser that lingers in the background).
// A reload closes the page's channel and opens it again well within that.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/os/single_instance.h"
#include "platform/os/termination_watch.h"
#include "platform/webview/browser.h"
#include "platform/webview/link_opener.h"
#include "platform/webview/loopback_page.h"
#include "platform/webview/loopback_server.h"
#include "platform/webview/navigation.h"
#include "platform/webview/webview.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
// No page while the browser still runs: its window was closed.
constexpr auto kPageGrace = std::chrono::seconds(5);
// No page and no browser of ours: a reload cannot be under way.
constexpr auto kClosedGrace = std::chrono::seconds(2);
// The browser we started ended before any page came (it handed the window
// to a copy of itself, or to the user's browser): wait this long for it.
constexpr auto kFirstPageWait = std::chrono::seconds(60);
// Events wait here only while the main thread runs a command or writes to
// a slow page; the bound (minutes of a run's events) only keeps a page that
// stopped reading from growing the queue without end.
constexpr std::size_t kMaxQueuedEvents = 65536;

class TaskQueue {
 public:
  // False once closed; an event is also refused when too many wait.
  bool post(std::function<void()> task, bool is_event = false) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (is_event && tasks_.size() >= kMaxQueuedEvents)) return false;
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
  }

  // Runs what is queued, waiting up to `wait` for the first task.
  void run_for(Clock::duration wait) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, wait, [this] { return !tasks_.empty(); });
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The state of the main thread; only it touches what is not the queue.
class BrowserShell final : public LoopbackPages {
 public:
  BrowserShell(ShellHooks hooks, std::shared_ptr<TaskQueue> queue)
      : hooks_(std::move(hooks)), queue_(std::move(queue)) {}

  void attach(LoopbackServer& server, EventSink events) {
    server_ = &server;
    events_ = std::move(events);
  }

  // --- civetweb's threads ---
  void opened(std::uint64_t page) override {
    queue_->post([this, page] {
      live_.insert(page);
      ever_connected_ = true;
    });
  }
  void received(std::uint64_t page, std::string text) override {
    queue_->post([this, page, text = std::move(text)] { answer(page, text); });
  }
  void closed(std::uint64_t page) override {
    queue_->post([this, page] {
      live_.erase(page);
      last_live_ = Clock::now();
    });
  }

  // --- the main thread ---
  void broadcast(const std::string& text) {
    for (const std::uint64_t page : live_) server_->send(page, text);
  }

  bool has_pages() const { return !live_.empty(); }
  bool ever_connected() const { return ever_connected_; }
  // When the last page went (read while there is none).
  Clock::time_point last_live() const { return last_live_; }

 private:
  void answer(std::uint64_t page, const std::string& text) {
    const nlohmann::json call = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (call.is_object() && call.contains("open") && call["open"].is_string()) {
      open_outside(call["open"].get<std::string>());
      return;
    }
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number()) return;
    // The answer is queued, not sent: events the command's run sent while it
    // ran are queued already and must reach the page first.
    const std::weak_ptr<TaskQueue> weak = queue_;
    auto send = [weak, this, page, id = call["id"]](nlohmann::json reply) {
      reply["id"] = id;
      if (const auto queue = weak.lock()) {
        queue->post([this, page, text = json_text(reply)] { server_->send(page, text); });
      }
    };
    if (defer_page_call(hooks_.deferred, call, send)) return;
    send(answer_page_call(hooks_.commands, call, events_));
  }

  // The same rule as every window's: only web, mail and phone links, and
  // only to the system's opener.
  void open_outside(const std::string& uri) {
    if (judge_navigation(uri, /*new_window=*/true, kScreenScheme) !=
        NavigationVerdict::kOpenOutside) {
      return;
    }
    const Status opened = hooks_.open_link ? hooks_.open_link(uri) : open_with_system(uri);
    if (!opened) std::fprintf(stderr, "cannot open %s: %s\n", uri.c_str(), opened.error().c_str());
  }

  ShellHooks hooks_;
  std::shared_ptr<TaskQueue> queue_;
  LoopbackServer* server_ = nullptr;
  EventSink events_;
  std::set<std::uint64_t> live_;
  bool ever_connected_ = false;
  Clock::time_point last_live_ = Clock::now();
};

// Events from any thread: formatted where they are made, sent by the main
// thread. Once the shell has ended the queue refuses them.
class BridgeEventListener final : public EventListener {
 public:
  BridgeEventListener(std::weak_ptr<TaskQueue> queue, BrowserShell* shell)
      : queue_(std::move(queue)), shell_(shell) {}

  bool deliver(std::string_view name, const nlohmann::json& payload) override {
    const auto queue = queue_.lock();
    if (!queue) return false;
    try {
      std::string text = json_text({{"event", name}, {"payload", payload}});
      BrowserShell* shell = shell_;
      return queue->post([shell, text = std::move(text)] { shell->broadcast(text); },
                         /*is_event=*/true);
    } catch (...) {
      return false;
    }
  }

 private:
  std::weak_ptr<TaskQueue> queue_;
  BrowserShell* shell_;
};

class Launcher {
 public:
  Launcher(BrowserCommand browser, std::string profile, BrowserWindowSize size,
           std::string window_class)
      : browser_(std::move(browser)),
        profile_(std::move(profile)),
        size_(size),
        window_class_(std::move(window_class)) {}

  Status open(LoopbackServer& server) {
    auto url = server.issue_launch_url();
    if (!url) return url.take_error();
    auto process =
        launch_browser(browser_, browser_arguments(browser_, *url, profile_, size_, window_class_));
    if (!process) return process.take_error();
    process_ = std::move(*process);
    ended_at_.reset();
    return {};
  }

  bool running() {
    if (!process_ || !process_->running()) {
      if (!ended_at_) ended_at_ = Clock::now();
      return false;
    }
    return true;
  }

  std::optional<Clock::time_point> ended_at() const { return ended_at_; }

  bool bring_forward() { return process_ && process_->bring_forward(); }

  // Ends the browser's processes, if any still run.
  void close() { process_.reset(); }

 private:
  BrowserCommand browser_;
  std::string profile_;
  BrowserWindowSize size_;
  std::string window_class_;
  std::unique_ptr<BrowserProcess> process_;
  std::optional<Clock::time_point> ended_at_;
};

}  // namespace

Result<int> run_browser_shell(const ShellConfig& config, ShellHooks hooks,
                              const BrowserShellOptions& options) {
  auto browser = find_browser(options.browser);
  if (!browser) return browser.take_error();
  auto profile = browser_profile_dir(config.app_id);
  if (!profile) return profile.take_error();

  const auto queue = std::make_shared<TaskQueue>();
  bool activate = false;
  auto instance =
      claim_single_instance(config.app_id, [weak = std::weak_ptr<TaskQueue>(queue), &activate] {
        if (const auto q = weak.lock()) q->post([&activate] { activate = true; });
      });
  if (instance && !instance->claim) return 0;  // the first one comes forward instead

  const std::function<void()> on_closed = hooks.closed;
  auto shell = std::make_unique<BrowserShell>(std::move(hooks), queue);
  LoopbackSite site{config.files, config.page, loopback_bridge_script(), config.icon_png};
  auto server = LoopbackServer::start(site, *shell, loopback_ports());
  if (!server) return make_error("cannot serve the window on 127.0.0.1: " + server.error());
  shell->attach(**server, EventSink(std::make_shared<BridgeEventListener>(queue, shell.get())));

  Launcher launcher(*browser, *profile, {config.window.width, config.window.height}, config.app_id);
  if (Status opened = launcher.open(**server); !opened) {
    return make_error("cannot start the browser " + browser->program + ": " + opened.error());
  }
  watch_termination_requests();

  std::optional<std::string> failure;
  for (;;) {
    queue->run_for(kPoll);
    const auto now = Clock::now();
    if (termination_requested()) break;
    const bool browser_running = launcher.running();
    if (activate) {
      activate = false;
      if (browser_running) {
        launcher.bring_forward();
      } else if (!shell->has_pages()) {
        (void)launcher.open(**server);
        continue;
      }
    }
    if (shell->has_pages()) continue;
    if (shell->ever_connected()) {
      if (now - shell->last_live() >= (browser_running ? kPageGrace : kClosedGrace)) break;
    } else if (!browser_running && now - *launcher.ended_at() >= kFirstPageWait) {
      failure = "the browser ended before the control screen opened";
      break;
    }
  }

  // The run stops first, while its events can still reach a page; then
  // nothing more is sent, the channels close and the browser ends.
  if (on_closed) on_closed();
  // A console's close or the end of the session waited for the goodbye.
  termination_handled();
  queue->close();
  server->reset();
  launcher.close();
  return failure ? Result<int>(make_error(*failure)) : Result<int>(0);
}

}  // namespace quorvel

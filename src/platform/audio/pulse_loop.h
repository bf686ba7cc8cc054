// Plumbing shared by the PulseAudio backend: one connection to the sound
// server (a threaded main loop with its context), the main-loop lock as a
// scoped guard, waiting for asynchronous operations, and the error texts.
//
// Threading model: every pa_* call on a connection's context or its streams
// happens either on the main-loop thread (inside callbacks, where the lock is
// already held) or on another thread while it holds the lock (MainLoopLock).
// Callbacks never take the lock themselves.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace quorvel::pulse {

// kDeviceGoneText for "no such entity" (the sink is not there any more),
// otherwise "A backend-specific error has occurred: " + the server's message.
std::string error_text(int pa_error);
// Always the backend-specific form.
std::string backend_error_text(int pa_error);
std::string backend_error_text(const std::string& description);

// Holds the main-loop lock for its scope. The lock is recursive; it must
// never be taken inside a callback of that loop (they run with it held).
class MainLoopLock {
 public:
  explicit MainLoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~MainLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainLoopLock(const MainLoopLock&) = delete;
  MainLoopLock& operator=(const MainLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A context connected to the server libpulse picks by default (PULSE_SERVER,
// client.conf, the per-user socket), served by its own main-loop thread.
class Connection {
 public:
  // Starts the thread, connects and returns once the context is ready, or
  // the backend-specific text of why it is not.
  static Result<std::unique_ptr<Connection>> open(const char* client_name);

  // Stops the main-loop thread (no callback of this connection runs after
  // it returns) and releases the context. Must not be called on the
  // main-loop thread nor with the lock held. Streams of this context must
  // have been disconnected and released before.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // The following need the lock.

  // Whether the context is still connected and usable.
  bool ready() const;
  // The context's last error code (PA_ERR_*).
  int last_error() const;
  // Waits until the operation has finished or was cancelled (the context
  // failed), then releases it. Its completion callback must call wake().
  // Returns false for a null operation or a cancelled one; the reason is
  // then last_error().
  bool wait(pa_operation* op);
  // Blocks until a callback calls wake() (or the context changes state).
  void wait_for_wake() { pa_threaded_mainloop_wait(loop_); }
  // Wakes every waiter; for callbacks on the main-loop thread.
  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  static void on_context_state(pa_context* context, void* userdata);
  static void on_operation_state(pa_operation* op, void* userdata);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool loop_running_ = false;
};

}  // namespace quorvel::pulse

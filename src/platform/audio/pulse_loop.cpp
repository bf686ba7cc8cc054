#include "platform/audio/pulse_loop.h"

#include <pulse/error.h>

#include "platform/audio/audio_host.h"

namespace quorvel::pulse {

std::string backend_error_text(const std::string& description) {
  return std::string(kBackendErrorPrefix) + description;
}

std::string backend_error_text(int pa_error) {
  const char* message = pa_strerror(pa_error);
  return backend_error_text(message != nullptr ? std::string(message)
                                               : "error " + std::to_string(pa_error));
}

std::string error_text(int pa_error) {
  if (pa_error == PA_ERR_NOENTITY) return std::string(kDeviceGoneText);
  return backend_error_text(pa_error);
}

namespace {

// "Connection refused" alone does not tell a user that the sound server is
// what is missing; these are the ways a connect ends when none answers.
std::string connect_error_text(int pa_error) {
  const bool unreachable = pa_error == PA_ERR_CONNECTIONREFUSED ||
                           pa_error == PA_ERR_INVALIDSERVER || pa_error == PA_ERR_TIMEOUT ||
                           pa_error == PA_ERR_CONNECTIONTERMINATED;
  if (!unreachable) return backend_error_text(pa_error);
  const char* message = pa_strerror(pa_error);
  return backend_error_text(std::string(kNoServerText) + " (" +
                            (message != nullptr ? message : "error " + std::to_string(pa_error)) +
                            ")");
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const char* client_name) {
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) {
    return make_error(backend_error_text("cannot create the main loop"));
  }
  pa_threaded_mainloop_set_name(connection->loop_, "quorvel-pulse");
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name);
  if (connection->context_ == nullptr) {
    return make_error(backend_error_text("cannot create the context"));
  }
  pa_context_set_state_callback(connection->context_, &Connection::on_context_state,
                                connection.get());
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return make_error(backend_error_text("cannot start the main loop thread"));
  }
  connection->loop_running_ = true;

  int failure = 0;
  {
    MainLoopLock lock(connection->loop_);
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      failure = connection->last_error();
    } else {
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(connection->context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
          failure = connection->last_error();
          break;
        }
        connection->wait_for_wake();
      }
    }
  }
  // The lock is released before a failed connection is torn down: stopping
  // the loop joins its thread, which needs the lock to finish.
  if (failure != 0) return make_error(connect_error_text(failure));
  return connection;
}

Connection::~Connection() {
  if (loop_running_) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    // The loop thread is gone, so nothing else touches the context now.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool Connection::ready() const {
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int Connection::last_error() const {
  const int error = pa_context_errno(context_);
  // A failure must never read as success, even if the context has no code.
  return error != PA_OK ? error : PA_ERR_UNKNOWN;
}

bool Connection::wait(pa_operation* op) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(op, &Connection::on_operation_state, this);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait_for_wake();
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return done;
}

void Connection::on_context_state(pa_context* /*context*/, void* userdata) {
  static_cast<Connection*>(userdata)->wake();
}

void Connection::on_operation_state(pa_operation* /*op*/, void* userdata) {
  static_cast<Connection*>(userdata)->wake();
}

}  // namespace quorvel::pulse

/*
 * Turns libpulse's asynchronous module and server requests into blocking calls. Each call puts a
 * small reply struct on its stack, takes the main-loop lock, starts the request and sleeps in
 * Connection::wait() until a callback has filled the struct and woken it. The structs start out in
 * a state that reads as failure, so a request that brings no answer is not taken for a success.
 * The connection's last error is read while the lock is still held.
 */
#include "platform/cable/pulse_modules.h"

#include <pulse/error.h>
#include <pulse/introspect.h>

#include <optional>

namespace quorvel::pulse {
namespace {

// The callbacks below run on the main-loop thread with the lock held while
// the asking thread sleeps in Connection::wait(); they must not throw.

struct ServerQuery {
  Connection* connection;
  std::optional<std::string> name;
  bool failed = false;
};

void on_server(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  try {
    if (info == nullptr) {
      query->failed = true;
    } else {
      // A server that gives no name yields an empty string, which still counts as an answer; only
      // an unset name means that none came.
      query->name = info->server_name != nullptr ? info->server_name : "";
    }
  } catch (...) {
    // An exception, such as a failed allocation, must not pass through libpulse's C frames, so it
    // becomes a flag that the asking thread checks.
    query->failed = true;
  }
  query->connection->wake();
}

struct ModuleListQuery {
  Connection* connection;
  std::vector<ModuleInfo> modules;
  bool failed = false;
};

void on_module(pa_context* /*context*/, const pa_module_info* info, int eol, void* userdata) {
  auto* query = static_cast<ModuleListQuery*>(userdata);
  try {
    if (eol < 0) {
      // libpulse calls this once per module with eol 0, then once more with a positive eol at the
      // end of the list or a negative one on error.
      query->failed = true;
    } else if (eol == 0 && info != nullptr && info->name != nullptr) {
      query->modules.push_back(
          ModuleInfo{info->index, info->name, info->argument != nullptr ? info->argument : ""});
    }
  } catch (...) {
    query->failed = true;
  }
  // Waking waits for that last call, so the asking thread does not take a partial list for the
  // whole.
  if (eol != 0) query->connection->wake();
}

struct IndexReply {
  Connection* connection;
  // libpulse also passes this value when the server refuses the module, so a refusal and a missing
  // answer take the same error path in load_module().
  std::uint32_t index = PA_INVALID_INDEX;
};

void on_index(pa_context* /*context*/, std::uint32_t index, void* userdata) {
  auto* reply = static_cast<IndexReply*>(userdata);
  reply->index = index;
  reply->connection->wake();
}

struct SuccessReply {
  Connection* connection;
  bool success = false;
};

void on_success(pa_context* /*context*/, int success, void* userdata) {
  auto* reply = static_cast<SuccessReply*>(userdata);
  reply->success = success != 0;
  reply->connection->wake();
}

}  // namespace

Result<std::string> server_name(Connection& connection) {
  ServerQuery query{&connection, std::nullopt, false};
  // Declared after the query, the lock is released before the query goes away.
  MainLoopLock lock(connection.loop());
  const bool done =
      connection.wait(pa_context_get_server_info(connection.context(), &on_server, &query));
  if (!done || query.failed || !query.name) {
    return make_error(backend_error_text(connection.last_error()));
  }
  return std::move(*query.name);
}

Result<std::vector<ModuleInfo>> list_modules(Connection& connection) {
  ModuleListQuery query{&connection, {}, false};
  MainLoopLock lock(connection.loop());
  const bool done =
      connection.wait(pa_context_get_module_info_list(connection.context(), &on_module, &query));
  if (!done || query.failed) return make_error(backend_error_text(connection.last_error()));
  // The explicit move is needed because a member of a local variable is not moved from on return
  // by itself; without it the list would be copied.
  return std::move(query.modules);
}

Result<std::uint32_t> load_module(Connection& connection, const std::string& name,
                                  const std::string& argument) {
  IndexReply reply{&connection};
  MainLoopLock lock(connection.loop());
  const bool done = connection.wait(pa_context_load_module(connection.context(), name.c_str(),
                                                           argument.c_str(), &on_index, &reply));
  if (!done || reply.index == PA_INVALID_INDEX) {
    return make_error(backend_error_text(connection.last_error()));
  }
  return reply.index;
}

Status unload_module(Connection& connection, std::uint32_t index) {
  SuccessReply reply{&connection};
  MainLoopLock lock(connection.loop());
  const bool done =
      connection.wait(pa_context_unload_module(connection.context(), index, &on_success, &reply));
  if (done && reply.success) return {};
  const int error = connection.last_error();
  // The module may have gone between listing and unloading; the wanted state is reached, so this
  // is success.
  if (error == PA_ERR_NOENTITY) return {};
  return make_error(backend_error_text(error));
}

}  // namespace quorvel::pulse

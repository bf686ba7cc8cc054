// The bridge as every web engine has it: the page side, where only the
// expression that posts a message to native code differs, and the answer
// to a call.
#include <string>

#include "platform/webview/webview.h"

namespace quorvel {

std::string bridge_script(std::string_view post) {
  // Replies arrive as {ok: value} or {error: text}, so that the page sees
  // the error text itself, a string, whatever the engine does with errors.
  // The API object is frozen and not writable: the page's own scripts cannot
  // replace it by accident.
  return R"JS((() => {
  if (window.quorvel) return;
  const post = (message) => )JS" +
         std::string(post) + R"JS(;
  const listeners = new Map();
  const validName = /^[A-Za-z0-9\-\/:_]+$/;
  const invoke = (name, args) =>
    new Promise((resolve, reject) => {
      let sent;
      try {
        sent = post({ name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String((e && e.message) || e));
        return;
      }
      Promise.resolve(sent).then(
        (reply) => {
          if (reply && Object.prototype.hasOwnProperty.call(reply, "error")) reject(reply.error);
          else resolve(reply ? reply.ok : null);
        },
        (e) => reject(String((e && e.message) || e)),
      );
    });
  const listen = (name, handler) => {
    name = String(name);
    if (!validName.test(name)) return Promise.reject("invalid event name `" + name + "`");
    if (typeof handler !== "function") return Promise.reject("the handler must be a function");
    const entry = { handler };
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  };
  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.handler({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "quorvel", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__quorvelEmit", { value: emit });
})();
)JS";
}

namespace {

nlohmann::json answer_json(const Result<nlohmann::json>& outcome) {
  if (!outcome.ok()) return {{"error", outcome.error()}};
  return {{"ok", outcome.value()}};
}

}  // namespace

bool defer_page_call(const DeferredCommandCallback& deferred, const nlohmann::json& call,
                     std::function<void(nlohmann::json answer)> send) {
  try {
    if (!deferred || !call.is_object() || !call.contains("name") || !call["name"].is_string()) {
      return false;
    }
    const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json(nullptr);
    return deferred(call["name"].get<std::string>(), args,
                    [send = std::move(send)](Result<nlohmann::json> outcome) {
                      try {
                        send(answer_json(outcome));
                      } catch (...) {
                        // The page never hears of it; its call stays pending.
                      }
                    });
  } catch (...) {
    return false;
  }
}

nlohmann::json answer_page_call(const CommandCallback& commands, const nlohmann::json& call,
                                const EventSink& app) {
  try {
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
      return {{"error", "a call needs a command name"}};
    }
    const std::string name = call["name"].get<std::string>();
    const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json(nullptr);
    auto outcome = commands(name, args, app);
    if (!outcome) return {{"error", "command `" + name + "` not found"}};
    if (!outcome->ok()) return {{"error", outcome->error()}};
    return {{"ok", std::move(outcome->value())}};
  } catch (const std::exception& fault) {
    return {{"error", fault.what()}};
  } catch (...) {
    return {{"error", "unexpected failure"}};
  }
}

std::string event_script(std::string_view name, const nlohmann::json& payload) {
  // JSON text is valid script; invalid UTF-8 in a text becomes U+FFFD.
  const auto dump = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "window.__quorvelEmit && window.__quorvelEmit(" + dump(nlohmann::json(name)) + "," +
         dump(payload) + ");";
}

}  // namespace quorvel

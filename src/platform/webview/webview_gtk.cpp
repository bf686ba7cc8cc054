// The window shell on GTK 3 and WebKitGTK 4.1.
//
// Threads: everything here runs on the main thread except
// PageEventListener::deliver, which only formats the event and queues it
// with g_idle_add_full; the queued call finds the window through a weak
// pointer, so an event that arrives after the window has gone is dropped.
// Default priority, not high-idle: the worker sends levels 20 times a second
// and must not starve redraws, and g_main_context_invoke from a worker could
// run the call on that worker.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/webview/navigation.h"
#include "platform/webview/webview.h"

namespace quorvel {
namespace {

// Gives back one reference, so a GObjectPtr must be handed a reference of its own, as the
// constructors wrapped below return. Borrowed objects such as the window, the view or the loader's
// pixbuf stay raw pointers.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The signal name in make_context spells this channel out again after "::"; change both together,
// or on_call is no longer reached.
constexpr char kMessageChannel[] = "quorvel";
constexpr char kPageHost[] = "app";

// The shell's state on the main thread. Its GTK widgets belong to GTK; the
// context and the content manager are ours.
struct Shell {
  ShellConfig config;
  ShellHooks hooks;
  // Reaches the page through a PageEventListener that holds the shell weakly. A strong pointer
  // there would form a cycle, and the shell would never be freed.
  EventSink events;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkApplication* application = nullptr;
  // Null before the first activation and again after the window is destroyed; on_activate reads it
  // to choose between opening a window and raising the existing one.
  GtkWidget* window = nullptr;
  // Borrowed from the window that contains it, and cleared together with `window`.
  WebKitWebView* view = nullptr;
};

// One event on its way to the main thread. The script is complete before it is queued, so the main
// thread only has to evaluate it.
struct PendingEvent {
  std::weak_ptr<Shell> shell;
  std::string script;
};

// Locking keeps the shell alive during the call. The separate test of `view` covers the time when
// the window is destroyed but run_webview_shell still holds the shell.
gboolean deliver_pending(gpointer data) {
  const auto* pending = static_cast<PendingEvent*>(data);
  if (const auto shell = pending->shell.lock(); shell && shell->view) {
    // No callback is passed, so the script's result and any error it raises are discarded.
    webkit_web_view_evaluate_javascript(shell->view, pending->script.c_str(),
                                        static_cast<gssize>(pending->script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // Makes the source run once; GLib then calls free_pending on the data.
  return G_SOURCE_REMOVE;
}

void free_pending(gpointer data) {
  delete static_cast<PendingEvent*>(data);  // NOLINT: owned by the idle source
}

class PageEventListener : public EventListener {
 public:
  explicit PageEventListener(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}

  // True means only that the event was queued, not that the page received it. The window can still
  // close between this check and the idle call, which is why deliver_pending checks again.
  bool deliver(std::string_view name, const nlohmann::json& payload) override {
    if (shell_.expired()) return false;
    try {
      auto pending =
          std::make_unique<PendingEvent>(PendingEvent{shell_, event_script(name, payload)});
      // From here the idle source owns the event, and free_pending deletes it whether or not the
      // script was run.
      g_idle_add_full(G_PRIORITY_DEFAULT, deliver_pending, pending.release(), free_pending);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::weak_ptr<Shell> shell_;
};

// For a page "index.html" this gives the scheme followed by "://app/index.html". The slash is
// added here, so config.page should not begin with one.
std::string page_uri(const ShellConfig& config) {
  return std::string(kScreenScheme) + "://" + kPageHost + "/" + config.page;
}

// --- serving the embedded files ---------------------------------------------

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_embedded_file(shell->config.files, path ? path : "");
  if (!file) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path));
    // Each request has to be finished, with an error or a response; otherwise its load would stay
    // pending.
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The bytes live as long as the program: the stream need not copy or free them.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->bytes.size())));
  // The type follows the path of the file that was found, not the path that was requested.
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(mime_type_for(file->path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- calls from the page ----------------------------------------------------

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
  const auto* shell = static_cast<Shell*>(data);
  // A value with no JSON form, such as undefined, yields a null pointer here and is handled as
  // JSON null.
  GString_ json(jsc_value_to_json(message, 0));
  // With exceptions off, malformed text gives a discarded value instead of an exception that would
  // unwind through WebKit's C frames.
  const nlohmann::json call =
      nlohmann::json::parse(json ? json.get() : "null", nullptr, /*allow_exceptions=*/false);
  // The answer is computed before this handler returns, on the main thread, so a slow command
  // holds up drawing and queued events.
  const nlohmann::json answer = answer_page_call(shell->hooks.commands, call, shell->events);
  // Invalid UTF-8 in an answer is replaced with U+FFFD; the default handler would throw from dump.
  const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(jsc_value_get_context(message), text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  // TRUE tells WebKit that the reply has been taken care of.
  return TRUE;
}

// --- navigation ----------------------------------------------------------------

Status open_with_default_app(const std::string& uri) {
  // GLib allocates the error only on failure; the GErrorPtr below then owns it, and the message is
  // copied into the Status before it is freed.
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    GErrorPtr error(raw);
    return make_error(error ? error->message : "cannot open " + uri);
  }
  return {};
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // This must come before the cast below: a response decision is a different class and carries no
  // navigation action. FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Ctrl or Shift with a link click asks for a new window even when WebKit reports an ordinary
  // navigation. A Ctrl+click therefore sets new_window, while a plain click or one with Alt alone
  // does not.
  const bool modified_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || modified_click;
  switch (judge_navigation(uri ? uri : "", new_window, kScreenScheme)) {
    case NavigationVerdict::kLoad:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::kOpenOutside: {
      // run_webview_shell fills in a default for open_link, so it can be called without a check. A
      // failure is only logged; the page stays where it is either way.
      const Status opened = shell->hooks.open_link(uri);
      if (!opened) std::fprintf(stderr, "cannot open %s: %s\n", uri, opened.error().c_str());
      break;
    }
    case NavigationVerdict::kRefuse:
      break;
  }
  // Links opened outside and refused ones both end here. TRUE keeps the default handler from
  // deciding again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A crashed web process leaves a blank window; load the screen again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data) {
  const auto* shell = static_cast<Shell*>(data);
  // The view outlives its web process, and a load starts a new one. It begins at the configured
  // page, not at the place the user had reached.
  webkit_web_view_load_uri(view, page_uri(shell->config).c_str());
}

// The page or a WebDriver session closed the view: close its window, which
// ends the program as the user's close does.
void on_view_close(WebKitWebView*, gpointer data) {
  const auto* shell = static_cast<Shell*>(data);
  // Destroying the window runs on_window_destroyed, which clears both pointers, so a later close
  // signal does nothing.
  if (shell->window) gtk_widget_destroy(shell->window);
}

// --- automation ------------------------------------------------------------------

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  const auto* shell = static_cast<Shell*>(data);
  // The session drives the view that open_window made instead of getting a new one; that view was
  // created with is-controlled-by-automation set, which WebKit requires here.
  return shell->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config.name.c_str());
  // The zeros stand for whatever sscanf cannot read: "1.2" gives 1.2.0, and "2.5.1-beta" gives
  // 2.5.1.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// --- the window ------------------------------------------------------------------

void set_icon(GtkWindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  // Write and close are separate statements because the loader must be closed before its last
  // reference goes, even when the write failed.
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (written && closed) {
    // The pixbuf belongs to the loader; the window takes its own reference before the loader is
    // released.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()))
      gtk_window_set_icon(window, icon);
  }
}

// Runs for every way the window can go. Clearing the pointers is what lets deliver_pending,
// on_view_close and on_activate notice that the widgets are gone.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->window = nullptr;
  shell->view = nullptr;
}

// Needs make_context to have run, since the view takes the context and the content manager at
// construction and cannot change them later.
void open_window(Shell& shell) {
  const WindowSettings& config = shell.config.window;
  shell.window = gtk_application_window_new(shell.application);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_widget_set_name(shell.window, config.label.c_str());
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  // GDK_HINT_MIN_SIZE makes GTK read just the two minimum fields; the rest of the struct is
  // ignored.
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window, shell.config.icon_png);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
      "javascript-can-open-windows-automatically", FALSE, nullptr);
  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context.get(), "user-content-manager",
                   shell.content.get(), "settings", settings, "is-controlled-by-automation",
                   shell.config.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);
  // The handlers are connected before the load below, so the first navigation already passes
  // through on_decide_policy.
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  webkit_web_view_load_uri(shell.view, page_uri(shell.config).c_str());
  gtk_widget_show_all(shell.window);
}

// With a unique application, a second launch raises this signal in the first process, where the
// window already exists.
void on_activate(GtkApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) {
    gtk_window_present(GTK_WINDOW(shell->window));  // a second launch
    return;
  }
  open_window(*shell);
}

// The web context: the page's scheme, the persistent data folder, the bridge.
void make_context(Shell& shell) {
  GString_ data_dir(g_build_filename(g_get_user_data_dir(), shell.config.app_id.c_str(), nullptr));
  GString_ cache_dir(
      g_build_filename(g_get_user_cache_dir(), shell.config.app_id.c_str(), nullptr));
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  shell.context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitWebContext* context = shell.context.get();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kScreenScheme);
  // The handlers get a bare pointer to the shell, so it must stay at this address while the
  // context can call them; run_webview_shell keeps it alive past the main loop.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_file, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure makes WebKit treat the page like one served over HTTPS; CORS-enabled lets requests to
  // the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (shell.config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  shell.content.reset(webkit_user_content_manager_new());
  // The bridge gets the expression window.webkit.messageHandlers.quorvel.postMessage(message) as
  // its way to send. Injected at document start, it is in place before the page's own scripts run,
  // and subframes do not get it.
  const std::string bridge = bridge_script(std::string("window.webkit.messageHandlers.") +
                                           kMessageChannel + ".postMessage(message)");
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(shell.content.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.content.get(),
                                                                         kMessageChannel, nullptr);
  g_signal_connect(shell.content.get(), "script-message-with-reply-received::quorvel",
                   G_CALLBACK(on_call), &shell);
}

// Uniqueness needs the session bus; without one, run on our own rather than
// fail to register.
bool session_bus_reachable() {
  GError* raw = nullptr;
  // The connection serves only as a probe and is released on return.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  return bus != nullptr;
}

}  // namespace

// Blocks until the application ends and returns its exit status; an error comes back only when
// there is no display.
Result<int> run_webview_shell(const ShellConfig& config, ShellHooks hooks) {
  // Unlike gtk_init, which would end the process, this reports a missing display to the caller.
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error(std::string(kNoDisplayText));
  }
  auto shell = std::make_shared<Shell>();
  shell->config = config;
  shell->hooks = std::move(hooks);
  if (!shell->hooks.open_link) shell->hooks.open_link = open_with_default_app;
  shell->events = EventSink(std::make_shared<PageEventListener>(shell));
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.name.c_str());

  // Under WebDriver every session is a program of its own; a second one must
  // not hand itself over to the first.
  const bool unique = !config.automation && session_bus_reachable();
  GObjectPtr<GtkApplication> application(gtk_application_new(
      config.app_id.c_str(), unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE));
  // A borrowed pointer: `application` is declared after `shell` and so is released first, but
  // open_window uses it only while the main loop runs.
  shell->application = application.get();
  make_context(*shell);
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), shell.get());

  // No arguments are passed on, so GApplication does not parse the command line.
  const int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  // Runs after the main loop has ended, while the shell and its hooks still exist.
  if (shell->hooks.closed) shell->hooks.closed();
  // Queued events still find the shell through their weak pointers; from
  // here on they find nothing.
  shell->view = nullptr;
  return status;
}

}  // namespace quorvel

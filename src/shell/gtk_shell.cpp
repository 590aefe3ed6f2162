/*
 * Shows the application's page in a GTK window with one WebKit view and connects the two sides.
 * shell_main gives program_entry a factory that builds the GtkShell; run() then enters the GTK
 * loop, and the application's setup runs inside it. Calls from the page arrive as script messages
 * and events go back through deliver(), both tied to one token. GTK and WebKit belong to the main
 * thread, so work from other threads goes through post_to_main. An exit sets exiting_ before it
 * quits the loop, and a wanted restart follows in after_exit().
 */
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

#include "app/window_state.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_parts.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

// Handed to posix_spawn, so a restarted application gets the environment of this one.
extern char** environ;

namespace cvw::shell {
namespace {

constexpr const char* kScheme = "cvw";
// serve() cuts exactly this prefix off a request to get the asset's path, and is_own_uri compares
// against it.
constexpr const char* kOrigin = "cvw://localhost";
// The page's dark surface, shown before the page paints.
constexpr const char* kDarkSurface = "#181a1d";

// --- owners of GLib handles ---

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A signal handler; void (*)(void) is GLib's generic callback type.
template <class Fn>
GCallback as_callback(Fn* fn) {
  // The cast drops the signature. GLib still calls the handler with the arguments of the signal it
  // is connected to, so the two must match, and the compiler cannot check that.
  return reinterpret_cast<GCallback>(fn);
}

// Runs fn later on the main thread, whatever thread calls.
void post_to_main(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function is boxed on the heap. The destroy callback
  // frees it after its single run, or when the source goes without having run; what fn captured
  // lives until then.
  auto boxed = std::make_unique<std::function<void()>>(std::move(fn));
  // Default priority comes before GTK's redraws, and tasks of the same priority run in the order
  // they were posted, so events from one thread keep their order. A call on the main thread is put
  // off to a later turn of the loop too.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer p) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)); });
}

// Only text is lowered, so prefix must be given in lower case: "HTTPS:" matches "https:", but the
// prefix "HTTPS:" would match nothing.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The character after the origin has to end the host name. The origin followed by "x" is another
// host and is refused, although it starts with the same text. Equality is tested first, so the
// index below lies inside the string.
bool is_own_uri(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && (uri[std::strlen(kOrigin)] == '/' ||
                                                        uri[std::strlen(kOrigin)] == '?' ||
                                                        uri[std::strlen(kOrigin)] == '#'));
}

// "CmdOrCtrl+T" -> Ctrl+T.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  // Takes modifiers off the front until one character is left. "CmdOrCtrl+Shift+T" gives control,
  // shift and the key t; "F5" fails, because two characters remain. After a failure mods may hold
  // the modifiers read so far.
  std::string rest = text;
  mods = static_cast<GdkModifierType>(0);
  for (;;) {
    const auto plus = rest.find('+');
    // A '+' at the very end is the key itself and not a separator: "Ctrl++" gives control and the
    // key '+'.
    if (plus == std::string::npos || plus + 1 >= rest.size()) break;
    const std::string part = rest.substr(0, plus);
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control") mods = static_cast<GdkModifierType>(mods | GDK_CONTROL_MASK);
    else if (part == "Shift") mods = static_cast<GdkModifierType>(mods | GDK_SHIFT_MASK);
    else if (part == "Alt") mods = static_cast<GdkModifierType>(mods | GDK_MOD1_MASK);
    else return false;
    rest = rest.substr(plus + 1);
  }
  if (rest.size() != 1) return false;
  // Lowered because Shift is carried in mods and not by the letter's case.
  key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(rest[0])));
  return key != 0;
}

// Holds context and app by reference, so both must outlive it. Methods that may be called from a
// worker either read values that are fixed or atomic, or post their work to the main thread.
class GtkShell final : public app::DesktopShell {
 public:
  // The token is the first 32 hex digits of a hash over 32 random bytes, so each shell has a new
  // one. It is fixed before build() puts it into the injected script.
  GtkShell(const app::AppContext& context, app::App& app, ShellOptions options)
      : context_(context), app_(app), options_(options), token_(util::sha256_hex(util::random_bytes(32)).substr(0, 32)) {}

  ~GtkShell() override = default;

  Status build();
  int run() override;
  void raise_window() override;
  void after_exit() override;

  // --- Shell ---
  bool has_window(std::string_view label) override { return label == context_.window.label && !exiting_; }
  std::optional<std::string> window_title(std::string_view label) override {
    // The title never changes after creation, so any thread may read it.
    if (!has_window(label)) return std::nullopt;
    return context_.window.title;
  }
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  Status emit_all(std::string_view event, std::string payload_json) override;
  void request_exit(int code) override;
  void request_restart() override;
  Status open_url(const std::string& url) override;
  Result<std::optional<app::DialogChoice>> show_file_dialog(const app::FileDialog& dialog) override;
  Status install_menu(const app::Menu& menu) override;

 private:
  // --- window ---
  void apply_window_state();
  void record_window_geometry();
  void save_window_state();
  bool positions_apply() const;
  void exit_now(int code);
  void start_replacement();
  void run_setup();

  // --- file dialogs ---
  struct PendingDialog {
    // The thread in show_file_dialog waits on this promise. It has to be set exactly once, since a
    // second set_value throws; answered keeps count of that.
    std::promise<std::optional<app::DialogChoice>> outcome;
    bool answered = false;                   // under dialogs_mutex_
    GtkFileChooserNative* chooser = nullptr;  // main thread: shown, not yet answered
    // Kept so that close_file_dialogs can disconnect the handler before it destroys the dialog.
    gulong response_handler = 0;
  };
  // The first answer counts; later ones are dropped.
  void answer_dialog(PendingDialog& pending, std::optional<app::DialogChoice> choice);
  // When the end begins: every dialog still open goes and is answered as cancelled, so the
  // workers that wait for them end too. Main thread.
  void close_file_dialogs();

  // --- page ---
  void deliver(std::string kind, std::string name, std::string payload_json);
  void on_command_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_test_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  // --- drag and drop ---
  bool is_file_drag(GdkDragContext* context) const;
  gboolean on_drag_motion(GdkDragContext* context, gint x, gint y, guint time);
  void on_drag_leave(GdkDragContext* context);
  gboolean on_drag_drop(GdkDragContext* context, gint x, gint y, guint time);
  void on_drag_data(GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint time);
  void deliver_drop(const std::vector<std::string>& paths, int x, int y);
  void notify_drag(const char* type, const std::vector<std::string>* paths, std::optional<std::pair<int, int>> at);

  const app::AppContext& context_;
  app::App& app_;
  ShellOptions options_;
  std::string token_;
  std::filesystem::path data_dir_;
  // Stays empty if the link to the running executable cannot be read; a restart then starts
  // nothing.
  std::string executable_;

  GtkWidget* window_ = nullptr;  // owned by GTK once shown
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GPtr<WebKitWebContext> web_context_;
  // The window owns the group, so this pointer is good only as long as the window is.
  GtkAccelGroup* accels_ = nullptr;
  // Pairs of id and widget through which the test hook finds a menu item. The widgets belong to
  // the menu.
  std::vector<std::pair<std::string, GtkWidget*>> own_items_;

  // Window state: the size and place of the window when neither maximized nor full screen.
  app::WindowStates stored_states_;
  int normal_width_ = 0, normal_height_ = 0;
  // Empty while no place is known, as under Wayland; the coordinates stored earlier are then saved
  // again unchanged.
  std::optional<std::pair<int, int>> normal_position_;
  bool maximized_ = false, fullscreen_ = false;

  // A drag of files from outside the window.
  struct Drag {
    // A file drag is over the view and its data has been asked for.
    bool active = false;
    // The page has been told "enter"; until then it gets neither "over" nor "leave".
    bool entered = false;
    // The files have been let go, so the next data to arrive belongs to the drop.
    bool dropping = false;
    std::pair<int, int> at{0, 0};
  } drag_;
  // Goes up with each motion and each leave of a file drag. A posted leave compares it with the
  // number it saw and so knows whether the drag has come back.
  unsigned leave_generation_ = 0;

  // Guards dialogs_ and the answered flags. exit_now sets exiting_ under it as well, which ties
  // the start of the end to the list of open dialogs.
  std::mutex dialogs_mutex_;
  std::vector<std::shared_ptr<PendingDialog>> dialogs_;
  GtkWidget* startup_dialog_ = nullptr;  // while the start-up failure shows

  bool set_up_ = false;
  // Atomic because other threads read it without a lock, for example in emit_to, while the main
  // thread writes it.
  std::atomic<bool> exiting_{false};
  bool restart_on_exit_ = false;
  int exit_code_ = 0;
};

// --- building the window ---

Status GtkShell::build() {
  auto dir = app::resolve_data_dir(context_.identifier);
  if (!dir) return fail(dir.error());
  data_dir_ = *dir;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the length it returns.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0) executable_.assign(buf, static_cast<std::size_t>(n));

  // Storage of the page (drafts, history, preferences) lives beside the other files.
  std::error_code ec;
  std::filesystem::create_directories(data_dir_, ec);
  const std::string web_data = (data_dir_ / "webview").string();
  const std::string web_cache = (data_dir_ / "webview-cache").string();
  GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
  // The context keeps a reference to the manager, so the local owner may let go at the end of
  // build().
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* ctx = web_context_.get();
  // The assets come out of this process's own memory, so a larger cache of WebKit's would gain
  // little.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // WebKit has no rules for a scheme it does not know. Secure keeps its resources from counting as
  // mixed content; CORS-enabled lets cross-origin requests to it follow the CORS protocol.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(
      ctx, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
      nullptr);

  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // json_string quotes and escapes the version, because bridge_script wants a literal that can
  // stand in script text as it is.
  const std::string bridge = bridge_script(token_, util::json_string(context_.version));
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive while nobody listens. The
  // part after "::" has to equal kBridgeHandler. TRUE tells WebKit that the reply is taken care of
  // here, even if it is sent later.
  g_signal_connect(content.get(), "script-message-with-reply-received::cvw",
                   as_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->on_command_message(value, reply);
                     return TRUE;
                   }),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeHandler,
                                                                               nullptr)) {
    return fail("the page bridge could not be registered");
  }
  // A second channel with a name of its own. Without test_hooks neither the script nor its handler
  // exists in the page.
  if (options_.test_hooks) {
    const std::string hooks = test_hooks_script();
    WebKitUserScript* test = webkit_user_script_new(hooks.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), test);
    webkit_user_script_unref(test);
    g_signal_connect(content.get(), "script-message-with-reply-received::cvwTest",
                     as_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->on_test_message(value, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kTestHandler, nullptr);
  }

  // Switches off what suits a browser but not an application's page: the inspector, windows opened
  // by scripts, swipes through the history, and file addresses that read other files.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.test_hooks);
  if (!context_.window.background_throttling) {
    // Timers of a hidden or minimized window keep running.
    if (auto kept = keep_hidden_page_running(settings); !kept) {
      // Only reported, because the window works without it; just the timers of a hidden page may
      // then run late.
      std::cerr << "A hidden window may be slowed down: " << kept.error() << "\n";
    }
  }

  // Automation needs both: the context has to allow it, and the view has to be marked as
  // controlled when it is created. The mark, the context and the content manager can be given only
  // at construction, which is why the view comes from g_object_new.
  if (options_.automation) webkit_web_context_set_automation_allowed(ctx, TRUE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                       content.get(), "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);
  limit_context_menu(view_);
  if (options_.automation) {
    g_signal_connect(ctx, "automation-started",
                     as_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, shell->context_.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // A driver that asks for a view gets the one in the window, so a test works
                       // on the real page with its bridge and menu.
                       g_signal_connect(session, "create-web-view",
                                        as_callback(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<GtkShell*>(s)->view_;
                                        }),
                                        shell);
                     }),
                     this);
  }

  g_signal_connect(view_, "decide-policy",
                   as_callback(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<GtkShell*>(self)->decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(view_, "create", as_callback(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // the page never opens windows of its own
                   }),
                   nullptr);
  g_signal_connect(view_, "permission-request",
                   as_callback(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     // Clipboard access is granted for the page's own copy and paste; any other
                     // request is turned down. TRUE says that the decision has been made, so
                     // WebKit's default handling does not follow.
                     if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
                     else webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated",
                   as_callback(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     std::cerr << "The page stopped unexpectedly; reloading it.\n";
                     // Only the page's process has ended; the view and the window are still there.
                     // The reload starts a new process, and the injected scripts run again with
                     // the same token.
                     webkit_web_view_reload(view);
                   }),
                   nullptr);

  // Files dragged in from outside reach the window hook as paths instead of the page.
  g_signal_connect(view_, "drag-motion",
                   as_callback(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer self) {
                     // TRUE ends the emission before WebKit's own handler, which would otherwise
                     // take the files for the page. A drag inside the page gives FALSE and goes on
                     // to WebKit.
                     return static_cast<GtkShell*>(self)->on_drag_motion(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view_, "drag-leave", as_callback(+[](GtkWidget*, GdkDragContext* c, guint, gpointer self) {
                     static_cast<GtkShell*>(self)->on_drag_leave(c);
                   }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   as_callback(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer self) {
                     return static_cast<GtkShell*>(self)->on_drag_drop(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   as_callback(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* d, guint,
                                  guint t, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     // This signal has no return value that could end it, so the emission is
                     // stopped by name, and only while a file drag is being handled here. Other
                     // data goes on to WebKit.
                     if (!shell->drag_.active) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     shell->on_drag_data(c, x, y, d, t);
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
  set_window_icons(GTK_WINDOW(window_));
  GdkGeometry limits{};
  limits.min_width = context_.window.min_width;
  limits.min_height = context_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  accels_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accels_);
  g_object_unref(accels_);  // the window holds it

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // Packed from the end, so the menu bar that install_menu later packs at the start sits above it.
  // The view takes all the space that is left.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

  g_signal_connect(window_, "delete-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     // Once the end has begun, nobody is asked again and the close goes through.
                     // Before that, a true answer from window_event becomes TRUE, which keeps the
                     // window open.
                     if (shell->exiting_) return FALSE;
                     app::WindowEvent event{app::WindowEvent::Kind::close_requested, {}};
                     return shell->app_.window_event(app::kMainWindow, event) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->record_window_geometry();
                     // FALSE lets GTK go on with its own handling of the event.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   as_callback(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     shell->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   this);

  // Before the first paint, so a dark desktop never sees a light frame; the page sees the choice
  // as prefers-color-scheme.
  std::shared_ptr<GWeakRef> weak_view(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  // The callback below lives as long as the process, which may be longer than the view, so it
  // holds a weak reference. GLib keeps the address of a GWeakRef, so it must not move; hence the
  // heap and a deleter that clears it first.
  g_weak_ref_init(weak_view.get(), view_);
  follow_desktop_color_scheme([weak_view](bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    // Gives a strong reference, or null once the view is gone. GPtr drops it again at the end of
    // the callback.
    GPtr<GObject> view(static_cast<GObject*>(g_weak_ref_get(weak_view.get())));
    if (!view) return;
    GdkRGBA background{1, 1, 1, 1};
    if (dark) gdk_rgba_parse(&background, kDarkSurface);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view.get()), &background);
  });

  // Comes before the window is shown, so it appears at its stored size and place at once and does
  // not jump there.
  apply_window_state();
  // A start that already failed (its data folder held by another instance, say) only shows why:
  // its page would share that instance's page storage.
  if (!app_.startup_fault) {
    const std::string start = std::string(kOrigin) + "/" + context_.window.page;
    webkit_web_view_load_uri(view_, start.c_str());
  }
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

bool GtkShell::positions_apply() const {
  // Wayland neither reports nor applies positions of ordinary windows.
  GdkDisplay* display = gdk_display_get_default();
  // The type is compared by name, which needs no header of the X11 backend.
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

void GtkShell::apply_window_state() {
  // The map is kept whole, entries of other windows included, because save_window_state writes all
  // of it back.
  stored_states_ = app::load_window_states(data_dir_);
  std::optional<app::WindowState> recorded;
  if (auto it = stored_states_.find(context_.window.label); it != stored_states_.end()) recorded = it->second;
  auto placement = app::placement_for(recorded, context_.window, positions_apply());
  gtk_window_set_default_size(GTK_WINDOW(window_), placement.width, placement.height);
  // Set here too, so a window that starts maximized and is not restored during the run still has a
  // normal size to save.
  normal_width_ = placement.width;
  normal_height_ = placement.height;
  if (placement.position) {
    // Only a place that is on some monitor: a screen may have gone since the last run.
    auto [x, y] = *placement.position;
    GdkDisplay* display = gdk_display_get_default();
    bool on_screen = false;
    // An overlap of one pixel is enough. On a monitor 1920 wide at 0, a window at x = 1919 still
    // counts if its height overlaps too; at x = 1920 it does not.
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      on_screen = on_screen || (x < area.x + area.width && x + placement.width > area.x &&
                                y < area.y + area.height && y + placement.height > area.y);
    }
    // Otherwise the window manager picks the place, and normal_position_ stays empty until a later
    // event reports one.
    if (on_screen) {
      gtk_window_move(GTK_WINDOW(window_), x, y);
      normal_position_ = placement.position;
    }
  }
  // Requested after the size has been set, so the window has a normal size to go back to when it
  // leaves this state.
  if (placement.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (placement.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
}

void GtkShell::record_window_geometry() {
  // The size of a maximized or full-screen window must not replace the normal one; without this
  // check, restoring after the next start would give a window as large as the screen.
  if (maximized_ || fullscreen_ || !window_) return;
  gtk_window_get_size(GTK_WINDOW(window_), &normal_width_, &normal_height_);
  if (positions_apply()) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    normal_position_ = std::pair{x, y};
  }
}

void GtkShell::save_window_state() {
  if (!window_) return;
  record_window_geometry();
  // Starts from the stored entry, so fields not set below keep their values. If there is none yet,
  // the map makes a default one.
  app::WindowState state = stored_states_[context_.window.label];
  // The clamp keeps a negative number from turning into a huge unsigned one: -1 would become
  // 4294967295.
  state.width = static_cast<std::uint32_t>(std::max(normal_width_, 0));
  state.height = static_cast<std::uint32_t>(std::max(normal_height_, 0));
  if (normal_position_) {
    state.x = state.prev_x = normal_position_->first;
    state.y = state.prev_y = normal_position_->second;
  }
  state.maximized = maximized_;
  state.fullscreen = fullscreen_;
  state.visible = gtk_widget_get_visible(window_);
  state.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
  stored_states_[context_.window.label] = state;
  if (auto saved = app::save_window_states(data_dir_, stored_states_); !saved) {
    std::cerr << "Could not save the window state: " << saved.error() << "\n";
  }
}

// --- the event loop and leaving it ---

int GtkShell::run() {
  // Setup runs once the loop runs; the page's commands wait for it.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->run_setup();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // A logout (SIGTERM), Ctrl+C and a closed terminal end the loop like File > Quit; the
  // application's shutdown runs once the loop has returned.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs these handlers from the loop and not inside the signal itself, so exit_now may
    // take a lock, write files and call GTK.
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->exit_now(0);
          // The handler stays installed. If it were removed, a second signal during the shutdown
          // would have its default action and end the process in the middle of it.
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  gtk_main();
  // Set by exit_now, or by run_setup when the start failed.
  return exit_code_;
}

void GtkShell::after_exit() {
  if (restart_on_exit_) start_replacement();
}

void GtkShell::raise_window() {
  post_to_main([this] {
    // Tested when the task runs, not when it is posted, since the end may have begun in between.
    if (exiting_ || !window_) return;
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::run_setup() {
  auto ready = app_.setup();
  if (ready) {
    set_up_ = true;
    return;
  }
  std::cerr << "Failed to setup app: error encountered during setup hook: " << ready.error() << "\n";
  // Under automation there is nobody to close the dialog, and the program would hang in it, so the
  // failure is only printed.
  if (!options_.automation) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s could not start", context_.product_name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", ready.error().c_str());
    // A signal closes it (exit_now), so a logout or Ctrl+C ends a failed start too.
    startup_dialog_ = dialog;
    // Runs a loop of its own, so signals and posted tasks are still served while the dialog is
    // open. That is why startup_dialog_ has to be set before this call and cleared before the
    // dialog is destroyed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    startup_dialog_ = nullptr;
    gtk_widget_destroy(dialog);
  }
  // Does not go through exit_now, so a failed start keeps its own exit code and leaves the stored
  // window state untouched.
  exiting_ = true;
  exit_code_ = app::kExitStartFailed;
  gtk_main_quit();
}

void GtkShell::exit_now(int code) {
  // gtk_main_quit would not end the loop inside gtk_dialog_run, but an answer to the dialog does.
  // run_setup then goes on and ends the program with its own code; the one given here is not used.
  if (startup_dialog_) {
    // A failed start ends as such once its dialog is gone.
    gtk_dialog_response(GTK_DIALOG(startup_dialog_), GTK_RESPONSE_CLOSE);
    return;
  }
  // The first exit counts; a second signal or request changes neither the code nor the saved
  // state.
  if (exiting_) return;
  {
    // show_file_dialog tests the flag and adds its dialog under the same lock. A dialog is
    // therefore either refused or already in the list that close_file_dialogs empties; without the
    // lock one could slip in between, and its worker would wait for ever.
    std::lock_guard lock(dialogs_mutex_);
    exiting_ = true;
  }
  exit_code_ = code;
  close_file_dialogs();
  // Has to come while the window still exists, as size, place and visibility are read from it.
  save_window_state();
  gtk_main_quit();
}

void GtkShell::request_exit(int code) {
  post_to_main([this, code] {
    if (exiting_) return;
    if (app_.exit_requested(code)) return;  // held back until the page approves
    exit_now(code);
  });
}

void GtkShell::request_restart() {
  // An exit request like any other: held back until the page approves quitting. The new
  // executable starts only when the application really ends.
  post_to_main([this] {
    // Set before the exit is asked for, because the page may approve only later, when the exit
    // takes another path. after_exit looks at it once the loop has ended.
    restart_on_exit_ = true;
    if (exiting_) return;
    if (app_.exit_requested(0)) return;
    exit_now(0);
  });
}

void GtkShell::start_replacement() {
  if (executable_.empty()) return;
  std::string path = executable_;
  // A replaced executable shows as "... (deleted)"; the new file has the plain name.
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the new process away from the terminal's Ctrl+C and hang-up, which
  // are meant for this one.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Only the program name is passed on, so arguments of this run such as --automation are not
  // repeated.
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ); rc != 0) {
    std::cerr << "Could not restart Corvelle Works SQL: " << std::strerror(rc) << "\n";
  }
  posix_spawnattr_destroy(&attr);
}

// --- events to the page ---

void GtkShell::deliver(std::string kind, std::string name, std::string payload_json) {
  post_to_main([this, kind = std::move(kind), name = std::move(name), payload = std::move(payload_json)] {
    if (!view_) return;
    // The text of the script is constant, and the values travel as named arguments, so quotes or
    // line breaks in a payload need no escaping. If the page has not yet set up its receiver, the
    // call returns 0 and the event is dropped.
    const std::string body = "const f = window[key]; if (typeof f !== 'function') return 0; return f(kind, name, payload);";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The "s" format copies its string, so the temporary may go at the end of the statement. It
    // also requires valid UTF-8, which holds for the other strings inserted below as well.
    g_variant_dict_insert(&args, "key", "s", emit_property(token_).c_str());
    g_variant_dict_insert(&args, "kind", "s", kind.c_str());
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          GError* raw = nullptr;
          // Fetched only to be released. An error in the page's handler is dropped, as the sender
          // of an event waits for no answer.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
          GErrorPtr error(raw);
          if (value) g_object_unref(value);
        },
        nullptr);
  });
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (label != context_.window.label) return fail("There is no window labelled " + std::string(label) + ".");
  if (exiting_) return fail("The window is closing.");
  // Success means that the event has been posted, not that the page has received it.
  deliver("event", std::string(event), std::move(payload_json));
  return {};
}

Status GtkShell::emit_all(std::string_view event, std::string payload_json) {
  return emit_to(context_.window.label, event, std::move(payload_json));
}

// --- calls from the page ---

void GtkShell::on_command_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer may come from a worker; it is handed back to the page on the main thread.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  // The handler returns before a worker has answered, so the reply and its script context each
  // need a reference of their own. Both are dropped after the answer has been sent.
  auto pending = std::make_shared<Pending>(Pending{webkit_script_message_reply_ref(reply),
                                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  app::Responder responder([pending](bool ok, std::string text) {
    post_to_main([pending, ok, text = std::move(text)] {
      // On success text is already JSON and goes in as it is: the result 5 becomes [true,5]. An
      // error is a plain sentence, so it is made valid UTF-8 and then quoted.
      const std::string envelope = ok ? "[true," + text + "]" : "[false," + util::json_string(util::lossy_utf8(text)) + "]";
      JSCValue* answer = jsc_value_new_string(pending->js, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->js);
    });
  });

  // Only the bridge of the main frame of our own page knows the token.
  const char* uri = webkit_web_view_get_uri(view_);
  // The address is tested before the message is read, so another page is refused whatever it
  // sends.
  if (!uri || !is_own_uri(uri) || !jsc_value_is_string(value)) {
    responder.reject("This page may not call commands.");
    return;
  }
  GChars raw(jsc_value_to_string(value));
  // Parses without exceptions: text that is no JSON gives a discarded value, which the next test
  // refuses.
  auto message = util::Json::parse(raw.get(), nullptr, false);
  // A message is an array of four: the token, the command's name, its arguments as JSON text, and
  // a flag for a bytes payload. The size is tested before any element is read, because the order
  // of the tests protects the indexing.
  if (message.is_discarded() || !message.is_array() || message.size() != 4 || !message[0].is_string() ||
      message[0].get<std::string>() != token_ || !message[1].is_string()) {
    responder.reject("This page may not call commands.");
    return;
  }
  app::CommandMessage command;
  command.name = message[1].get<std::string>();
  // A last element that is no boolean counts as false, and arguments that are no string become an
  // empty object, so neither ends the call.
  command.bytes_payload = message[3].is_boolean() && message[3].get<bool>();
  command.args_json = message[2].is_string() ? message[2].get<std::string>() : "{}";
  // From here on only command.responder can answer; the local one has been moved from.
  command.responder = std::move(responder);
  // The dispatcher takes the message only when it knows the name.
  if (!app_.dispatch(command)) command.responder.reject("Command " + command.name + " not found");
}

void GtkShell::on_test_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Stays "null" for an unknown kind and for actions without a result, so the test gets an answer
  // in each case. Everything here is answered before the handler returns.
  std::string answer = "null";
  GChars raw(jsc_value_to_string(value));
  auto message = util::Json::parse(raw.get(), nullptr, false);
  const std::string kind = message.is_array() && message.size() == 2 && message[0].is_string()
                               ? message[0].get<std::string>() : "";
  if (kind == "menu" && message[1].is_string()) {
    const std::string id = message[1].get<std::string>();
    bool found = false;
    for (auto& [item_id, item] : own_items_) {
      if (item_id == id) {
        // Emits the same signal as a click on the item, so the action connected in install_menu
        // runs.
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        found = true;
      }
    }
    answer = found ? "true" : "false";
  } else if (kind == "drop" && message[1].is_array()) {
    std::vector<std::string> paths;
    for (const auto& p : message[1]) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
    // Joins the path of a real drop after its data has been read, with 0, 0 as the position.
    deliver_drop(paths, 0, 0);
  } else if (kind == "close") {
    // Sends a delete event as a window manager would, so the application can still hold the close
    // back.
    gtk_window_close(GTK_WINDOW(window_));
  } else if (kind == "rightClick" && message[1].is_array() && message[1].size() == 2 && message[1][0].is_number() &&
             message[1][1].is_number()) {
    right_click(view_, message[1][0].get<int>(), message[1][1].get<int>());
  } else if (kind == "contextMenu") {
    const auto seen = take_context_menu_seen(view_);
    answer = util::dump_compact(util::OrderedJson{{"shown", seen.shown}, {"offered", seen.offered}, {"removed", seen.removed}});
  } else if (kind == "minimize") {
    minimize_like_window_manager(GTK_WINDOW(window_));
  } else if (kind == "restore") {
    restore_like_window_manager(GTK_WINDOW(window_));
  } else if (kind == "window") {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    util::OrderedJson info;
    info["title"] = gtk_window_get_title(GTK_WINDOW(window_));
    info["width"] = w;
    info["height"] = h;
    info["x"] = x;
    info["y"] = y;
    info["maximized"] = maximized_;
    info["icons"] = window_icon_sizes(GTK_WINDOW(window_));
    info["menu"] = util::OrderedJson::array();
    if (menubar_) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menubar_));
      for (GList* c = children; c; c = c->next) {
        info["menu"].push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
      }
      // Frees only the list; the items belong to the menu bar.
      g_list_free(children);
    }
    answer = util::dump_compact(info);
  }
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// --- the embedded front end ---

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method counts as a GET. Other methods find no asset and end as "Not
  // found".
  const bool readable = !method || std::string_view(method) == "GET" || std::string_view(method) == "HEAD";
  std::optional<app::ServedAsset> asset;
  // The origin is cut off first: the origin followed by "/app.js" asks the assets for "/app.js".
  if (readable && is_own_uri(uri)) asset = app::serve_asset(*context_.assets, uri.substr(std::strlen(kOrigin)));
  if (!asset) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = asset->bytes.size();
  // The bytes move into a string on the heap that GBytes frees through its callback, so the stream
  // reads them without a copy. The size is taken before the move, which empties the asset; the
  // unique_ptr lets go only after GBytes has taken over, so there is one owner at a time.
  auto owned = std::make_unique<std::string>(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size,
                                             [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
                                             owned.get());
  owned.release();
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // No web server stands behind this scheme, so the page's policy has to be added here. "nosniff"
  // holds WebKit to the content type given above.
  soup_message_headers_append(headers, "Content-Security-Policy", context_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses keep WebKit's handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigation inside the view may pass. about:blank and about:srcdoc are what frames use
  // that the page fills by itself. A request for a new window falls through even for an own
  // address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links leave the view for the user's browser or mail program, and only when the user chose
  // them: a script cannot send the user anywhere by itself.
  if ((starts_with_ci(uri, "https://") || starts_with_ci(uri, "http://") || starts_with_ci(uri, "mailto:")) &&
      webkit_navigation_action_is_user_gesture(action)) {
    if (auto opened = open_url(uri); !opened) std::cerr << "Could not open " << uri << ": " << opened.error() << "\n";
  }
  // Reached also after a link has been opened outside, so the view stays on the application's
  // page. TRUE says that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

Status GtkShell::open_url(const std::string& url) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    GErrorPtr error(raw);
    return fail(error ? error->message : "no application is set to open this link");
  }
  return {};
}

// --- dialogs ---

// Test builds: dialogs are answered from the file that CVW_E2E_DIALOG_QUEUE names, one line per
// dialog ("cancel", "uri:<uri>" or a path), and each dialog shown is written as one JSON line to
// that file's name followed by ".shown".
std::optional<std::optional<app::DialogChoice>> answer_from_queue(const app::FileDialog& dialog,
                                                                 GtkFileChooserNative* chooser, GtkWidget* window) {
  // The result has two levels. An empty outer value means that there is no queue and the real
  // dialog has to be shown; an empty inner value is an answer, namely that the user cancelled.
  const char* queue = std::getenv("CVW_E2E_DIALOG_QUEUE");
  if (!queue || !*queue) return std::nullopt;
  util::OrderedJson shown;
  shown["kind"] = dialog.kind == app::FileDialog::Kind::save ? "save" : "open";
  shown["title"] = dialog.title;
  shown["defaultName"] = dialog.default_name ? util::OrderedJson(*dialog.default_name) : util::OrderedJson();
  shown["filter"] = util::OrderedJson();
  if (dialog.filter) shown["filter"] = {{"name", dialog.filter->name}, {"extensions", dialog.filter->extensions}};
  // Read back from the chooser and not from the request, so a test sees what GTK was really told.
  shown["transientForMain"] = gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(chooser)) == GTK_WINDOW(window);
  shown["confirmOverwrite"] = gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser)) == TRUE;
  std::ofstream(std::string(queue) + ".shown", std::ios::app) << util::dump_compact(shown) << "\n";
  auto text = util::read_file(queue);
  std::string rest = text ? *text : "";
  const auto end = rest.find('\n');
  // Without a line break, end is npos and substr takes the whole text. A queue of "a\nb\n" gives
  // "a" here and keeps "b\n" for the next dialog.
  std::string line = rest.substr(0, end);
  rest = end == std::string::npos ? "" : rest.substr(end + 1);
  std::ofstream(queue, std::ios::trunc) << rest;
  // A queue that is used up or cannot be read counts as cancel, so a test does not hang in a
  // dialog.
  if (line.empty() || line == "cancel") return std::optional<app::DialogChoice>();
  // The second field says what the text is: true for a URI, false for a local path.
  if (line.starts_with("uri:")) return std::optional<app::DialogChoice>(app::DialogChoice{line.substr(4), true});
  return std::optional<app::DialogChoice>(app::DialogChoice{line, false});
}

Result<std::optional<app::DialogChoice>> GtkShell::show_file_dialog(const app::FileDialog& dialog) {
  // Blocks the calling thread until the dialog has been answered. It must not be called on the
  // main thread, which would then wait for a task that only it can run.
  auto pending = std::make_shared<PendingDialog>();
  auto answer = pending->outcome.get_future();
  {
    std::lock_guard lock(dialogs_mutex_);
    // Once the end has begun no dialog shows: the loop that would show it may be gone.
    if (exiting_) return std::optional<app::DialogChoice>();
    // Listed before the task is posted, so an exit in between finds the dialog and answers it.
    dialogs_.push_back(pending);
  }
  post_to_main([this, dialog, pending] {
    {
      std::lock_guard lock(dialogs_mutex_);
      // close_file_dialogs may have answered before this task had its turn; showing a dialog now
      // would leave one that nobody closes.
      if (pending->answered) return;
    }
    GtkFileChooserNative* chooser = make_file_chooser(dialog, GTK_WINDOW(window_));
    if (options_.test_hooks) {
      if (auto answered = answer_from_queue(dialog, chooser, window_)) {
        g_object_unref(chooser);
        answer_dialog(*pending, std::move(*answered));
        return;
      }
    }
    // Keeps the pending dialog alive while the handler is connected. GLib deletes it when the
    // handler is disconnected or the chooser goes.
    struct Wait {
      GtkShell* shell;
      std::shared_ptr<PendingDialog> pending;
    };
    pending->chooser = chooser;
    pending->response_handler = g_signal_connect_data(
        chooser, "response", as_callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* wait = static_cast<Wait*>(data);
          std::optional<app::DialogChoice> choice;
          // Any other response, such as Cancel or a closed dialog, leaves choice empty, which
          // means cancelled.
          if (response == GTK_RESPONSE_ACCEPT) {
            GPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d)));
            if (file) {
              // A file without a local path, as on some network mounts, is passed on by its URI
              // instead.
              GChars path(g_file_get_path(file.get()));
              if (path) choice = app::DialogChoice{path.get(), false};
              else choice = app::DialogChoice{GChars(g_file_get_uri(file.get())).get(), true};
            }
          }
          // Cleared before the reference is dropped, so close_file_dialogs cannot touch a chooser
          // that is gone.
          wait->pending->chooser = nullptr;
          wait->shell->answer_dialog(*wait->pending, std::move(choice));
          g_object_unref(d);
        }),
        new Wait{this, pending}, +[](gpointer data, GClosure*) { delete static_cast<Wait*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Waits with the mutex free, because answer_dialog needs it to set the value.
  return answer.get();
}

void GtkShell::answer_dialog(PendingDialog& pending, std::optional<app::DialogChoice> choice) {
  // The caller holds its own shared_ptr to pending, so taking it out of the list does not destroy
  // it before its value is set.
  std::lock_guard lock(dialogs_mutex_);
  if (pending.answered) return;
  pending.answered = true;
  std::erase_if(dialogs_, [&](const auto& p) { return p.get() == &pending; });
  pending.outcome.set_value(std::move(choice));
}

void GtkShell::close_file_dialogs() {
  std::vector<std::shared_ptr<PendingDialog>> open;
  {
    std::lock_guard lock(dialogs_mutex_);
    // The list is taken over and answered under the lock, so the waiting threads wake before the
    // dialogs are gone. The widgets are destroyed after the lock is released, since code that GTK
    // runs meanwhile could want the same mutex, which cannot be locked twice by one thread.
    open = std::exchange(dialogs_, {});
    for (auto& pending : open) {
      pending->answered = true;
      pending->outcome.set_value(std::nullopt);
    }
  }
  for (auto& pending : open) {
    GtkFileChooserNative* chooser = std::exchange(pending->chooser, nullptr);
    // Null for a dialog whose task has not run yet; it has been answered above, and its task will
    // show nothing.
    if (!chooser) continue;
    // Disconnected first, so that destroying the dialog cannot run the response handler, which
    // would drop the reference a second time. The local list keeps the pending dialog alive after
    // the handler's own share is gone.
    g_signal_handler_disconnect(chooser, pending->response_handler);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
  }
}

// --- the menu ---

Status GtkShell::install_menu(const app::Menu& menu) {
  if (menubar_) return fail("The menu is already installed.");
  menubar_ = gtk_menu_bar_new();
  for (const auto& submenu : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accels_);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    for (const auto& item : submenu.items) {
      using K = app::MenuItem::Kind;
      GtkWidget* widget = nullptr;
      std::function<void()> action;
      switch (item.kind) {
        case K::separator: widget = gtk_separator_menu_item_new(); break;
        case K::own: {
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          // Copied for the action, because the menu passed in may no longer exist when the item is
          // chosen.
          const std::string id = item.id;
          action = [this, id] { app_.menu_event(id); };
          own_items_.emplace_back(item.id, widget);
          break;
        }
        case K::close_window:
          widget = gtk_menu_item_new_with_mnemonic("_Close");
          // Goes through the delete event, so the application is asked first, unlike with Quit
          // below.
          action = [this] { gtk_window_close(GTK_WINDOW(window_)); };
          break;
        case K::quit:
          // Ends the application at once, without asking the page.
          widget = gtk_menu_item_new_with_mnemonic("_Quit");
          action = [this] { exit_now(0); };
          own_items_.emplace_back("quit", widget);  // the test hook's name for it
          break;
        case K::undo:
        case K::redo:
        case K::cut:
        case K::copy:
        case K::paste:
        case K::select_all: {
          struct Edit { K kind; const char* label; const char* command; };
          // The commands are string literals, so the pointer that the action keeps stays valid.
          // WebKit applies a command to whatever has the focus in the page.
          static constexpr Edit kEdits[] = {{K::undo, "_Undo", WEBKIT_EDITING_COMMAND_UNDO},
                                            {K::redo, "_Redo", WEBKIT_EDITING_COMMAND_REDO},
                                            {K::cut, "Cu_t", WEBKIT_EDITING_COMMAND_CUT},
                                            {K::copy, "_Copy", WEBKIT_EDITING_COMMAND_COPY},
                                            {K::paste, "_Paste", WEBKIT_EDITING_COMMAND_PASTE},
                                            {K::select_all, "Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
          for (const auto& e : kEdits) {
            if (e.kind != item.kind) continue;
            widget = gtk_menu_item_new_with_mnemonic(e.label);
            const char* command = e.command;
            action = [this, command] { webkit_web_view_execute_editing_command(view_, command); };
          }
          break;
        }
        case K::full_screen:
          widget = gtk_menu_item_new_with_mnemonic("Toggle _Full Screen");
          action = [this] {
            // The flag is read when the item is chosen. The window-state event keeps it right,
            // even when the window manager made the change.
            if (fullscreen_) gtk_window_unfullscreen(GTK_WINDOW(window_));
            else gtk_window_fullscreen(GTK_WINDOW(window_));
          };
          break;
        case K::minimize:
          widget = gtk_menu_item_new_with_mnemonic("_Minimize");
          action = [this] { gtk_window_iconify(GTK_WINDOW(window_)); };
          break;
        case K::maximize:
          widget = gtk_menu_item_new_with_mnemonic("Ma_ximize");
          action = [this] {
            if (maximized_) gtk_window_unmaximize(GTK_WINDOW(window_));
            else gtk_window_maximize(GTK_WINDOW(window_));
          };
          break;
      }
      // Still null if no case created an item, and then the menu cannot be completed.
      if (!widget) return fail("The menu item could not be created.");
      if (action) {
        // GLib owns the boxed action from here on and frees it with the connection. A separator
        // has no action, so nothing is connected to it.
        auto boxed = std::make_unique<std::function<void()>>(std::move(action));
        g_signal_connect_data(
            widget, "activate", as_callback(+[](GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }),
            boxed.release(),
            +[](gpointer fn, GClosure*) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(fn)); },
            static_cast<GConnectFlags>(0));
      }
      if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        if (!parse_accelerator(*item.accelerator, key, mods)) return fail("Unknown accelerator " + *item.accelerator);
        // The key press emits the same "activate" signal as a click, so both run the one action.
        // It works with the menu closed because build() attached accels_ to the window.
        gtk_widget_add_accelerator(widget, "activate", accels_, key, mods, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(list), widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), top);
  }
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
  gtk_widget_show_all(menubar_);
  return {};
}

// --- drag and drop ---

bool GtkShell::is_file_drag(GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context)) return false;  // a drag inside the page
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  // The list belongs to the drag context and is not freed here.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

gboolean GtkShell::on_drag_motion(GdkDragContext* context, gint x, gint y, guint time) {
  if (!is_file_drag(context)) return FALSE;
  ++leave_generation_;  // a motion after a leave is the same drag coming back
  drag_.at = {x, y};
  if (!drag_.active) {
    // Only the first motion asks for the data, which arrives in on_drag_data. Until then further
    // motions just update the position, and the page hears nothing.
    drag_ = Drag{true, false, false, {x, y}};
    // The paths arrive with the data; "enter" is told once they are known.
    gtk_drag_get_data(GTK_WIDGET(view_), context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (drag_.entered) {
    notify_drag("over", nullptr, std::pair{x, y});
  }
  // Each motion has to be answered; otherwise the source takes it that files cannot be dropped
  // here.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkShell::on_drag_leave(GdkDragContext* context) {
  if (!drag_.active || !is_file_drag(context)) return;
  // GTK sends a leave right before a drop too; only a leave without a drop ends the drag.
  const unsigned generation = ++leave_generation_;
  post_to_main([this, generation] {
    // If this leave had number 5 and the drag came back, a motion has made it 6 and nothing
    // happens. A drop that followed the leave shows either as dropping or, once finished, as a
    // drag that is no longer active.
    if (generation != leave_generation_ || drag_.dropping || !drag_.active) return;
    if (drag_.entered) notify_drag("leave", nullptr, std::nullopt);
    drag_ = Drag{};
  });
}

gboolean GtkShell::on_drag_drop(GdkDragContext* context, gint x, gint y, guint time) {
  if (!is_file_drag(context)) return FALSE;
  // A drop may find no active drag, for instance when a leave has already ended it, so the state
  // is set up again for the data to come.
  if (!drag_.active) drag_ = Drag{true, false, false, {x, y}};
  drag_.dropping = true;
  drag_.at = {x, y};
  // The paths of the first answer were passed on and not kept, so the drop asks for the data
  // again.
  gtk_drag_get_data(GTK_WIDGET(view_), context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkShell::on_drag_data(GdkDragContext* context, gint, gint, GtkSelectionData* data, guint time) {
  std::vector<std::string> paths;
  // Null if the data holds no URIs. paths is then empty, but the drop is still finished and
  // reported.
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    // A URI that names no local file gives null and is left out of the list.
    GChars path(g_filename_from_uri(*u, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  if (drag_.dropping) {
    // TRUE reports a successful drop; FALSE tells the source not to delete its files, as this is a
    // copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    // The position is copied and the drag reset before anyone is told, so a handler that looks at
    // the state finds the drag over.
    const auto at = drag_.at;
    drag_ = Drag{};
    deliver_drop(paths, at.first, at.second);
    return;
  }
  // Data that arrives again for the same drag must not send a second "enter".
  if (!drag_.entered) {
    drag_.entered = true;
    notify_drag("enter", &paths, drag_.at);
  }
}

void GtkShell::deliver_drop(const std::vector<std::string>& paths, int x, int y) {
  // The page is told first and the application second. The application gets the paths byte for
  // byte, while the page gets them as valid UTF-8.
  notify_drag("drop", &paths, std::pair{x, y});
  app_.window_event(app::kMainWindow, app::WindowEvent{app::WindowEvent::Kind::files_dropped, paths});
}

void GtkShell::notify_drag(const char* type, const std::vector<std::string>* paths,
                           std::optional<std::pair<int, int>> at) {
  util::OrderedJson payload;
  payload["type"] = type;
  if (paths) {
    payload["paths"] = util::OrderedJson::array();
    // File names on Linux are bytes and need not be UTF-8, which JSON text must be. A name with
    // invalid bytes therefore reaches the page changed.
    for (const auto& p : *paths) payload["paths"].push_back(util::lossy_utf8(p));
  }
  // An "over" at 10, 20 gives {"type":"over","position":{"x":10,"y":20}}; a "leave" has neither
  // paths nor a position.
  if (at) payload["position"] = {{"x", at->first}, {"y", at->second}};
  deliver("drag", type, util::dump_compact(payload));
}

}  // namespace

Result<std::unique_ptr<app::DesktopShell>> build_gtk_shell(const app::AppContext& context, app::App& app,
                                                          const ShellOptions& options) {
  // gtk_init would end the process when there is no display; this variant returns false, so the
  // caller gets an error it can report.
  if (!gtk_init_check(nullptr, nullptr)) return fail("the display could not be opened");
  auto shell = std::make_unique<GtkShell>(context, app, options);
  if (auto built = shell->build(); !built) return fail(built.error());
  return std::unique_ptr<app::DesktopShell>(std::move(shell));
}

int shell_main(int argc, char** argv, bool test_build) {
  // The whole command line goes to program_entry unchanged; this function only looks for the one
  // argument that concerns the shell.
  std::vector<std::string> args(argv, argv + argc);
  ShellOptions options;
  options.test_hooks = test_build;
  for (const auto& arg : args) {
    // Only the test build may be driven from outside.
    if (test_build && arg == "--automation") options.automation = true;
  }
  // The application has shut down by the time program_entry returns.
  return app::program_entry(args, [&](const app::AppContext& context, app::App& app) {
    // Runs inside program_entry, once it has a context and an application to pass. options is
    // captured by reference, which holds because it lives until program_entry has returned.
    return build_gtk_shell(context, app, options);
  });
}

}  // namespace cvw::shell

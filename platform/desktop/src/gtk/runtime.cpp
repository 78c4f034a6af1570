#include "runtime.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "page.hpp"
#include "quenda/desktop/gtk_backend.hpp"
#include "request_filter.hpp"
#include "tray.hpp"
#include "web_window.hpp"

namespace quenda::desktop {

namespace gtk {

namespace {

// Runs and frees a task posted with GtkRuntime::post.
gboolean run_posted(gpointer data) {
  guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// The session bus, or null with the reason in `*why`.
GDBusConnection* connect_session_bus(std::string* why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool known = address != nullptr && *address != '\0';
  if (!known) {
    // Where the address is not set, GIO looks for the per-user bus socket.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    known = runtime_dir != nullptr && *runtime_dir != '\0' &&
            ::stat((std::string(runtime_dir) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  }
  if (!known) {
    *why = "DBUS_SESSION_BUS_ADDRESS is not set";
    // GIO and libdbus would otherwise start a bus of their own through
    // dbus-launch, which outlives this process; the same value tells every
    // later caller (GTK's accessibility bridge, the web processes) at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) *why = take_error(error);
  return bus;
}

// The lock that keeps one instance per user where the session bus cannot:
// without a bus, or for starts that reached different buses. A file in the
// user's runtime folder, locked for the life of the process and released
// by the kernel when the process ends, however it ends (its descriptor is
// closed on exec, so no child outlives us holding it). True when this start
// holds it, false when another process does; a lock that cannot be taken
// for any other reason leaves the start on its own, with one line saying so.
bool lock_instance(const std::string& identifier) {
  const std::string path = std::string(g_get_user_runtime_dir()) + "/" + identifier + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "desktop: cannot open %s (%s); this start runs on its own\n", path.c_str(),
                 std::strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open until the process ends
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  std::fprintf(stderr, "desktop: cannot lock %s (%s); this start runs on its own\n", path.c_str(),
               std::strerror(error));
  return true;
}

// A session ends its programs with SIGTERM (logout, shutdown), a terminal
// with SIGHUP or SIGINT: each asks the loop to end as App::exit(0) does, so
// the run-event handler gets its Exit and cleans up.
gboolean on_quit_signal(gpointer data) {
  static_cast<GtkRuntime*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

Monitor to_monitor(GdkMonitor* monitor, int index) {
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle screen{}, work{};
  gdk_monitor_get_geometry(monitor, &screen);
  gdk_monitor_get_workarea(monitor, &work);
  auto position = [scale](int x, int y) {
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(x * scale)),
                            static_cast<std::int32_t>(std::lround(y * scale))};
  };
  auto size = [scale](int width, int height) {
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(width * scale)),
                        static_cast<std::uint32_t>(std::lround(height * scale))};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model != nullptr ? model : "monitor " + std::to_string(index),
                 position(screen.x, screen.y),
                 size(screen.width, screen.height),
                 position(work.x, work.y),
                 size(work.width, work.height),
                 scale};
}

class GtkRunner final : public Runner {
 public:
  explicit GtkRunner(std::shared_ptr<GtkRuntime> runtime) : runtime_(std::move(runtime)) {}
  App app() override { return runtime_->app(); }
  [[noreturn]] void run(RunEventHandler on_event) override { runtime_->run(std::move(on_event)); }

 private:
  std::shared_ptr<GtkRuntime> runtime_;
};

}  // namespace

GtkRuntime::GtkRuntime(Context context, Builder::Parts parts, GDBusConnection* session_bus,
                       std::string no_bus_reason, int argc, char** argv)
    : context_(std::move(context)),
      parts_(std::move(parts)),
      session_bus_(session_bus),
      no_bus_reason_(std::move(no_bus_reason)),
      argc_(argc),
      argv_(argv) {}

GtkRuntime::~GtkRuntime() {
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  trays_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (application_ != nullptr) g_object_unref(application_);
  if (session_bus_ != nullptr) g_object_unref(session_bus_);
}

// ---- start and run -------------------------------------------------------------------------

Result<void> GtkRuntime::register_application() {
  int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!parts_.plugins.single_instance || session_bus_ == nullptr) flags |= G_APPLICATION_NON_UNIQUE;
  application_ = gtk_application_new(context_.identifier.c_str(), static_cast<GApplicationFlags>(flags));
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error))
    return Error("cannot register the application: " + take_error(error));
  if (g_application_get_is_remote(G_APPLICATION(application_))) {
    // The running instance answers once its handler has run; this start
    // creates nothing of its own.
    const int status = g_application_run(G_APPLICATION(application_), argc_, argv_);
    std::fflush(nullptr);
    std::exit(status);
  }
  if (parts_.plugins.single_instance && !lock_instance(context_.identifier)) {
    // Another start of this user's holds the lock but could not be told (no
    // common session bus): this one says so and ends.
    std::fprintf(stderr, "%s is already running\n", context_.product_name.c_str());
    std::fflush(nullptr);
    std::exit(0);
  }
  if (session_bus_ == nullptr) {
    std::fprintf(stderr, "desktop: no session bus (%s); a second start cannot hand over to this one\n",
                 no_bus_reason_.c_str());
  }
  return {};
}

int GtkRuntime::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<GtkRuntime*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    self->start();
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  guarded([&] {
    if (self->parts_.plugins.single_instance) {
      App app = self->app();
      self->parts_.plugins.single_instance(app, std::move(args), cwd != nullptr ? cwd : "");
    }
  });
  return 0;
}

void GtkRuntime::start() {
  if (started_) return;
  started_ = true;
  // The loop runs until exit(), with or without windows.
  g_application_hold(G_APPLICATION(application_));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_quit_signal, this);
  guarded([&] {
    App app = this->app();
    if (Result<void> ready = run_setup(parts_.setup, app, on_event_); !ready) {
      std::fprintf(stderr, "%s\n", setup_failure(ready.error()).c_str());
      std::fflush(nullptr);
      std::exit(kFatalExitCode);
    }
  });
}

void GtkRuntime::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  g_application_run(G_APPLICATION(application_), argc_, argv_);
  {
    std::lock_guard lock(post_mutex_);
    loop_ended_ = true;
  }
  guarded([&] {
    if (on_event_) {
      App app = this->app();
      on_event_(app, Exit{});
    }
  });
  std::fflush(nullptr);
  std::exit(exit_code_);
}

// ---- threads ----------------------------------------------------------------------------------

bool GtkRuntime::post(std::function<void()> task) {
  std::lock_guard lock(post_mutex_);
  if (loop_ended_) return false;
  // An idle source rather than g_main_context_invoke: invoke would run the
  // task at once when called on the UI thread, ahead of what is queued.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(task)), free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

Result<void> GtkRuntime::spawn(std::function<void()> task) { return workers_.submit(std::move(task)); }

void GtkRuntime::exit(int code) {
  auto self = shared_from_this();
  post([self, code] {
    if (self->exit_requested_) return;
    self->exit_requested_ = true;
    self->exit_code_ = code;
    if (self->on_event_) {
      App app = self->app();
      self->on_event_(app, ExitRequested{code});
    }
    g_application_quit(G_APPLICATION(self->application_));
  });
}

// ---- windows ------------------------------------------------------------------------------------

Result<WindowPtr> GtkRuntime::create_window(const WindowConfig& config) {
  if (config.label.empty()) return Error("a window needs a label");
  if (find_window(config.label)) return Error("a window labelled `" + config.label + "` exists");
  if (web_context_ == nullptr) {
    // Ephemeral: the page keeps nothing on disk between runs.
    web_context_ = webkit_web_context_new_ephemeral();
    serve_page_assets(web_context_, context_,
                      policy_with_script_sources(context_.content_security_policy, context_.script_hashes));
    request_filter_ = RequestFilter::compile();
  }
  QUENDA_TRY_ASSIGN(std::shared_ptr<WebWindow> window, WebWindow::create(*this, web_context_, config));
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(config.label, window);
  return WindowPtr(window);
}

std::shared_ptr<WebWindow> GtkRuntime::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

WindowPtr GtkRuntime::window(std::string_view label) { return find_window(label); }

Result<void> GtkRuntime::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!find_window(label)) return Error("no window labelled `" + std::string(label) + "`");
  std::string script = event_script(event, payload);
  auto self = shared_from_this();
  const bool posted = post([self, label = std::string(label), script = std::move(script)] {
    if (auto window = self->find_window(label)) window->run_script(script);
  });
  if (!posted) return Error("the event loop has ended");
  return {};
}

void GtkRuntime::window_event(Window& window, WindowEvent& event) {
  if (parts_.window_event) parts_.window_event(window, event);
}

void GtkRuntime::page_command(const std::string& label, std::string_view message, Resolver resolver) {
  auto decoded = decode_command_message(message);
  if (!decoded) {
    resolver.reject(decoded.error().message());
    return;
  }
  Invoke call{std::move(decoded->command), std::move(decoded->args), label, std::move(resolver)};
  App app = this->app();
  dispatch_command(parts_.invoke, app, call);
}

void GtkRuntime::window_destroyed(const std::string& label) {
  std::shared_ptr<WebWindow> last;  // released after the lock
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    last = std::move(it->second);
    windows_.erase(it);
  }
}

bool GtkRuntime::is_page(std::string_view uri) const { return is_page_document(context_, uri); }

void GtkRuntime::prepare_content(WebKitUserContentManager* content, std::function<void()> load) {
  if (request_filter_) request_filter_->apply(content, std::move(load));
  else load();
}

// ---- menus and tray ----------------------------------------------------------------------------

Result<MenuItemPtr> GtkRuntime::create_menu_item(std::string id, std::string text, bool enabled) {
  return make_menu_item(std::move(id), std::move(text), enabled);
}

Result<MenuPtr> GtkRuntime::create_menu(std::vector<MenuEntry> entries) {
  return make_menu(std::move(entries));
}

Result<TrayPtr> GtkRuntime::build_tray(TrayBuilder builder) {
  if (trays_.contains(builder.id)) return Error("a tray icon `" + builder.id + "` exists");
  std::string id = builder.id;
  QUENDA_TRY_ASSIGN(TrayPtr tray, make_tray(app(), std::move(builder), session_bus_));
  trays_.emplace(std::move(id), tray);
  return tray;
}

TrayPtr GtkRuntime::tray(std::string_view id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// ---- monitors, paths, links ---------------------------------------------------------------------

Result<std::vector<Monitor>> GtkRuntime::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Error("no display");
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
  return out;
}

Result<std::optional<Monitor>> GtkRuntime::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Error("no display");
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr) return std::optional<Monitor>();
  const int count = gdk_display_get_n_monitors(display);
  int index = 0;
  while (index < count && gdk_display_get_monitor(display, index) != primary) ++index;
  return std::optional<Monitor>(to_monitor(primary, index));
}

Result<std::filesystem::path> GtkRuntime::app_data_dir() { return xdg_app_data_dir(context_.identifier); }

Result<void> GtkRuntime::open_url(std::string_view uri) {
  QUENDA_TRY(check_link_opener(parts_.plugins));
  const std::string text(uri);
  // A whole, valid URI with a scheme: the desktop's handler for that scheme
  // gets it as one argument, never through a shell.
  if (text.size() != uri.size() || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr))
    return Error("not a valid URI: " + text.substr(0, text.find('\0')));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
    return Error("cannot open " + text + ": " + take_error(error));
  return {};
}

// ---- the entry ---------------------------------------------------------------------------------

Result<std::unique_ptr<Runner>> build(const Builder& builder, Context context, int argc, char** argv) {
  if (!g_application_id_is_valid(context.identifier.c_str()))
    return Error("not a valid application identifier: `" + context.identifier + "`");
  // The name the desktop shows for the program (a tray icon's title). Once
  // per process: GLib keeps the first.
  static std::once_flag named;
  if (!context.product_name.empty()) {
    std::call_once(named, [&] { g_set_application_name(context.product_name.c_str()); });
  }
  // The session bus first: it decides the bus address GTK's own start-up uses.
  std::string no_bus_reason;
  GDBusConnection* bus = connect_session_bus(&no_bus_reason);
  // The popover is placed in global coordinates, which Wayland does not give
  // to clients; on a Wayland session with X11 compatibility, use X11.
  if (std::getenv("DISPLAY") != nullptr) gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    if (bus != nullptr) g_object_unref(bus);
    return Error("cannot open the display");
  }
  auto runtime = std::make_shared<GtkRuntime>(std::move(context), builder.parts(), bus,
                                              std::move(no_bus_reason), argc, argv);
  QUENDA_TRY(runtime->register_application());
  return std::unique_ptr<Runner>(new GtkRunner(runtime));
}

}  // namespace gtk

}  // namespace quenda::desktop

// The desktop layer: a small web-view application framework.
//
// What the shell needs of a desktop, behind one narrow interface with two
// backends: the real one over GTK 3 and WebKitGTK 4.1 (gtk_backend.hpp) and an
// in-memory one that unit tests script (memory_backend.hpp).
//
// A map of an application's life
//   Builder   plug-ins (single instance, link opener), the set-up hook, the
//             window-event handler and the command dispatcher, handed with a
//             Context (identity, page assets, security policy) to a backend's
//             entry: gtk::build (gtk_backend.hpp), or MemoryRuntime::start
//   Runner    run(): runs the event loop on the calling thread, which becomes
//             the UI thread, and ends the process with the exit code asked
//             for through exit()
//   App       a cheap handle on the running application, copied freely and
//             moved to other threads: managed state, and through `->` the
//             Runtime's operations: posting work to the UI thread, windows,
//             tray icons, menus, events to pages, monitors, the data folder,
//             the link opener
//
// Threading
// - Everything marked "UI thread" must be called there; post() reaches it
//   from any other thread. Handlers (set-up, window events, tray and menu
//   events, commands) are always called on the UI thread, one at a time.
// - Managed state, post, spawn, emit_to and exit may be called from any
//   thread.
//
// Errors: every operation that the platform can refuse returns a Result; the
// shell decides which ones it drops.
//
// The page API. Every page of every window gets, before its own scripts run,
// one global object with two functions (nothing else reaches the backend):
//   window.__DESKTOP__.invoke(command, args)  -> Promise
//       args: an object (default {}); resolves with the command's JSON result,
//       rejects with a text (unknown command, missing state, bad arguments).
//   window.__DESKTOP__.listen(event, handler) -> Promise of an unlisten function
//       handler({ event, payload }) for every emit_to(window, event, ..)
//       after the promise resolved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenda/common/error.hpp"
#include "quenda/common/panic.hpp"

namespace quenda::desktop {

// Objects keep their members in the order they were written or read: the page
// receives JSON whose field order is part of the contract.
using Json = nlohmann::ordered_json;

// ---- geometry -------------------------------------------------------------------
// Physical pixels are device pixels; logical pixels are physical divided by the
// scale factor of the monitor in question.

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

// A rectangle as the platform reports it; position and size each come in
// either kind of pixel.
struct Rect {
  Position position = PhysicalPosition{};
  Size size = PhysicalSize{};
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // the whole screen
  PhysicalSize size;
  PhysicalPosition work_position;  // the screen less panels and docks
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A decoded image: RGBA, 8 bits per channel, rows packed.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes. Works without a display.
Result<Image> decode_png(std::span<const std::uint8_t> png);

// ---- windows ----------------------------------------------------------------------

struct WindowConfig {
  std::string label;
  std::string url;  // a page asset, e.g. "index.html"
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  bool transparent = false;
  // A popover beside the tray icon: it lands exactly where set_position puts
  // it, outside the window manager's rules for top-level windows (which keep a
  // whole window, transparent margins included, inside the work area), and
  // takes the keyboard focus itself when focused. On X11 it is an
  // override-redirect window, as menus are; it has no frame and no taskbar
  // entry, and a close request never comes from outside.
  bool popover = false;
  // Run in the main frame before the page's own scripts, at every load.
  std::string initialization_script;
};

// A window with a web view. Handles are shared; a handle may outlive its
// window, whose operations then fail. UI thread only, except label().
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // The outer top-left corner, physical pixels.
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<double> scale_factor() = 0;
};
using WindowPtr = std::shared_ptr<Window>;

// Window events, delivered to the builder's window-event handler.
struct CloseRequested {
  // Set by the handler to keep the window (it is then neither closed nor
  // destroyed).
  bool prevent_close = false;
};
struct Focused {
  bool focused = false;
};
struct Moved {
  PhysicalPosition position;
};
struct Resized {
  PhysicalSize size;
};
struct ScaleFactorChanged {
  double scale_factor = 1.0;
};
struct Destroyed {};
using WindowEvent = std::variant<CloseRequested, Focused, Moved, Resized, ScaleFactorChanged, Destroyed>;

// ---- menus and tray ----------------------------------------------------------------

// A menu item whose text can change after the menu is built. UI thread only.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual Result<void> set_text(std::string text) = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

struct Separator {};
using MenuEntry = std::variant<MenuItemPtr, Separator>;

class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::vector<MenuEntry>& entries() const = 0;
};
using MenuPtr = std::shared_ptr<Menu>;

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayClick {
  PhysicalPosition position;  // the pointer
  Rect rect;                  // the icon (or, where only a point is known, that point with no size)
  MouseButton button = MouseButton::left;
  MouseButtonState button_state = MouseButtonState::up;
};
struct TrayDoubleClick {
  PhysicalPosition position;
  Rect rect;
  MouseButton button = MouseButton::left;
};
struct TrayEnter {
  PhysicalPosition position;
  Rect rect;
};
struct TrayMove {
  PhysicalPosition position;
  Rect rect;
};
struct TrayLeave {
  PhysicalPosition position;
  Rect rect;
};
using TrayEvent = std::variant<TrayClick, TrayDoubleClick, TrayEnter, TrayMove, TrayLeave>;

class App;

// A tray icon. UI thread only, except id().
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_icon(const Image& icon) = 0;
  virtual Result<void> set_tooltip(std::string tooltip) = 0;
  // The icon's rectangle, or none when the platform reports none (a
  // StatusNotifierItem host does not say where it draws the icon).
  virtual Result<std::optional<Rect>> rect() = 0;
};
using TrayPtr = std::shared_ptr<Tray>;

struct TrayBuilder {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  MenuPtr menu;
  // When on (the default), a left click opens the menu instead of reaching
  // on_tray_event.
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  std::function<void(App&, const TrayEvent&)> on_tray_event;
};

// ---- commands from pages -------------------------------------------------------------

// The answer to one command call; answered exactly once. A resolver dropped
// unanswered rejects the call with "command dropped without an answer".
// Movable to any thread.
class Resolver {
 public:
  using Reply = std::function<void(bool ok, Json value)>;
  Resolver() = default;
  explicit Resolver(Reply reply) : reply_(std::make_shared<Reply>(std::move(reply))) {}
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(Json value);
  void reject(std::string message);
  bool answered() const { return reply_ == nullptr; }

 private:
  std::shared_ptr<Reply> reply_;
};

struct Invoke {
  std::string command;
  Json args;  // as the page sent it; normally an object
  std::string window_label;
  Resolver resolver;
};

// The dispatcher: true when the command is one of the application's own (it
// then has answered the call, or handed the resolver to a task that will);
// false rejects the call as unknown.
using CommandHandler = std::function<bool(App&, Invoke&)>;

// ---- run events ------------------------------------------------------------------------

struct Ready {};
// An exit was asked for (exit()); the loop is about to end.
struct ExitRequested {
  int code = 0;
};
// The last event before the process ends.
struct Exit {};
using RunEvent = std::variant<Ready, ExitRequested, Exit>;

// ---- the running application -----------------------------------------------------------------

// The text of the type as written in code, e.g. "quenda::app::meter::Meter".
std::string type_name(const std::type_info& type);

// The operations on a running application. The shell reaches them through an
// App handle (`app->post(task)`); every backend implements them, and
// runtime.hpp says what else a backend guarantees.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // -- the UI thread; any thread
  // Runs `task` on the UI thread after what is already queued. False when the
  // event loop has ended (the task is then dropped unrun).
  virtual bool post(std::function<void()> task) = 0;
  // Runs `task` on one of a few worker threads (the asynchronous commands),
  // after the tasks handed in before it. An error when no worker thread runs
  // and none can be started; the task is then dropped unrun (and a resolver
  // it held rejects its call).
  [[nodiscard]] virtual Result<void> spawn(std::function<void()> task) = 0;
  // Asks the event loop to end; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // -- windows; UI thread
  virtual Result<WindowPtr> create_window(const WindowConfig& config) = 0;
  virtual WindowPtr window(std::string_view label) = 0;
  // Sends `event` with `payload` to the page in window `label`. Any thread.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // -- menus and tray; UI thread
  virtual Result<MenuItemPtr> create_menu_item(std::string id, std::string text, bool enabled = true) = 0;
  virtual Result<MenuPtr> create_menu(std::vector<MenuEntry> entries) = 0;
  virtual Result<TrayPtr> build_tray(TrayBuilder builder) = 0;
  virtual TrayPtr tray(std::string_view id) = 0;

  // -- monitors; UI thread
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // -- paths and links; any thread
  // The application's data folder: $XDG_DATA_HOME, else ~/.local/share,
  // joined with the identifier. Not created.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // Opens `uri` with the desktop's default handler for its scheme (never
  // through a shell). Fails when the link opener was not registered.
  virtual Result<void> open_url(std::string_view uri) = 0;

 private:
  friend class App;
  // Managed state, shared by every App handle on this runtime.
  std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A cheap handle on the running application, copied freely and moved to
// other threads: its managed state, and its operations through `->`.
class App {
 public:
  explicit App(std::shared_ptr<Runtime> runtime);

  // -- managed state: one value per type for the life of the process; any thread
  // Registers `value` if no value of this type is registered; false otherwise
  // (the registered value stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // The registered value; panics, naming the type, when there is none.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) panic_state_missing(typeid(T));
    return *value;
  }

  // The application's operations (Runtime).
  Runtime* operator->() const { return runtime_.get(); }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  [[noreturn]] static void panic_state_missing(const std::type_info& type);

  std::shared_ptr<Runtime> runtime_;
};

// Takes the managed state of type T as command parameter `param`. When none is
// registered the call is rejected with a message that names the parameter and
// the command, and null is returned: the command body must not run.
template <class T>
std::shared_ptr<T> command_state(const App& app, Invoke& call, std::string_view param) {
  auto value = app.try_state<T>();
  if (!value) {
    call.resolver.reject("state not managed for field `" + std::string(param) + "` on command `" +
                         call.command + "`: " + type_name(typeid(T)));
  }
  return value;
}

// ---- building and running ------------------------------------------------------------

// What the application is, compiled in.
struct Asset {
  std::string mime_type;
  std::vector<std::uint8_t> brotli;  // the file's bytes, Brotli-compressed
};
struct Context {
  std::string identifier;    // e.g. "com.kestrava.quenda"
  std::string product_name;  // e.g. "Quenda": what the desktop shows as the application's name
  // The page's content security policy, without script sources: the digest of
  // every script asset listed in script_hashes is added as a script source.
  std::string content_security_policy;
  std::unordered_map<std::string, Asset> assets;  // by key, e.g. "/index.html"
  // "sha256-<base64>" of each page script, computed at build time.
  std::vector<std::string> script_hashes;
};

using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

struct Plugins {
  SecondInstanceHandler single_instance;  // none: several instances may run
  bool link_opener = false;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual App app() = 0;
  // Runs the event loop on the calling thread (the UI thread from now on):
  // Ready first (the set-up hook runs there; an error from it is fatal,
  // "Failed to setup app: " and the error's text), then every event to
  // `on_event`. Ends the process with the code given to exit().
  [[noreturn]] virtual void run(RunEventHandler on_event) = 0;
};

class Builder {
 public:
  Builder& single_instance(SecondInstanceHandler handler);
  Builder& link_opener();
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);

  struct Parts {
    Plugins plugins;
    SetupHook setup;
    WindowEventHandler window_event;
    CommandHandler invoke;
  };
  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
};

}  // namespace quenda::desktop

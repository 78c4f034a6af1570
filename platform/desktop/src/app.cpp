// The backend-independent half of the desktop layer: the App handle, managed
// state, command resolvers, the builder's setters and the data folder.
#include <cxxabi.h>

#include <cstdlib>

#include "quenda/desktop/runtime.hpp"

namespace quenda::desktop {

// Passes App calls on to the shared Runtime, keeps managed state in a map keyed by type, answers
// commands, gathers builder settings and works out the data folder. Copies of an App that share a
// Runtime also share its States, whose mutex is held for each lookup or insert in the map. A
// command's answer leaves through Resolver, which falls back to a rejection when it is destroyed
// with its callback still in place.
std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the deleter has to be std::free and not
  // delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw type name is used, so the caller still gets something to print.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// ---- Resolver ---------------------------------------------------------------------

Resolver::~Resolver() {
  // A callback still held here means that neither resolve nor reject ran; rejecting keeps the
  // caller from waiting forever.
  if (reply_) reject("command dropped without an answer");
}

// Ignored when reply_ is empty. The callback is moved to a local first, so it lives until it
// returns even if running it destroys this Resolver.
void Resolver::resolve(Json value) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  (*reply)(true, std::move(value));
}

// Works as resolve does, but passes false and wraps the message as a JSON string.
void Resolver::reject(std::string message) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  (*reply)(false, Json(std::move(message)));
}

// ---- App ----------------------------------------------------------------------------

App::App(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

// The first value registered for a type wins: emplace leaves an existing entry alone, and the
// result is then false.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  auto& states = runtime_->states();
  std::lock_guard lock(states.mutex);
  return states.values.emplace(type, std::move(value)).second;
}

// The shared_ptr is copied under the lock, so the value stays alive after the lock is released.
// The mutex guards the map only; users of the value must do their own locking. Null means that the
// type was not registered.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  auto& states = runtime_->states();
  std::lock_guard lock(states.mutex);
  auto it = states.values.find(type);
  return it == states.values.end() ? nullptr : it->second;
}

void App::panic_state_missing(const std::type_info& type) {
  panic("state not managed: " + type_name(type) + " was looked up before it was registered with App::manage");
}

// The forwards from here on add no checks of their own and dereference runtime_ directly, so the
// App must hold a Runtime.
bool App::post(std::function<void()> task) const { return runtime_->post(std::move(task)); }
Result<void> App::spawn(std::function<void()> task) const { return runtime_->spawn(std::move(task)); }
void App::exit(int code) const { runtime_->exit(code); }

Result<WindowPtr> App::create_window(const WindowConfig& config) const {
  return runtime_->create_window(config);
}
WindowPtr App::window(std::string_view label) const { return runtime_->window(label); }
Result<void> App::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  return runtime_->emit_to(label, event, payload);
}

Result<MenuItemPtr> App::create_menu_item(std::string id, std::string text, bool enabled) const {
  return runtime_->create_menu_item(std::move(id), std::move(text), enabled);
}
Result<MenuPtr> App::create_menu(std::vector<MenuEntry> entries) const {
  return runtime_->create_menu(std::move(entries));
}
Result<TrayPtr> App::build_tray(TrayBuilder builder) const {
  return runtime_->build_tray(std::move(builder));
}
TrayPtr App::tray(std::string_view id) const { return runtime_->tray(id); }

Result<std::vector<Monitor>> App::monitors() const { return runtime_->monitors(); }
Result<std::optional<Monitor>> App::primary_monitor() const { return runtime_->primary_monitor(); }

Result<std::filesystem::path> App::app_data_dir() const { return runtime_->app_data_dir(); }
Result<void> App::open_url(std::string_view uri) const { return runtime_->open_url(uri); }

// ---- Builder --------------------------------------------------------------------------

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  // The setters overwrite what an earlier call stored, so the last handler given is the one kept.
  parts_.plugins.single_instance = std::move(handler);
  return *this;
}
Builder& Builder::link_opener() {
  parts_.plugins.link_opener = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_.window_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_.invoke = std::move(handler);
  return *this;
}

// ---- paths ------------------------------------------------------------------------------

Result<std::filesystem::path> xdg_app_data_dir(std::string_view identifier) {
  namespace fs = std::filesystem;
  // An empty variable counts as unset.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    fs::path base(data);
    // Relative values are invalid by the XDG rules and are ignored.
    if (base.is_absolute()) return base / identifier;
  }
  // Reached also when XDG_DATA_HOME is relative. With HOME=/home/u and identifier "app" the result
  // is /home/u/.local/share/app; the folder is not created here.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !fs::path(home).is_absolute()) {
    return Error("no data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
  }
  return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace quenda::desktop

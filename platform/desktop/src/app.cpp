// The backend-independent half of the desktop layer: the App handle, managed
// state, command resolvers, the builder's setters and the data folder.
#include <cxxabi.h>

#include <cstdlib>

#include "quenda/desktop/runtime.hpp"

namespace quenda::desktop {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// ---- Resolver ---------------------------------------------------------------------

Resolver::~Resolver() {
  if (reply_) reject("command dropped without an answer");
}

void Resolver::resolve(Json value) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  (*reply)(true, std::move(value));
}

void Resolver::reject(std::string message) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  (*reply)(false, Json(std::move(message)));
}

// ---- App ----------------------------------------------------------------------------

App::App(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(runtime_->states_mutex_);
  return runtime_->states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(runtime_->states_mutex_);
  auto it = runtime_->states_.find(type);
  return it == runtime_->states_.end() ? nullptr : it->second;
}

void App::panic_state_missing(const std::type_info& type) {
  panic("state not managed: " + type_name(type) + " was looked up before it was registered with App::manage");
}

// ---- Builder --------------------------------------------------------------------------

Builder& Builder::single_instance(SecondInstanceHandler handler) {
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
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    fs::path base(data);
    // Relative values are invalid by the XDG rules and are ignored.
    if (base.is_absolute()) return base / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !fs::path(home).is_absolute()) {
    return Error("no data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
  }
  return fs::path(home) / ".local" / "share" / identifier;
}

}  // namespace quenda::desktop

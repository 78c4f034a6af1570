// What a desktop backend implements: the GTK backend (gtk_backend.hpp) and the
// in-memory one (memory_backend.hpp). App forwards to it; only backends and
// their tests include this header.
#pragma once

#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop {

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual bool post(std::function<void()> task) = 0;
  // Runs `task` on a worker (a WorkerPool serves); an error when none can
  // start, the task then dropped unrun.
  virtual Result<void> spawn(std::function<void()> task) = 0;
  virtual void exit(int code) = 0;

  virtual Result<WindowPtr> create_window(const WindowConfig& config) = 0;
  virtual WindowPtr window(std::string_view label) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  virtual Result<MenuItemPtr> create_menu_item(std::string id, std::string text, bool enabled) = 0;
  virtual Result<MenuPtr> create_menu(std::vector<MenuEntry> entries) = 0;
  virtual Result<TrayPtr> build_tray(TrayBuilder builder) = 0;
  virtual TrayPtr tray(std::string_view id) = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<void> open_url(std::string_view uri) = 0;

  // Managed state, shared by every App handle on this runtime.
  struct States {
    std::mutex mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;
  };
  States& states() { return states_; }

 private:
  States states_;
};

// The data folder of an application: $XDG_DATA_HOME (when set to an absolute
// path), else $HOME/.local/share, joined with `identifier`. An error when
// neither gives an absolute path.
Result<std::filesystem::path> xdg_app_data_dir(std::string_view identifier);

}  // namespace quenda::desktop

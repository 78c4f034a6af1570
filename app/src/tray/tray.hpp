// The tray icon "main", its menu, and the StatusForwarder that keeps the tray
// and the page in line with the engine's Status.
//
// Threading: the tray set-up, update_tray and handle_menu_event run on the UI
// thread; StatusForwarder::on_status runs on the engine thread and reaches
// the tray only by posting update_tray, without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quenda/desktop/desktop.hpp"
#include "quenda/engine/status.hpp"

namespace quenda::app {

// The one tray icon's id.
inline constexpr std::string_view kTrayId = "main";

// The tray menu's "toggle" item, relabelled by update_tray. Managed state.
struct TrayToggleItem {
  desktop::MenuItemPtr item;
};

// The built-in tray images (PNG, 64 x 64): the dot is grey while cleaning is
// off and lime while it is on.
std::span<const std::uint8_t> tray_image(bool on);

// A tray builder with id "main" and every other setting at its default.
desktop::TrayBuilder new_tray_builder();

// The tray icon "main", or null before it is built.
desktop::TrayPtr app_tray(const desktop::App& app);

// Builds the menu (about, toggle, open, a separator, quit), registers
// TrayToggleItem and builds the tray icon with the off image and tooltip.
// Any error ends the set-up with that error. UI thread.
Result<void> setup_tray(desktop::App& app);

// Brings the icon, the tooltip and the toggle item's text in line with
// `on`; failures are dropped and what was shown stays. UI thread.
void update_tray(const desktop::App& app, bool on);

// The tray menu's handler, by exact item id: "open" shows the popover,
// "toggle" toggles cleaning, "about" opens the web site, "quit" exits with 0.
// UI thread.
void handle_menu_event(const desktop::App& app, const std::string& item_id);

// The engine's StatusListener. For every new Status, in this order: posts a
// tray update to the UI thread when `running` changed, wakes the meter
// thread, and sends the "status" event to the page.
class StatusForwarder {
 public:
  explicit StatusForwarder(desktop::App app) : app_(std::move(app)) {}
  void on_status(const engine::Status& status);

 private:
  desktop::App app_;
  // The `running` flag of the last Status seen; touched only by on_status.
  std::atomic<bool> last_running_{false};
};

// A StatusListener for Engine::create around a new StatusForwarder. With
// the environment variable QUENDA_LOG_STATUS set (to anything but "" or "0")
// it also writes every Status to stderr first, one line each: "status "
// followed by the JSON the page receives. Scripts and tests that watch the
// program from outside read the running state there.
inline constexpr const char* kStatusLogVariable = "QUENDA_LOG_STATUS";
engine::StatusListener make_status_listener(desktop::App app);

// The Status as the page receives it (the "status" event and command).
Result<desktop::Json> status_json(const engine::Status& status);

}  // namespace quenda::app

// Test helper: the panel side of the StatusNotifierItem protocol on a private
// session bus. It owns org.kde.StatusNotifierWatcher (so the program makes a
// StatusNotifierItem instead of an XEmbed icon), records the items that
// register, and does what a panel does with one: reads its tooltip and icon,
// activates it, reads its dbusmenu layout and sends menu events.
//
// The watcher answers on a thread of its own with its own GLib main loop, so
// the test thread may block in its calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda::app_testing {

struct SniIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // network byte order, as sent
};

struct SniMenuEntry {
  std::int32_t id = 0;
  std::string label;  // "" for a separator
};

class PanelWatcher {
 public:
  // Connects to the bus at `address` and takes the watcher's name; null with
  // the reason in `*why`.
  static std::unique_ptr<PanelWatcher> start(const std::string& address, std::string* why);
  ~PanelWatcher();
  PanelWatcher(const PanelWatcher&) = delete;
  PanelWatcher& operator=(const PanelWatcher&) = delete;

  // The latest item's bus name once more than `seen` items registered
  // (waits up to `patience`). The calls below go to the latest item.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds patience, std::size_t seen = 0);
  // How many items have registered so far.
  std::size_t items_registered();

  // The item's tooltip title, or none when it cannot be read.
  std::optional<std::string> tooltip();
  // The item's title (the name a panel shows for it), or none.
  std::optional<std::string> title();
  // The item's largest icon pixmap, or none.
  std::optional<SniIcon> icon();
  // Activate(x, y): a left click where the panel draws the icon.
  bool activate(int x, int y);
  // The menu's top-level entries, in order.
  std::vector<SniMenuEntry> menu();
  // A "clicked" event on menu entry `id`.
  bool click_menu(std::int32_t id);

 private:
  struct State;
  explicit PanelWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenda::app_testing

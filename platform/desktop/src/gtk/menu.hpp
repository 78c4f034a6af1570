// The GTK backend's menus, as the tray icons show them.
//
// A menu is a fixed list of entries; only an item's text changes after it is
// built. The same menu is shown two ways:
//   DbusMenu     exported over the dbusmenu interface for a StatusNotifierItem
//                host, which draws the menu itself;
//   NativeMenu   a GtkMenu popped up by an XEmbed icon.
// Both follow text changes through a MenuWatch.
//
// Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

// What make_menu_item returns.
class TrayMenuItem final : public MenuItem {
 public:
  using Listener = std::function<void(const TrayMenuItem&)>;

  TrayMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

  const std::string& id() const override { return id_; }
  std::string text() const override { return text_; }
  // Changes the text and tells every listener, which updates what the desktop
  // shows before this returns.
  Result<void> set_text(std::string text) override;
  bool enabled() const { return enabled_; }

  // Calls `listener` after every text change until `unlisten` with the
  // returned token.
  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t token);

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
  std::uint64_t next_token_ = 1;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
};

// The backend's own item behind `item`; null when `item` is null or was made
// by another backend.
TrayMenuItem* tray_menu_item(const MenuItemPtr& item);

// Checks that every item of `menu` was made by make_menu_item.
Result<void> check_menu(const Menu& menu);

// Follows the text of every item of a menu: calls `changed` with the item
// after each change, until destroyed. The menu must have passed check_menu.
class MenuWatch {
 public:
  MenuWatch(MenuPtr menu, TrayMenuItem::Listener changed);
  ~MenuWatch();
  MenuWatch(const MenuWatch&) = delete;
  MenuWatch& operator=(const MenuWatch&) = delete;

 private:
  MenuPtr menu_;
  std::vector<std::pair<TrayMenuItem*, std::uint64_t>> tokens_;
};

// Called with the id of the item the user chose.
using MenuActivate = std::function<void(const std::string& item_id)>;

// A GtkMenu with one GtkMenuItem per item (labels taken literally, no
// mnemonics) and one GtkSeparatorMenuItem per separator.
class NativeMenu {
 public:
  NativeMenu(MenuPtr menu, MenuActivate on_activate);
  ~NativeMenu();
  NativeMenu(const NativeMenu&) = delete;
  NativeMenu& operator=(const NativeMenu&) = delete;

  GtkMenu* widget() const { return menu_; }
  // Pops the menu up at the pointer of `trigger` (a button press).
  void popup(const GdkEvent* trigger);

 private:
  static void on_item_activate(GtkMenuItem* widget, gpointer self);

  MenuPtr entries_;
  MenuActivate on_activate_;
  GtkMenu* menu_ = nullptr;
  std::vector<std::pair<const TrayMenuItem*, GtkWidget*>> widgets_;
  MenuWatch watch_;
};

// A menu exported at `path` over com.canonical.dbusmenu. Item ids on the bus
// are the entries' positions counted from 1 (separators included); 0 is the
// root. A "clicked" event on an enabled item calls `on_clicked` with its id.
class DbusMenu : public std::enable_shared_from_this<DbusMenu> {
 public:
  static Result<std::shared_ptr<DbusMenu>> create(GDBusConnection* bus, std::string path, MenuPtr menu,
                                                  MenuActivate on_clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  const std::string& path() const { return path_; }

 private:
  DbusMenu(GDBusConnection* bus, std::string path, MenuPtr menu, MenuActivate on_clicked);
  static void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                   const gchar* interface, const gchar* property, GError** error,
                                   gpointer self);
  void handle_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void item_changed(const TrayMenuItem& item);

  // Entry at bus id `id` (1-based), or null for the root and unknown ids.
  const MenuEntry* entry(std::int32_t id) const;
  bool known(std::int32_t id) const;
  GVariant* properties(std::int32_t id, const std::vector<std::string>& names) const;
  GVariant* layout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const;
  // Runs one event; false when `id` is unknown.
  bool event(std::int32_t id, const std::string& event_id);

  GDBusConnection* bus_;
  std::string path_;
  MenuPtr menu_;
  MenuActivate on_clicked_;
  guint registration_ = 0;
  std::uint32_t revision_ = 1;
  std::unique_ptr<MenuWatch> watch_;
};

}  // namespace quenda::desktop::gtk

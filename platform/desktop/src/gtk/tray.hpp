// The GTK backend's tray icons and their menus.
//
// Where a StatusNotifierWatcher owns its well-known name on the session bus
// (KDE, GNOME with its tray extension, XFCE and most current panels), a tray
// icon is a StatusNotifierItem exported over GDBus, its menu over the dbusmenu
// interface; otherwise it is an XEmbed icon (GtkStatusIcon) with a GtkMenu.
//
// Everything here runs on the UI thread. Menu and tray events reach the
// builder's handlers on the UI thread, with a copy of `app`.
#pragma once

#include <gio/gio.h>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

Result<MenuItemPtr> make_menu_item(std::string id, std::string text, bool enabled);
Result<MenuPtr> make_menu(std::vector<MenuEntry> entries);

// `session_bus` may be null (no bus): the XEmbed icon is then used.
Result<TrayPtr> make_tray(App app, TrayBuilder builder, GDBusConnection* session_bus);

}  // namespace quenda::desktop::gtk

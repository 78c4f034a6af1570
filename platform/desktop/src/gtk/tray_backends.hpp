// The two kinds of tray icon behind make_tray (tray.hpp). Both take a builder
// whose icon, tooltip and menu make_tray has checked already.
#pragma once

#include <gio/gio.h>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

// The well-known name of the panel's side of StatusNotifierItems.
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// True when org.kde.StatusNotifierWatcher has an owner on `bus`.
bool status_notifier_watcher_present(GDBusConnection* bus);

// True when an XEmbed tray host owns the system tray of the default screen.
bool xembed_tray_host_present();

// A StatusNotifierItem on `bus`, its menu over dbusmenu. Fails when the name
// or the objects cannot be had; then nothing is left on the bus.
Result<TrayPtr> make_sni_tray(const App& app, const TrayBuilder& builder, GDBusConnection* bus);

// An XEmbed icon (GtkStatusIcon) with a GtkMenu. Fails without an X display.
Result<TrayPtr> make_xembed_tray(const App& app, const TrayBuilder& builder);

}  // namespace quenda::desktop::gtk

// Small helpers shared by the GTK backend's tray icons and menus: input
// checks, a weak handle for GLib callbacks, and the tray's logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <glib.h>
#include <spdlog/logger.h>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

// Texts end up in D-Bus strings and GTK labels, both of which must be valid
// UTF-8 without NUL bytes; GVariant aborts the call on anything else, so bad
// text is refused where it comes in. `what` names the text in the error.
Result<void> check_text(std::string_view text, std::string_view what);

// Tray icons: 1 to 1024 pixels a side and exactly width * height * 4 bytes.
// The side limit keeps one icon (sent whole in every property read) far below
// the bus's message size limit.
Result<void> check_icon(const Image& icon);

// The logger of the tray and menu code ("quenda_desktop_tray"), silent unless a
// sink is attached.
spdlog::logger& tray_log();

// GLib callbacks carry one `gpointer`. The objects behind tray callbacks are
// shared, and a handler may drop the last handle while its own callback runs,
// so callbacks get a heap-allocated weak handle: `weak_data(self)` makes one,
// `free_weak_data<T>` is its GDestroyNotify, and `lock_weak_data<T>` gives a
// strong handle (or null) that keeps the object alive for the callback.
template <class T>
gpointer weak_data(const std::shared_ptr<T>& self) {
  return new std::weak_ptr<T>(self);
}
template <class T>
void free_weak_data(gpointer data) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T>
std::shared_ptr<T> lock_weak_data(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// The program as the desktop knows it: `program_name()` is GLib's program
// name (argv[0]'s base name once GTK is initialised), else "quenda";
// `program_title()` is the application name, else the program name.
std::string program_name();
std::string program_title();

}  // namespace quenda::desktop::gtk

// Small helpers shared by the GTK backend's tray icons and menus: input
// checks, a weak handle for GLib callbacks, and the tray's logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>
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

// For method handlers of exported objects: the object, or null after
// answering the call with an error when the object is gone.
template <class T>
std::shared_ptr<T> lock_for_call(gpointer data, GDBusMethodInvocation* invocation) {
  auto self = lock_weak_data<T>(data);
  if (!self) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                          "the object is gone");
  }
  return self;
}

// The first interface of introspection `xml` (one of our own constants, so
// it always parses). Parsed on each call: callers keep the result.
GDBusInterfaceInfo* interface_from_xml(const char* xml);

// Emits `signal` of `interface` from the object at `path` to every listener;
// a failure is logged and otherwise dropped (the desktop misses one update).
void emit_signal(GDBusConnection* bus, const std::string& path, const char* interface, const char* signal,
                 GVariant* parameters);

// Calls `method` of the bus itself (org.freedesktop.DBus) and waits for the
// answer, which the bus gives at once. The reply, or null with the error text
// in `*error`.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type,
                   std::string* error);

// The program as the desktop knows it: `program_name()` is GLib's program
// name (argv[0]'s base name once GTK is initialised), else "quenda";
// `program_title()` is the application name, else the program name.
std::string program_name();
std::string program_title();

}  // namespace quenda::desktop::gtk

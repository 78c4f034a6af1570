// make_tray: a StatusNotifierItem where a watcher runs, else an XEmbed icon;
// and the checks both kinds share.
#include "tray.hpp"

#include "menu.hpp"
#include "quenda/common/log.hpp"
#include "tray_backends.hpp"
#include "tray_util.hpp"

namespace quenda::desktop::gtk {

Result<void> check_text(std::string_view text, std::string_view what) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return Error(std::string(what) + " is not valid UTF-8 text");
  }
  return {};
}

Result<void> check_icon(const Image& icon) {
  constexpr std::uint32_t kMaxSide = 1024;
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide) {
    return Error("tray icon of " + std::to_string(icon.width) + " x " + std::to_string(icon.height) +
                 " pixels: each side must be 1 to 1024");
  }
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.rgba.size() != expected) {
    return Error("tray icon of " + std::to_string(icon.width) + " x " + std::to_string(icon.height) +
                 " pixels has " + std::to_string(icon.rgba.size()) + " bytes instead of " +
                 std::to_string(expected));
  }
  return {};
}

spdlog::logger& tray_log() {
  static const std::shared_ptr<spdlog::logger> logger = log::named("quenda_desktop_tray");
  return *logger;
}

GDBusInterfaceInfo* interface_from_xml(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusInterfaceInfo* found = g_dbus_interface_info_ref(node->interfaces[0]);
  g_dbus_node_info_unref(node);
  return found;
}

void emit_signal(GDBusConnection* bus, const std::string& path, const char* interface, const char* signal,
                 GVariant* parameters) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), interface, signal, parameters, &error)) {
    tray_log().warn("cannot signal {}.{}: {}", interface, signal, error->message);
    g_error_free(error);
  }
}

GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type,
                   std::string* error) {
  constexpr int kTimeoutMs = 5000;
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &failure);
  if (reply == nullptr) {
    *error = failure->message;
    g_error_free(failure);
  }
  return reply;
}

std::string program_name() {
  const char* name = g_get_prgname();
  return name != nullptr && *name != '\0' ? name : "quenda";
}

std::string program_title() {
  const char* title = g_get_application_name();
  return title != nullptr && *title != '\0' ? title : program_name();
}

Result<TrayPtr> make_tray(App app, TrayBuilder builder, GDBusConnection* session_bus) {
  if (builder.icon) QUENDA_TRY(check_icon(*builder.icon));
  QUENDA_TRY(check_text(builder.id, "tray id"));  // part of the item's Id on the bus
  QUENDA_TRY(check_text(builder.tooltip, "tray tooltip"));
  if (builder.menu) QUENDA_TRY(check_menu(*builder.menu));

  std::string sni_failure =
      session_bus == nullptr ? "no session bus" : "no StatusNotifierWatcher on the session bus";
  if (session_bus != nullptr && status_notifier_watcher_present(session_bus)) {
    auto sni = make_sni_tray(app, builder, session_bus);
    if (sni) return sni;
    sni_failure = sni.error().full();
    tray_log().warn("StatusNotifierItem failed, using an XEmbed icon: {}", sni_failure);
  }
  auto xembed = make_xembed_tray(app, builder);
  if (!xembed) return xembed.error().context("no tray icon (" + sni_failure + ")");
  return xembed;
}

}  // namespace quenda::desktop::gtk

// make_tray: a StatusNotifierItem where a watcher runs, else an XEmbed icon;
// and the checks both kinds share.
#include "tray.hpp"

#include <cstdio>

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

namespace {

// How long a desktop without a tray at the start may take to start one (a
// panel starts late at login) before one line says that there is none.
constexpr guint kHostPatienceSeconds = 5;

// A tray icon made while the desktop has no tray at all: an XEmbed icon,
// which GTK shows as soon as an XEmbed tray host starts, until a
// StatusNotifierWatcher comes first, which gets a StatusNotifierItem in its
// place. Without either after kHostPatienceSeconds, one line on stderr says
// so; the icon still comes with the first tray that starts.
class LateTray final : public Tray, public std::enable_shared_from_this<LateTray> {
 public:
  LateTray(App app, TrayBuilder builder, GDBusConnection* bus, TrayPtr xembed)
      : app_(std::move(app)),
        builder_(std::move(builder)),
        bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
        current_(std::move(xembed)) {}

  void start() {
    if (bus_ != nullptr) {
      watch_ = g_bus_watch_name_on_connection(bus_, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_watcher_appeared, nullptr, weak_data(shared_from_this()),
                                              free_weak_data<LateTray>);
    }
    timer_ = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kHostPatienceSeconds, on_patience_over,
                                        weak_data(shared_from_this()), free_weak_data<LateTray>);
  }

  ~LateTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (timer_ != 0) g_source_remove(timer_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  const std::string& id() const override { return builder_.id; }

  // What the icon shows is kept for a StatusNotifierItem made later.
  Result<void> set_icon(const Image& icon) override {
    QUENDA_TRY(current_->set_icon(icon));
    builder_.icon = icon;
    return {};
  }

  Result<void> set_tooltip(std::string tooltip) override {
    QUENDA_TRY(current_->set_tooltip(tooltip));
    builder_.tooltip = std::move(tooltip);
    return {};
  }

  Result<std::optional<Rect>> rect() override { return current_->rect(); }

 private:
  // The XEmbed icon has a place in a tray (its size is known only then).
  bool embedded() {
    auto rect = current_->rect();
    if (!rect || !*rect) return false;
    const auto* size = std::get_if<PhysicalSize>(&(*rect)->size);
    return size != nullptr && size->width > 0 && size->height > 0;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    if (auto self = lock_weak_data<LateTray>(data)) self->watcher_appeared();
  }

  void watcher_appeared() {
    g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (embedded()) return;  // an XEmbed host came first
    auto sni = make_sni_tray(app_, builder_, bus_);
    if (!sni) {
      tray_log().warn("StatusNotifierItem failed, keeping the XEmbed icon: {}", sni.error().full());
      return;
    }
    current_ = std::move(sni).value();
    sni_ = true;
  }

  static gboolean on_patience_over(gpointer data) {
    if (auto self = lock_weak_data<LateTray>(data)) self->patience_over();
    return G_SOURCE_REMOVE;
  }

  void patience_over() {
    timer_ = 0;
    if (sni_ || embedded()) return;
    const std::string title = program_title();
    std::fprintf(stderr,
                 "desktop: no system tray after %u s (no StatusNotifierWatcher on the session bus, no XEmbed "
                 "tray on the display): %s has no icon until a tray starts; a desktop without one needs a "
                 "tray extension, and meanwhile starting %s again shows its window\n",
                 kHostPatienceSeconds, title.c_str(), title.c_str());
  }

  App app_;
  TrayBuilder builder_;
  GDBusConnection* bus_;
  TrayPtr current_;
  bool sni_ = false;
  guint watch_ = 0;
  guint timer_ = 0;
};

}  // namespace

Result<TrayPtr> make_tray(App app, TrayBuilder builder, GDBusConnection* session_bus) {
  if (builder.icon) QUENDA_TRY(check_icon(*builder.icon));
  QUENDA_TRY(check_text(builder.id, "tray id"));  // part of the item's Id on the bus
  QUENDA_TRY(check_text(builder.tooltip, "tray tooltip"));
  if (builder.menu) QUENDA_TRY(check_menu(*builder.menu));

  const bool watcher = session_bus != nullptr && status_notifier_watcher_present(session_bus);
  std::string sni_failure =
      session_bus == nullptr ? "no session bus" : "no StatusNotifierWatcher on the session bus";
  if (watcher) {
    auto sni = make_sni_tray(app, builder, session_bus);
    if (sni) return sni;
    sni_failure = sni.error().full();
    tray_log().warn("StatusNotifierItem failed, using an XEmbed icon: {}", sni_failure);
  }
  // Checked before the icon asks the host to embed it.
  const bool no_tray = !watcher && !xembed_tray_host_present();
  auto xembed = make_xembed_tray(app, builder);
  if (!xembed) return xembed.error().context("no tray icon (" + sni_failure + ")");
  if (!no_tray) return xembed;
  auto late = std::make_shared<LateTray>(std::move(app), std::move(builder), session_bus, *std::move(xembed));
  late->start();
  return TrayPtr(std::move(late));
}

}  // namespace quenda::desktop::gtk

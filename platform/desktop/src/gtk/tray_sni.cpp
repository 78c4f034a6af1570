// Tray icons as StatusNotifierItems.
//
// A map of one item's life
//   make_sni_tray   owns org.kde.StatusNotifierItem-<pid>-<n>, exports the item
//                   (and its menu over dbusmenu) and starts watching the
//                   watcher's name
//   watcher seen    RegisterStatusNotifierItem; again every time the name gets
//                   a new owner (a panel restart), since a new watcher knows
//                   nothing of items registered with the old one
//   host calls      properties, Activate / SecondaryActivate, menu events
//   destroyed       the objects go, the name is released, which tells the
//                   watcher the item is gone
//
// Hosts are told where to find the item by a bus name, and then look for it at
// /StatusNotifierItem. Object paths belong to the connection, not to a name, so
// a second item on the same connection cannot sit there too: it registers with
// its own object path instead, which watchers resolve against the sender.
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>

#include "menu.hpp"
#include "tray_backends.hpp"
#include "tray_util.hpp"

namespace quenda::desktop::gtk {

namespace {

constexpr const char* kWatcherName = kStatusNotifierWatcher;
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// A call to the bus itself or to the watcher; both answer at once when alive.
constexpr int kBusTimeoutMs = 5000;

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

std::atomic<unsigned> g_item_serial{0};

// The object paths our items hold, by connection (UI thread only).
std::set<std::pair<GDBusConnection*, std::string>> g_item_paths;

// One icon in the item's pixmap form: ARGB32, each pixel's bytes in network
// order (alpha, red, green, blue).
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;
};

Pixmap to_pixmap(const Image& icon) {
  Pixmap out{static_cast<std::int32_t>(icon.width), static_cast<std::int32_t>(icon.height), {}};
  out.argb.resize(icon.rgba.size());
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out.argb[i] = icon.rgba[i + 3];
    out.argb[i + 1] = icon.rgba[i];
    out.argb[i + 2] = icon.rgba[i + 1];
    out.argb[i + 3] = icon.rgba[i + 2];
  }
  return out;
}

// "a(iiay)": no entry when there is no icon.
GVariant* pixmaps_variant(const std::optional<Pixmap>& pixmap) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (pixmap) {
    g_variant_builder_add(
        &builder, "(ii@ay)", pixmap->width, pixmap->height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(), pixmap->argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

class SniTray final : public Tray, public std::enable_shared_from_this<SniTray> {
 public:
  SniTray(const App& app, const TrayBuilder& builder, GDBusConnection* bus)
      : app_(app),
        id_(builder.id),
        tooltip_(builder.tooltip),
        menu_(builder.menu),
        // A host shows the menu itself on a left click when told the item is
        // only a menu; without a menu there is nothing to show.
        item_is_menu_(builder.menu_on_left_click && builder.menu != nullptr),
        on_menu_event_(builder.on_menu_event),
        on_tray_event_(builder.on_tray_event),
        bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        serial_(++g_item_serial) {
    if (builder.icon) pixmap_ = to_pixmap(*builder.icon);
  }

  ~SniTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    dbus_menu_.reset();
    if (registration_ != 0) {
      g_dbus_connection_unregister_object(bus_, registration_);
      g_item_paths.erase({bus_, item_path_});
    }
    if (name_owned_) {
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }

  Result<void> start() {
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(serial_);
    QUENDA_TRY(own_name());
    QUENDA_TRY(export_item());
    if (menu_) {
      auto exported = DbusMenu::create(bus_, item_path_ + "/Menu", menu_,
                                       [weak = weak_from_this()](const std::string& item_id) {
                                         if (auto self = weak.lock()) self->menu_clicked(item_id);
                                       });
      if (!exported) return exported.error();
      dbus_menu_ = std::move(exported).value();
    }
    watch_ =
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                       nullptr, weak_data(shared_from_this()), free_weak_data<SniTray>);
    return {};
  }

  const std::string& id() const override { return id_; }

  Result<void> set_icon(const Image& icon) override {
    QUENDA_TRY(check_icon(icon));
    pixmap_ = to_pixmap(icon);
    emit_signal(bus_, item_path_, kItemInterface, "NewIcon", nullptr);
    return {};
  }

  Result<void> set_tooltip(std::string tooltip) override {
    QUENDA_TRY(check_text(tooltip, "tray tooltip"));
    tooltip_ = std::move(tooltip);
    emit_signal(bus_, item_path_, kItemInterface, "NewToolTip", nullptr);
    return {};
  }

  // A host does not say where it draws the icon.
  Result<std::optional<Rect>> rect() override { return std::optional<Rect>(); }

 private:
  Result<void> own_name() {
    std::string error;
    // 4: do not queue behind another owner.
    GVariant* reply =
        call_bus(bus_, "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u), "(u)", &error);
    if (reply == nullptr) return Error("cannot own " + bus_name_ + ": " + error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) return Error("cannot own " + bus_name_ + ": it has another owner");
    name_owned_ = true;
    return {};
  }

  Result<void> export_item() {
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    static GDBusInterfaceInfo* const interface = interface_from_xml(kIntrospection);
    // The path is chosen from the ones our own items hold rather than by
    // trying: GLib versions differ on whether a failed registration frees its
    // user data, so a registration is made only where it is expected to work.
    std::string path = kItemPath;
    if (g_item_paths.contains({bus_, path})) {
      // Appended apart: GCC 12's -Wrestrict misfires at -O3 on `"/" + temporary`.
      path += '/';
      path += std::to_string(serial_);
    }
    GError* error = nullptr;
    registration_ =
        g_dbus_connection_register_object(bus_, path.c_str(), interface, &vtable,
                                          weak_data(shared_from_this()), free_weak_data<SniTray>, &error);
    if (registration_ == 0) {
      Error failure("cannot export the tray icon at " + path + ": " + error->message);
      g_error_free(error);
      return failure;
    }
    item_path_ = path;
    g_item_paths.insert({bus_, item_path_});
    return {};
  }

  // What the watcher is told: our name when the item sits where hosts look for
  // it, else its object path.
  std::string service() const { return item_path_ == kItemPath ? bus_name_ : item_path_; }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto self = lock_weak_data<SniTray>(data);
    if (!self) return;
    g_dbus_connection_call(self->bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->service().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kBusTimeoutMs, nullptr, on_registered, weak_data(self));
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    free_weak_data<SniTray>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
      tray_log().warn("the StatusNotifierWatcher refused the tray icon: {}", error->message);
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }

  void deliver(const TrayEvent& event) {
    // Copies: the handler may drop this tray.
    const auto handler = on_tray_event_;
    App app = app_;
    if (handler) handler(app, event);
  }

  void menu_clicked(const std::string& item_id) {
    const auto handler = on_menu_event_;
    App app = app_;
    if (handler) handler(app, item_id);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto self = lock_for_call<SniTray>(data, invocation);
    if (!self) return;
    const std::string name(method);
    // Answered first: a handler may run a nested main loop (a dialog), and
    // the host should not wait on it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate" || name == "SecondaryActivate") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // With the menu shown on a left click, the host opens it; the click
      // itself is not an icon event.
      if (name == "Activate" && self->item_is_menu_) return;
      const PhysicalPosition at{x, y};
      self->deliver(TrayClick{at, Rect{at, PhysicalSize{}},
                              name == "Activate" ? MouseButton::left : MouseButton::middle,
                              MouseButtonState::up});
    }
    // ContextMenu is only sent by hosts that cannot read the Menu property,
    // and Scroll has no event of its own: both do nothing.
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto self = lock_weak_data<SniTray>(data);
    if (!self) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
      return nullptr;
    }
    return self->property(property, error);
  }

  GVariant* property(const std::string& name, GError** error) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string((program_name() + "-" + id_).c_str());
    if (name == "Title") return g_variant_new_string(program_title().c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps_variant(pixmap_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return pixmaps_variant(std::nullopt);
    }
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // (icon name, icon pixmaps, title, text): the tooltip is the title.
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(std::nullopt), tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(item_is_menu_);
    // "/" is the customary path for "no menu".
    if (name == "Menu") return g_variant_new_object_path(dbus_menu_ ? dbus_menu_->path().c_str() : "/");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name.c_str());
    return nullptr;
  }

  App app_;
  std::string id_;
  std::string tooltip_;
  std::optional<Pixmap> pixmap_;
  MenuPtr menu_;
  bool item_is_menu_;
  std::function<void(App&, const std::string&)> on_menu_event_;
  std::function<void(App&, const TrayEvent&)> on_tray_event_;

  GDBusConnection* bus_;
  unsigned serial_;
  std::string bus_name_;
  bool name_owned_ = false;
  std::string item_path_;
  guint registration_ = 0;
  guint watch_ = 0;
  std::shared_ptr<DbusMenu> dbus_menu_;
};

}  // namespace

bool status_notifier_watcher_present(GDBusConnection* bus) {
  std::string error;
  GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)", &error);
  if (reply == nullptr) {
    tray_log().warn("cannot ask the session bus for a StatusNotifierWatcher: {}", error);
    return false;
  }
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present;
}

Result<TrayPtr> make_sni_tray(const App& app, const TrayBuilder& builder, GDBusConnection* bus) {
  auto tray = std::make_shared<SniTray>(app, builder, bus);
  QUENDA_TRY(tray->start());
  return TrayPtr(std::move(tray));
}

}  // namespace quenda::desktop::gtk

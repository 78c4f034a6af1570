/*
 * Takes the panel's place on the bus by answering item registrations on a loop thread, and gives
 * the test thread blocking calls to the latest item. start launches the thread, which connects,
 * exports the watcher object, claims the name and reports ready or a failure before it enters its
 * loop. Each registration appends a bus name to a shared list under a mutex and wakes waiters. The
 * reading and clicking methods take the list's last name, call that item over the same connection
 * and unpack the reply. Destruction stops the loop and joins the thread before it releases the
 * connection.
 */
#include "panel_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenda::app_testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Calls for item properties and Activate go to this fixed path. A path given at registration only
// makes the handler take the sender's bus name.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kCallTimeoutMs = 10000;

// GLib checks incoming calls against this description, so the handlers below see only the methods
// and properties declared here, with these argument types.
const char* const kWatcherXml = R"xml(
  <node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem">
        <arg name="service" type="s" direction="in"/>
      </method>
      <method name="RegisterStatusNotifierHost">
        <arg name="service" type="s" direction="in"/>
      </method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface>
  </node>)xml";

}  // namespace

// The loop thread sets bus, node and registration before it sets ready under the mutex; start
// waits for that, so the test thread can then read them without the lock.
struct PanelWatcher::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::thread thread;
  std::string address;

  std::mutex mutex;
  // Signals two things: that ready was set, and that items grew. Waiters therefore need a
  // predicate.
  std::condition_variable changed;
  bool ready = false;
  std::string failure;
  // Guarded by mutex. Entries are appended and never removed, so an item whose program has ended
  // still counts.
  std::vector<std::string> items;  // bus names of the registered items

  // A call to the latest registered item; the reply (owned by the caller) or null.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
    std::string item;
    {
      std::lock_guard lock(mutex);
      if (items.empty()) {
        // The parameters arrive as a floating reference that the bus call would have consumed.
        // With no call made, they are sunk and released here.
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
      }
      item = items.back();
    }
    // The lock is released by now: this may block for up to kCallTimeoutMs, and the registration
    // handler needs the same mutex meanwhile.
    return g_dbus_connection_call_sync(bus, item.c_str(), path.c_str(), interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  }

  // An item property, unwrapped; owned by the caller, or null.
  GVariant* property(const char* path, const char* interface, const char* name) {
    GVariant* reply =
        call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Get wraps the property in a variant. Unpacking gives value a reference of its own, so the
    // reply can be released first.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::optional<std::string> menu_path() {
    GVariant* value = property(kItemPath, kItemInterface, "Menu");
    if (value == nullptr) return std::nullopt;
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return path;
  }

  void run() {
    // Must come before the object is registered: GLib delivers the handlers' calls to the context
    // that is the thread's default at registration.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string why;
    if (bus == nullptr) {
      why = std::string("cannot connect to the bus: ") + error->message;
      g_error_free(error);
    } else {
      // Losing the bus must not make GLib end the whole test process.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      why = serve();
    }
    {
      std::lock_guard lock(mutex);
      failure = why;
      ready = true;
    }
    changed.notify_all();
    // On failure the loop is never entered and the thread ends at once. On success start has
    // already been woken, since this call blocks until the destructor quits the loop.
    if (why.empty()) g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }

  // Registers the watcher object and takes its name; "" when both worked.
  std::string serve() {
    // The object is registered before the name is requested, so whoever sees the name appear finds
    // the object there. Calls that come in early wait in the context until the loop runs.
    node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<State*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // Items name either their bus name or only their object path.
            const std::string name = service[0] == '/' ? sender : service;
            {
              std::lock_guard lock(self->mutex);
              self->items.push_back(name);
            }
            self->changed.notify_all();
          }
          // A null value sends an empty reply. RegisterStatusNotifierHost gets the same answer and
          // records nothing.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<State*>(data);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
          }
          // The one declared property left is the item list. The lock keeps the borrowed string
          // pointers valid until GLib has copied them.
          std::lock_guard lock(self->mutex);
          std::vector<const gchar*> names;
          for (const auto& item : self->items) names.push_back(item.c_str());
          return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
        },
        nullptr,
        {}};
    GError* error = nullptr;
    registration = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &vtable, this, nullptr, &error);
    if (registration == 0) {
      std::string why = std::string("cannot register the watcher: ") + error->message;
      g_error_free(error);
      return why;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      std::string why = std::string("cannot take the watcher's name: ") + error->message;
      g_error_free(error);
      return why;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1 means this connection now owns the name. Another answer, such as 3 when someone else holds
    // it, becomes the failure text.
    return answer == 1 ? "" : "the watcher's name is taken";
  }
};

PanelWatcher::PanelWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<PanelWatcher> PanelWatcher::start(const std::string& address, std::string* why) {
  auto state = std::make_unique<State>();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  state->address = address;
  State* s = state.get();
  state->thread = std::thread([s] { s->run(); });
  std::unique_ptr<PanelWatcher> watcher(new PanelWatcher(std::move(state)));
  // Declared after watcher so that on the failure return the lock is released first, and then the
  // watcher's destructor joins the thread.
  std::unique_lock lock(s->mutex);
  s->changed.wait(lock, [s] { return s->ready; });
  if (!s->failure.empty()) {
    *why = s->failure;
    return nullptr;
  }
  return watcher;
}

PanelWatcher::~PanelWatcher() {
  State* s = state_.get();
  // The loop thread has owned the context since before ready was set, so the quit is queued for
  // it. Even if g_main_loop_run has not begun yet, the quit is dispatched once it does; a direct
  // g_main_loop_quit at that moment would be lost.
  g_main_context_invoke(
      s->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s->loop);
  if (s->thread.joinable()) s->thread.join();
  if (s->bus != nullptr) {
    if (s->registration != 0) g_dbus_connection_unregister_object(s->bus, s->registration);
    g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
  }
  if (s->node != nullptr) g_dbus_node_info_unref(s->node);
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->context);
}

std::optional<std::string> PanelWatcher::wait_for_item(std::chrono::milliseconds patience, std::size_t seen) {
  std::unique_lock lock(state_->mutex);
  // With seen = 1, one recorded item is not enough and the wait goes on until a second registers.
  // An item that registered before the call counts at once.
  if (!state_->changed.wait_for(lock, patience, [&] { return state_->items.size() > seen; })) {
    return std::nullopt;
  }
  return state_->items.back();
}

std::size_t PanelWatcher::items_registered() {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

std::optional<std::string> PanelWatcher::tooltip() {
  GVariant* value = state_->property(kItemPath, kItemInterface, "ToolTip");
  if (value == nullptr) return std::nullopt;
  const gchar* title = nullptr;
  // ToolTip is a tuple of icon name, pixmaps, title and text, so index 2 is the title. The string
  // is borrowed from value and must be copied before the unref.
  g_variant_get_child(value, 2, "&s", &title);
  std::string out = title != nullptr ? title : "";
  g_variant_unref(value);
  return out;
}

std::optional<std::string> PanelWatcher::title() {
  GVariant* value = state_->property(kItemPath, kItemInterface, "Title");
  if (value == nullptr) return std::nullopt;
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::optional<SniIcon> PanelWatcher::icon() {
  GVariant* value = state_->property(kItemPath, kItemInterface, "IconPixmap");
  if (value == nullptr) return std::nullopt;
  std::optional<SniIcon> best;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    // Compares areas: after 22x22 (484), 48x48 (2304) replaces it and a later 32x32 (1024) does
    // not. On equal areas the first stays, and an empty list gives none.
    if (!best || width * height > best->width * best->height) {
      gsize size = 0;
      const auto* data =
          static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
      best = SniIcon{width, height, std::vector<std::uint8_t>(data, data + size)};
    }
    // Each round hands out a new reference to the bytes, released whether or not the picture was
    // kept.
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return best;
}

bool PanelWatcher::activate(int x, int y) {
  GVariant* reply = state_->call(kItemPath, kItemInterface, "Activate", g_variant_new("(ii)", x, y));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::vector<SniMenuEntry> PanelWatcher::menu() {
  std::vector<SniMenuEntry> out;
  const auto path = state_->menu_path();
  if (!path) return out;
  // Asks from the root (0) to full depth (-1); an empty name list requests all properties.
  GVariant* reply = state_->call(*path, kMenuInterface, "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return out;
  guint32 revision = 0;
  gint32 root = 0;
  GVariant* root_properties = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(reply, "(u(i@a{sv}av))", &revision, &root, &root_properties, &children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariantIter* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &properties, &grandchildren);
    const gchar* label = nullptr;
    SniMenuEntry entry{id, {}};
    // An entry without a label keeps the empty string. The label is borrowed from properties, so
    // it is copied before they are released.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    out.push_back(entry);
    g_variant_unref(properties);
    g_variant_iter_free(grandchildren);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(root_properties);
  g_variant_unref(reply);
  return out;
}

bool PanelWatcher::click_menu(std::int32_t id) {
  const auto path = state_->menu_path();
  if (!path) return false;
  GVariant* reply = state_->call(*path, kMenuInterface, "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  // A reply shows only that the item answered the event. Its effect may come later, which is why
  // turn_on then waits for cleaning to run.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quenda::app_testing

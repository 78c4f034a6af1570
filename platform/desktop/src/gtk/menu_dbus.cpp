// A tray menu exported over com.canonical.dbusmenu (protocol version 3), which
// StatusNotifierItem hosts read to draw the menu themselves.
//
// The layout is one level deep: the root (id 0) and, below it, one node per
// entry with the entry's position as id. Menus never gain or lose entries, so
// the only change is an item's text: ItemsPropertiesUpdated carries the new
// label, and LayoutUpdated (with a new revision) follows for hosts that only
// refetch the layout.
#include <algorithm>

#include "menu.hpp"
#include "tray_util.hpp"

namespace quenda::desktop::gtk {

namespace {

// Answers a host's D-Bus calls from the menu's entries and signals text changes back to it. Calls
// enter at on_method_call and go on to handle_call, which tests ids with known() before it has
// layout, properties or event act on them. A click ends in on_clicked_ with the item's own string
// id, not its bus id. In the other direction, the MenuWatch set up by create calls item_changed,
// which raises revision_, the number that GetLayout reports.
constexpr const char* kInterface = "com.canonical.dbusmenu";

// GDBus checks the arguments of incoming calls against these signatures before on_method_call
// runs, which is why handle_call unpacks them without type tests. A changed signature here needs
// the matching format string there, and a new method needs its own branch.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// dbusmenu labels mark a mnemonic with '_' and write a literal one as "__".
// Our items have no mnemonics.
std::string escape_label(const std::string& text) {
  // "save_as" becomes "save__as". Working byte by byte is fine for UTF-8, where the byte of '_'
  // never occurs inside a longer character.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// "&s" lends a pointer into the variant, and emplace_back copies the text, so callers may unref
// the variant as soon as this returns.
std::vector<std::string> string_list(GVariant* strings) {
  std::vector<std::string> out;
  GVariantIter iter;
  const gchar* value = nullptr;
  g_variant_iter_init(&iter, strings);
  while (g_variant_iter_next(&iter, "&s", &value)) out.emplace_back(value);
  return out;
}

std::vector<std::int32_t> int_list(GVariant* ints) {
  std::vector<std::int32_t> out;
  GVariantIter iter;
  gint32 value = 0;
  g_variant_iter_init(&iter, ints);
  while (g_variant_iter_next(&iter, "i", &value)) out.push_back(value);
  return out;
}

// Returns void, which lets handle_call answer and leave in one statement. The invocation is used
// up by this and must not be answered again.
void return_unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item with id %d", id);
}

}  // namespace

Result<std::shared_ptr<DbusMenu>> DbusMenu::create(GDBusConnection* bus, std::string path, MenuPtr menu,
                                                   MenuActivate on_clicked) {
  // The constructor is private, so make_shared cannot be used. The shared_ptr has to exist before
  // the registration, which takes its user data from it.
  std::shared_ptr<DbusMenu> self(new DbusMenu(bus, std::move(path), std::move(menu), std::move(on_clicked)));
  // Static, because GDBus keeps using the table after this function has returned.
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  GError* error = nullptr;
  // Parsed on the first call and shared by every menu exported later.
  static GDBusInterfaceInfo* const interface = interface_from_xml(kIntrospection);
  self->registration_ = g_dbus_connection_register_object(bus, self->path_.c_str(), interface, &vtable,
                                                          weak_data(self), free_weak_data<DbusMenu>, &error);
  // An id of 0 means failure. The destructor tests for the same value and then skips
  // unregistering.
  if (self->registration_ == 0) {
    Error failure("cannot export the tray menu at " + self->path_ + ": " + error->message);
    g_error_free(error);
    return failure;
  }
  // Started only once the object is exported, so a failed export leaves no listeners behind. The
  // listener captures a raw pointer because a shared_ptr would close a cycle: the items would hold
  // this object, which holds the items through menu_.
  self->watch_ = std::make_unique<MenuWatch>(
      self->menu_, [raw = self.get()](const TrayMenuItem& item) { raw->item_changed(item); });
  return self;
}

DbusMenu::DbusMenu(GDBusConnection* bus, std::string path, MenuPtr menu, MenuActivate on_clicked)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      path_(std::move(path)),
      menu_(std::move(menu)),
      on_clicked_(std::move(on_clicked)) {}

DbusMenu::~DbusMenu() {
  // Text changes are cut off first, since item_changed needs bus_, which is released last.
  watch_.reset();
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

const MenuEntry* DbusMenu::entry(std::int32_t id) const {
  // With three entries, ids 1 to 3 map to indexes 0 to 2, while 0 and 4 give null. The test for id
  // < 1 comes before the cast, so a negative id is never turned into a huge unsigned one.
  if (!menu_ || id < 1 || static_cast<std::size_t>(id) > menu_->entries().size()) return nullptr;
  return &menu_->entries()[static_cast<std::size_t>(id) - 1];
}

// The root has no entry but is a valid id, so a null result from entry() alone does not mean
// unknown.
bool DbusMenu::known(std::int32_t id) const { return id == 0 || entry(id) != nullptr; }

// Returns a floating variant, to be taken over by the container it is added to or sunk by the
// caller. An empty `names` asks for all properties. An unknown id would be described like the
// root, so callers test known() first.
GVariant* DbusMenu::properties(std::int32_t id, const std::vector<std::string>& names) const {
  const auto wanted = [&names](const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  const MenuEntry* shown = entry(id);
  if (shown == nullptr) {
    // This marks the root as a node with children, without which a host has no sign that there are
    // entries below it.
    if (wanted("children-display")) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else if (const auto* handle = std::get_if<MenuItemPtr>(shown)) {
    const TrayMenuItem* item = tray_menu_item(*handle);
    if (wanted("label")) {
      g_variant_builder_add(&builder, "{sv}", "label",
                            g_variant_new_string(escape_label(item->text()).c_str()));
    }
    if (wanted("enabled")) {
      g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(item->enabled()));
    }
  } else if (wanted("type")) {
    g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
  }
  return g_variant_builder_end(&builder);
}

GVariant* DbusMenu::layout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; depth -1 means all levels, 0 the node alone.
  if (id == 0 && depth != 0 && menu_) {
    // Any negative depth stays unlimited; a positive one shrinks by a level. With depth 1 the
    // children are built with depth 0, and with -1 they get -1.
    const std::int32_t below = depth < 0 ? -1 : depth - 1;
    const auto count = static_cast<std::int32_t>(menu_->entries().size());
    for (std::int32_t child = 1; child <= count; ++child) {
      g_variant_builder_add(&children, "v", layout(child, below, names));
    }
  }
  // The node takes over the floating properties and uses up the `children` builder, so neither is
  // freed here.
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

bool DbusMenu::event(std::int32_t id, const std::string& event_id) {
  // False is kept for unknown ids; a known id counts as handled even when the event has no effect.
  if (!known(id)) return false;
  if (event_id != "clicked") return true;  // "opened", "closed", "hovered": nothing to do
  const MenuEntry* shown = entry(id);
  const auto* handle = shown ? std::get_if<MenuItemPtr>(shown) : nullptr;
  if (handle == nullptr) return true;  // the root or a separator
  // A host may send a click for an item it shows greyed out; a disabled item
  // does nothing.
  if (!tray_menu_item(*handle)->enabled()) return true;
  const std::string item_id = (*handle)->id();
  const MenuActivate handler = on_clicked_;  // the handler may drop this menu
  if (handler) handler(item_id);
  return true;
}

// Runs only as a listener on items of menu_, so menu_ cannot be null here.
void DbusMenu::item_changed(const TrayMenuItem& item) {
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  const auto count = static_cast<std::int32_t>(menu_->entries().size());
  for (std::int32_t id = 1; id <= count; ++id) {
    const auto* handle = std::get_if<MenuItemPtr>(entry(id));
    // Compares addresses and does not stop at the first match: an item listed at positions 2 and 4
    // is reported under both ids.
    if (handle == nullptr || tray_menu_item(*handle) != &item) continue;
    g_variant_builder_add(&updated, "(i@a{sv})", id, properties(id, {"label"}));
  }
  // The null stands for an empty array of removed properties.
  emit_signal(bus_, path_, kInterface, "ItemsPropertiesUpdated",
              g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
  // Raised before the signal is sent, so that the signal and a later GetLayout give the same
  // number. The first change of a menu announces revision 2.
  ++revision_;
  emit_signal(bus_, path_, kInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

void DbusMenu::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  // A call is handled only when lock_for_call yields a menu.
  if (const auto menu = lock_for_call<DbusMenu>(self, invocation)) {
    menu->handle_call(method, parameters, invocation);
  }
}

void DbusMenu::handle_call(const std::string& method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const auto wanted = string_list(names);
    g_variant_unref(names);
    // An entry's id is a valid parent too; the answer is then that single node without children.
    if (!known(parent)) return return_unknown_id(invocation, parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted)));
  } else if (method == "GetGroupProperties") {
    GVariant* ids_value = nullptr;
    GVariant* names_value = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids_value, &names_value);
    auto ids = int_list(ids_value);
    const auto wanted = string_list(names_value);
    g_variant_unref(ids_value);
    g_variant_unref(names_value);
    // No ids asks for every item.
    if (ids.empty()) {
      // Ids have no gaps, so the first unknown one ends the loop: two entries give 0, 1 and 2.
      for (std::int32_t id = 0; known(id); ++id) ids.push_back(id);
    }
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (std::int32_t id : ids) {
      // Unknown ids are left out of the reply instead of failing the call, unlike in GetProperty.
      if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, properties(id, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!known(id)) return return_unknown_id(invocation, id);
    // The variant is floating and is not handed to a container here, so it is sunk to own it and
    // released after the lookup.
    GVariant* props = g_variant_ref_sink(properties(id, {name}));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    // Not every node has every property: asking a separator for "label" ends here.
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property \"%s\"", id, name);
      return;
    }
    // The reply takes its own reference to `value`, so the one from the lookup is still ours to
    // release.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
    // The click handler runs inside event(), so the host gets its reply only after the handler has
    // returned.
    if (!event(id, event_id)) return return_unknown_id(invocation, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::size_t count = 0;
    std::size_t failed = 0;
    gint32 id = 0;
    const gchar* event_id = nullptr;
    // `event_id` points into the variant that the iterator holds, so the iterator is freed only
    // after the loop.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      ++count;
      if (!event(id, event_id)) {
        ++failed;
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    // The call fails only if every event named an unknown id. In a menu of two entries, events for
    // 1 and 99 succeed with 99 in idErrors, and an empty list succeeds with no errors.
    if (count > 0 && failed == count) {
      // The builder is not passed to a reply on this path, so its contents have to be released by
      // hand.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item with any of the ids given");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!known(id)) return return_unknown_id(invocation, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    GVariant* ids_value = nullptr;
    g_variant_get(parameters, "(@ai)", &ids_value);
    const auto ids = int_list(ids_value);
    g_variant_unref(ids_value);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (std::int32_t id : ids) {
      // Unknown ids are only listed in the reply; the call succeeds even if all of them are
      // unknown.
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    }
    // Nothing ever needs an update before showing: menus do not change shape.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method.c_str());
  }
}

// The answers do not depend on a particular menu, so the user data is left unused and no menu is
// locked.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer) {
  const std::string name(property);
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") {
    return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl" : "ltr");
  }
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  // GDBus expects `error` to be set whenever null is returned.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace quenda::desktop::gtk

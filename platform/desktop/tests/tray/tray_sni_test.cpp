// Tray icons as StatusNotifierItems, against a private session bus on which
// the test plays the panel: it owns org.kde.StatusNotifierWatcher, takes the
// registrations, reads the item's properties and menu, and clicks.
//
// No X display is opened here: the StatusNotifierItem path needs none.
#include <regex>

#include "menu.hpp"
#include "tray_test_support.hpp"

namespace quenda::desktop::gtk {
namespace {

using namespace testing;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Shared between call() and its callback. Once `done` is true, either `value` holds the reply or
// it is null and `error` has the text.
struct Reply {
  bool done = false;
  GVariant* value = nullptr;
  std::string error;
};

// Calls a method and runs the main loop until the answer. The reply (owned by
// the caller), or null with the error in `*error`.
GVariant* call(GDBusConnection* bus, const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               std::string* error = nullptr) {
  // On the heap: a call that times out still answers later.
  auto* reply = new Reply;
  // The item, the menu and the fake panel all live in this process and answer from its main loop,
  // so a blocking call here would stall the very loop that has to produce the reply. The call
  // consumes a floating `parameters`, which is why callers pass g_variant_new() results straight
  // in.
  g_dbus_connection_call(
      bus, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        GError* e = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e != nullptr) {
          r->error = e->message;
          g_error_free(e);
        }
        r->done = true;
      },
      reply);
  if (!pump_until([reply] { return reply->done; })) {
    ADD_FAILURE() << method << " got no answer";
    return nullptr;  // `reply` leaks: its callback may still come
  }
  GVariant* value = reply->value;
  if (value == nullptr) {
    // Passing `error` means that a failure is acceptable: the text is handed over and the test
    // goes on. Without it, a failed call is recorded as a test failure. A successful call leaves
    // `*error` as it was.
    if (error != nullptr) {
      *error = reply->error;
    } else {
      ADD_FAILURE() << method << " failed: " << reply->error;
    }
  }
  delete reply;
  return value;
}

// GVariant's text form of `value`, with type annotations where asked.
std::string printed(GVariant* value, bool annotate = false) {
  gchar* text = g_variant_print(value, annotate);
  std::string out(text);
  g_free(text);
  return out;
}

// The tests address the application's connection by this name, so they reach it whatever
// well-known names it owns or has given up.
std::string unique_name(GDBusConnection* bus) { return g_dbus_connection_get_unique_name(bus); }

// Also false when the call itself fails, which call() records. Tests use it as a pump_until
// condition, so the loop that call() runs is then nested in the outer one.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
  if (reply == nullptr) return false;
  // GVariant writes a gboolean, which is an int; a C++ bool here would be overrun.
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

// A StatusNotifierWatcher as a panel runs one: owns the well-known name and
// records every RegisterStatusNotifierItem with its sender.
class FakeWatcher {
 public:
  // `sender` is the unique name the bus stamps on the message. `service` is what the tray sent: a
  // bus name for the first tray on a connection, an object path for a second one.
  struct Registration {
    std::string sender;
    std::string service;
  };

  // Exports the object before asking for the name, so a tray that reacts to the name's new owner
  // finds the object already there. `this` is the callbacks' user data, so the watcher must stay
  // at one address until the destructor unregisters it.
  explicit FakeWatcher(GDBusConnection* bus) : bus_(bus) {
    static const char* xml = R"xml(
      <node>
        <interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem">
            <arg name="service" type="s" direction="in"/>
          </method>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
        </interface>
      </node>)xml";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          // "&s" borrows the text from `parameters`; the Registration keeps its own copies, which
          // outlive this call.
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeWatcher*>(self)->registrations.push_back({sender, service});
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          // ProtocolVersion is 0; the other declared property, IsStatusNotifierHostRegistered, is
          // true, so the tray sees a panel ready to show it.
          return std::string(property) == "ProtocolVersion" ? g_variant_new_int32(0)
                                                            : g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    EXPECT_NE(registration_, 0u);
    GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", kWatcherName, 4u));
    // Stays 0 when the call fails, so the check below fails in that case too.
    guint32 answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    EXPECT_EQ(answer, 1u) << "the test's watcher did not get its name";
  }

  // Only the object goes away. The bus name stays with the connection until that closes or
  // ReleaseName is called, so a test that wants the watcher gone must do one of these as well.
  ~FakeWatcher() {
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
  }

  // In order of arrival. Tests compare its size to notice a new registration and take the last
  // entry as the newest.
  std::vector<Registration> registrations;

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* node_;
  guint registration_ = 0;
};

// Records the signals that one sender emits.
class SignalLog {
 public:
  // Takes every signal of `sender`, whatever its interface, member or path. Signals sent earlier
  // are not seen, so create the log after the tray is built and before the change under test.
  SignalLog(GDBusConnection* bus, const std::string& sender) : bus_(bus) {
    subscription_ = g_dbus_connection_signal_subscribe(
        bus, sender.c_str(), nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
           GVariant* parameters, gpointer self) {
          static_cast<SignalLog*>(self)->signals.push_back(
              {path, std::string(interface) + "." + member, printed(parameters)});
        },
        this, nullptr);
    // The match rule reaches the bus asynchronously; a round trip on the same
    // connection makes sure the bus has it before the test goes on.
    GVariant* id =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr);
    if (id != nullptr) g_variant_unref(id);
  }
  // The subscription holds a raw `this`, so it must end before the log does.
  ~SignalLog() { g_dbus_connection_signal_unsubscribe(bus_, subscription_); }

  struct Signal {
    std::string path;
    std::string name;  // interface.member
    std::string parameters;
  };
  std::vector<Signal> signals;

  // `name` is the interface and member joined by a dot. The result is a copy, so signals that
  // arrive later do not change it.
  std::vector<Signal> named(const std::string& name) const {
    std::vector<Signal> out;
    for (const auto& s : signals) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }

 private:
  GDBusConnection* bus_;
  guint subscription_ = 0;
};

// One node of a dbusmenu layout, flattened.
struct MenuNode {
  std::int32_t id = 0;
  std::string type;   // "" for a standard item
  std::string label;  // as sent, mnemonics escaped
  // This is also the value when the host is sent no "enabled" property: node_of starts from it and
  // overwrites it only if the key is there.
  bool enabled = true;
  // Compares all four fields, so comparing two vectors of nodes checks the ids, the texts, the
  // states and the order at once.
  bool operator==(const MenuNode&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MenuNode& n) {
  return out << "{" << n.id << ", '" << n.type << "', '" << n.label << "', " << n.enabled << "}";
}

// Each lookup writes only when the key exists with the expected type; otherwise the default stays.
// The "&s" texts belong to `properties` and are copied into the node, so the caller may release
// the dictionary afterwards.
MenuNode node_of(std::int32_t id, GVariant* properties) {
  MenuNode node{id, {}, {}, true};
  const gchar* text = nullptr;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "type", "&s", &text)) node.type = text;
  if (g_variant_lookup(properties, "label", "&s", &text)) node.label = text;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) node.enabled = enabled;
  return node;
}

struct Layout {
  std::uint32_t revision = 0;
  std::string root_children_display;
  std::vector<MenuNode> children;
};

// Reads a GetLayout reply but does not release it; that stays with the caller. Only one level is
// kept, and an entry with children of its own fails the test.
Layout parse_layout(GVariant* reply) {
  Layout out;
  GVariant* root_properties = nullptr;
  GVariantIter* children = nullptr;
  gint32 root = -1;
  // The revision comes first, then the root as id, properties and children. "@a{sv}" hands out a
  // new reference and "av" allocates an iterator, so both are released below.
  g_variant_get(reply, "(u(i@a{sv}av))", &out.revision, &root, &root_properties, &children);
  EXPECT_EQ(root, 0);
  const gchar* display = nullptr;
  if (g_variant_lookup(root_properties, "children-display", "&s", &display)) {
    out.root_children_display = display;
  }
  g_variant_unref(root_properties);
  GVariant* child = nullptr;
  // "v" unwraps each child and gives a new reference, which the last line of the loop body drops.
  while (g_variant_iter_next(children, "v", &child)) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariantIter* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &properties, &grandchildren);
    EXPECT_EQ(g_variant_iter_n_children(grandchildren), 0u) << "item " << id << " has children";
    out.children.push_back(node_of(id, properties));
    g_variant_unref(properties);
    g_variant_iter_free(grandchildren);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  return out;
}

// The test menu as the host should see it.
const std::vector<MenuNode> kTestMenuNodes = {
    {1, "", "About Quenda", true}, {2, "", "Turn on", true},   {3, "", "Show full view", true},
    {4, "separator", "", true},    {5, "", "Not__now", false}, {6, "", "Quit Quenda", true},
};

// Plays application and panel over two connections to one private bus. The tray lives on app_bus_,
// the watcher and all requests on panel_bus_, so each exchange passes through a real bus.
class SniTest : public ::testing::Test {
 protected:
  // The watcher owns its name before a test calls build(), so make_tray finds it and does not take
  // the XEmbed path.
  void SetUp() override {
    std::string why;
    bus_ = PrivateBus::start(&why);
    ASSERT_TRUE(bus_) << why;
    app_bus_ = bus_->connect();
    panel_bus_ = bus_->connect();
    ASSERT_TRUE(app_bus_ && panel_bus_);
    watcher_ = std::make_unique<FakeWatcher>(panel_bus_);
  }

  // The tray and the watcher both work on connections to the bus, so they go first and the bus
  // last.
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    bus_.reset();
  }

  // Builds the tray and waits until it registered with the watcher.
  void build(TrayBuilder builder) {
    // Waiting for growth, not just for an entry, lets a test build more than once: with one
    // registration from an earlier tray, the wait ends only at the second.
    const std::size_t before = watcher_->registrations.size();
    auto tray = make_tray(App(nullptr), std::move(builder), app_bus_);
    ASSERT_TRUE(tray) << tray.error().full();
    tray_ = std::move(tray).value();
    ASSERT_TRUE(pump_until([&] { return watcher_->registrations.size() > before; }))
        << "the tray never registered with the watcher";
    service_ = watcher_->registrations.back().service;
  }

  // The caller owns the result. Null means that the call failed, which call() has recorded. `path`
  // selects another item when the connection carries several.
  GVariant* item_property(const std::string& name, const std::string& path = "/StatusNotifierItem") {
    GVariant* reply = call(panel_bus_, unique_name(app_bus_), path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, name.c_str()));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // "v" takes the value out of its variant with a reference of its own, so it survives the
    // release of `reply`.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // Strings and object paths come back bare, so menu_path() can be used as a path directly; other
  // types come back in annotated text form, such as "false" for a boolean.
  std::string item_string(const std::string& name) {
    GVariant* value = item_property(name);
    if (value == nullptr) return "<none>";
    std::string out = g_variant_get_type_string(value) == std::string("o") ||
                              g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                          ? g_variant_get_string(value, nullptr)
                          : printed(value, true);
    g_variant_unref(value);
    return out;
  }

  std::string menu_path() { return item_string("Menu"); }

  // Asks the item for its menu path on each call, so every menu request makes two round trips and
  // needs an item that is still registered.
  GVariant* menu_call(const std::string& method, GVariant* parameters, std::string* error = nullptr) {
    return call(panel_bus_, unique_name(app_bus_), menu_path(), kMenuInterface, method, parameters, error);
  }

  // Starts at item 0, the root that parse_layout expects. A failed call gives an empty Layout,
  // with revision 0 and no children, which the comparisons then reject.
  Layout layout() {
    GVariant* reply = menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return {};
    Layout out = parse_layout(reply);
    g_variant_unref(reply);
    return out;
  }

  // Tests read the recorder as soon as this returns, so they count on the handler having run
  // before Event is answered. The same holds for activate().
  void click_menu(std::int32_t id, std::string* error = nullptr) {
    GVariant* reply =
        menu_call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
    if (reply != nullptr) g_variant_unref(reply);
  }

  void activate(const char* method, int x, int y) {
    GVariant* reply = call(panel_bus_, unique_name(app_bus_), "/StatusNotifierItem", kItemInterface, method,
                           g_variant_new("(ii)", x, y));
    if (reply != nullptr) g_variant_unref(reply);
  }

  std::unique_ptr<PrivateBus> bus_;
  GDBusConnection* app_bus_ = nullptr;
  // Not constant over a test: the panel restart test closes this connection and puts a new one
  // here.
  GDBusConnection* panel_bus_ = nullptr;
  std::unique_ptr<FakeWatcher> watcher_;
  // Declared before tray_ and so destroyed after it, because the tray's handlers write into it.
  Recorder recorder_;
  TrayPtr tray_;
  std::string service_;
};

TEST_F(SniTest, RegistersUnderItsOwnNameAndShowsIconTooltipAndMenu) {
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder("main");
  // Two pixels, RGBA 10 20 30 40 and ff 00 80 c0.
  builder.icon = Image{2, 1, {0x10, 0x20, 0x30, 0x40, 0xff, 0x00, 0x80, 0xc0}};
  builder.tooltip = "Quenda - Off";
  builder.menu = menu.menu;
  builder.menu_on_left_click = false;
  build(std::move(builder));

  const std::regex name("org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) + "-[0-9]+");
  EXPECT_TRUE(std::regex_match(service_, name)) << service_;
  // The name the tray announced must belong to the connection it registered from; GetNameOwner
  // below confirms this from the bus's side.
  EXPECT_EQ(watcher_->registrations.back().sender, unique_name(app_bus_));
  GVariant* owner = call(panel_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", service_.c_str()));
  ASSERT_NE(owner, nullptr);
  const gchar* owner_name = nullptr;
  g_variant_get(owner, "(&s)", &owner_name);
  // One side is a std::string, so the contents are compared, not the pointers. `owner_name` points
  // into `owner`, which is released only afterwards.
  EXPECT_EQ(owner_name, unique_name(app_bus_));
  g_variant_unref(owner);

  EXPECT_EQ(item_string("Category"), "ApplicationStatus");
  EXPECT_EQ(item_string("Status"), "Active");
  EXPECT_TRUE(std::regex_match(item_string("Id"), std::regex(".+-main"))) << item_string("Id");
  EXPECT_EQ(item_string("ItemIsMenu"), "false");
  // ARGB32 in network byte order: alpha first.
  EXPECT_EQ(item_string("IconPixmap"), "[(2, 1, [byte 0x40, 0x10, 0x20, 0x30, 0xc0, 0xff, 0x00, 0x80])]");
  // The tooltip goes into the third field, the title; the icon name, the pixmaps and the body text
  // stay empty.
  EXPECT_EQ(item_string("ToolTip"), "('', @a(iiay) [], 'Quenda - Off', '')");
  EXPECT_NE(menu_path(), "/");

  auto rect = tray_->rect();
  ASSERT_TRUE(rect);
  EXPECT_FALSE(rect->has_value()) << "a StatusNotifierItem has no known rectangle";
}

TEST_F(SniTest, MenuLayoutListsItemsAndSeparatorInOrder) {
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder();
  builder.menu = menu.menu;
  build(std::move(builder));

  const Layout shown = layout();
  EXPECT_EQ(shown.root_children_display, "submenu");
  // Ids count from 1 in menu order and the separator takes one too, so "Quit Quenda" is 6. The
  // underscore of "Not_now" arrives doubled, or the host would read it as a mnemonic.
  EXPECT_EQ(shown.children, kTestMenuNodes);

  // The same through the per-item calls.
  GVariant* group =
      menu_call("GetGroupProperties",
                g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, nullptr, 0, 4),
                              g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(group, nullptr);
  std::vector<MenuNode> nodes;
  GVariantIter* iter = nullptr;
  g_variant_get(group, "(a(ia{sv}))", &iter);
  gint32 id = 0;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(iter, "(i@a{sv})", &id, &properties)) {
    // The empty id list asks for every node, and that includes the root, which kTestMenuNodes does
    // not list.
    if (id != 0) nodes.push_back(node_of(id, properties));
    g_variant_unref(properties);
  }
  g_variant_iter_free(iter);
  g_variant_unref(group);
  EXPECT_EQ(nodes, kTestMenuNodes);

  GVariant* label = menu_call("GetProperty", g_variant_new("(is)", 6, "label"));
  ASSERT_NE(label, nullptr);
  // The angle brackets mark a variant and the trailing comma a tuple of one.
  EXPECT_EQ(printed(label), "(<'Quit Quenda'>,)");
  g_variant_unref(label);

  std::string error;
  // The menu's last id is 6, so 7 is the first one that must be refused. Passing `error` keeps the
  // expected failure from failing the test.
  EXPECT_EQ(menu_call("GetLayout", g_variant_new("(ii@as)", 7, -1, g_variant_new_strv(nullptr, 0)), &error),
            nullptr);
  EXPECT_NE(error.find("no menu item with id 7"), std::string::npos) << error;
}

TEST_F(SniTest, MenuClicksReachTheHandlerWithTheItemId) {
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder();
  builder.menu = menu.menu;
  build(std::move(builder));

  click_menu(6);
  click_menu(2);
  click_menu(5);  // disabled: nothing
  click_menu(4);  // the separator: nothing
  // Four clicks, two events. The clicks on 5 and 4 were sent without an error string, so they must
  // also be answered without an error: ignoring a click is not a failure.
  EXPECT_EQ(recorder_.menu_events, (std::vector<std::string>{"quit", "toggle"}));

  std::string error;
  click_menu(42, &error);
  EXPECT_NE(error.find("no menu item with id 42"), std::string::npos) << error;

  // A group: one unknown id is reported, the others run.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // Item 1 exists and is enabled, so it runs and adds "about" although the next entry is unknown.
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 99, "clicked", g_variant_new_int32(0), 0u);
  // Item 3 exists, so it is not reported as unknown, but "hovered" is not a click, so no handler
  // runs either.
  g_variant_builder_add(&events, "(isvu)", 3, "hovered", g_variant_new_int32(0), 0u);
  GVariant* reply = menu_call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(printed(reply), "([99],)");
  g_variant_unref(reply);
  EXPECT_EQ(recorder_.menu_events, (std::vector<std::string>{"quit", "toggle", "about"}));
  EXPECT_TRUE(recorder_.tray_events.empty());
}

TEST_F(SniTest, SetTextUpdatesTheHostsMenu) {
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder();
  builder.menu = menu.menu;
  build(std::move(builder));
  // The baseline for the revision checks: a single change of text must raise it by exactly one.
  const std::uint32_t revision = layout().revision;
  SignalLog log(panel_bus_, unique_name(app_bus_));

  ASSERT_TRUE(menu.toggle->set_text("Turn off_now"));
  // Only LayoutUpdated is waited for, while ItemsPropertiesUpdated is read right after without a
  // wait. The test therefore needs the property signal to be sent first.
  ASSERT_TRUE(pump_until([&] { return !log.named(std::string(kMenuInterface) + ".LayoutUpdated").empty(); }));
  const auto updated = log.named(std::string(kMenuInterface) + ".ItemsPropertiesUpdated");
  ASSERT_EQ(updated.size(), 1u);
  // Item 2 is the toggle. The host gets "Turn off__now" with the underscore escaped, while text()
  // below still returns "Turn off_now" as it was set.
  EXPECT_EQ(updated[0].parameters, "([(2, {'label': <'Turn off__now'>})], [])");
  EXPECT_EQ(updated[0].path, menu_path());
  const auto relaid = log.named(std::string(kMenuInterface) + ".LayoutUpdated");
  EXPECT_EQ(relaid[0].parameters, "(" + std::to_string(revision + 1) + ", 0)");

  const Layout shown = layout();
  EXPECT_EQ(shown.revision, revision + 1);
  // Stops the test on a short layout before children[1] is read.
  ASSERT_EQ(shown.children.size(), kTestMenuNodes.size());
  EXPECT_EQ(shown.children[1].label, "Turn off__now");
  EXPECT_EQ(menu.toggle->text(), "Turn off_now");
}

TEST_F(SniTest, SetIconAndTooltipSignalAndShowTheNewValues) {
  TrayBuilder builder = recorder_.builder();
  builder.icon = test_image(2, 2, 1);
  builder.tooltip = "Quenda - Off";
  build(std::move(builder));
  SignalLog log(panel_bus_, unique_name(app_bus_));

  ASSERT_TRUE(tray_->set_icon(Image{1, 1, {1, 2, 3, 4}}));
  ASSERT_TRUE(tray_->set_tooltip("Quenda - On"));
  // The tooltip is changed last and the bus keeps the order of one sender's messages, so once
  // NewToolTip is here, NewIcon must be in the log as well.
  ASSERT_TRUE(pump_until([&] { return !log.named(std::string(kItemInterface) + ".NewToolTip").empty(); }));
  EXPECT_EQ(log.named(std::string(kItemInterface) + ".NewIcon").size(), 1u);
  EXPECT_EQ(log.named(std::string(kItemInterface) + ".NewIcon")[0].path, "/StatusNotifierItem");
  // RGBA 1, 2, 3, 4 goes out as ARGB, so the alpha byte 4 moves to the front.
  EXPECT_EQ(item_string("IconPixmap"), "[(1, 1, [byte 0x04, 0x01, 0x02, 0x03])]");
  EXPECT_EQ(item_string("ToolTip"), "('', @a(iiay) [], 'Quenda - On', '')");
}

struct ActivateCase {
  const char* name;
  bool menu_on_left_click;
  bool with_menu;
  // The expected outcome: false only if the menu opens on a left click and there is a menu to
  // open. A tray without a menu still delivers the click.
  bool left_click_delivered;
};

class SniActivateTest : public SniTest, public ::testing::WithParamInterface<ActivateCase> {};

TEST_P(SniActivateTest, ActivateIsALeftClickUnlessTheMenuOpensOnIt) {
  const ActivateCase& c = GetParam();
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder();
  if (c.with_menu) builder.menu = menu.menu;
  builder.menu_on_left_click = c.menu_on_left_click;
  build(std::move(builder));

  // ItemIsMenu tells the panel to open the menu itself, so it must be the opposite of delivering
  // the click.
  EXPECT_EQ(item_string("ItemIsMenu"), c.left_click_delivered ? "false" : "true");
  activate("Activate", 1210, 788);
  // The middle click is delivered in every case, whatever the menu setting. The negative y checks
  // that coordinates keep their sign.
  activate("SecondaryActivate", 15, -3);

  const auto clicks = recorder_.all<TrayClick>();
  // Equal sizes mean that nothing but clicks was recorded.
  ASSERT_EQ(recorder_.tray_events.size(), clicks.size());
  ASSERT_EQ(clicks.size(), c.left_click_delivered ? 2u : 1u);
  if (c.left_click_delivered) {
    const TrayClick& left = clicks[0];
    EXPECT_EQ(left.position, (PhysicalPosition{1210, 788}));
    // The item's real place is unknown, so the rectangle is an empty one at the click's position.
    EXPECT_EQ(left.rect, (Rect{PhysicalPosition{1210, 788}, PhysicalSize{0, 0}}));
    EXPECT_EQ(left.button, MouseButton::left);
    EXPECT_EQ(left.button_state, MouseButtonState::up);
  }
  // Last in both outcomes: index 1 after a left click, index 0 without one. The size check above
  // makes sure that it exists.
  const TrayClick& middle = clicks.back();
  EXPECT_EQ(middle.position, (PhysicalPosition{15, -3}));
  EXPECT_EQ(middle.rect, (Rect{PhysicalPosition{15, -3}, PhysicalSize{0, 0}}));
  EXPECT_EQ(middle.button, MouseButton::middle);
  EXPECT_EQ(middle.button_state, MouseButtonState::up);
}

INSTANTIATE_TEST_SUITE_P(Cases, SniActivateTest,
                         ::testing::Values(ActivateCase{"MenuNotOnLeftClick", false, true, true},
                                           ActivateCase{"MenuOnLeftClick", true, true, false},
                                           ActivateCase{"MenuOnLeftClickButNoMenu", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SniTest, RegistersAgainWithANewWatcherAfterAPanelRestart) {
  build(recorder_.builder());
  const std::string service = service_;

  // The panel goes away: its connection closes and the name loses its owner.
  watcher_.reset();
  GDBusConnection* old_panel = panel_bus_;
  // The watcher was dropped first because its destructor still unregisters on this connection.
  // Closing the connection is what makes the bus take the name away.
  g_dbus_connection_close_sync(old_panel, nullptr, nullptr);
  panel_bus_ = bus_->connect();
  ASSERT_TRUE(pump_until([&] { return !name_has_owner(panel_bus_, kWatcherName); }));
  // Runs the loop a little longer, so that the tray can handle the loss of the old owner before a
  // new one appears.
  pump_for(100ms);

  watcher_ = std::make_unique<FakeWatcher>(panel_bus_);
  ASSERT_TRUE(pump_until([&] { return !watcher_->registrations.empty(); }))
      << "the tray did not register with the new watcher";
  // The tray was not rebuilt: it must come back by itself and under the name it had before.
  EXPECT_EQ(watcher_->registrations[0].service, service);
  EXPECT_EQ(item_string("Status"), "Active");
}

TEST_F(SniTest, DroppingTheTrayReleasesItsNameAndObjects) {
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder();
  builder.menu = menu.menu;
  build(std::move(builder));
  // Read while the item still answers; after the tray is dropped, its Menu property can no longer
  // be asked for.
  const std::string path = menu_path();
  ASSERT_TRUE(name_has_owner(panel_bus_, service_));

  tray_.reset();
  EXPECT_TRUE(pump_until([&] { return !name_has_owner(panel_bus_, service_); }));
  std::string error;
  // app_bus_ stays open and is addressed by its unique name, so an error here means that the
  // object is gone, not the connection.
  EXPECT_EQ(call(panel_bus_, unique_name(app_bus_), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                 "Get", g_variant_new("(ss)", kItemInterface, "Id"), &error),
            nullptr);
  EXPECT_EQ(call(panel_bus_, unique_name(app_bus_), path, kMenuInterface, "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error),
            nullptr);
  // Changing an item of the menu after the tray is gone touches nothing.
  EXPECT_TRUE(menu.toggle->set_text("Turn off"));
}

TEST_F(SniTest, AHandlerMayDropTheTrayWhileItRuns) {
  TestMenu menu = make_test_menu();
  // Each pass builds its own tray, since the handler of the pass before has dropped the last one.
  for (const bool from_menu : {true, false}) {
    SCOPED_TRACE(from_menu ? "menu click" : "activate");
    TrayBuilder builder = recorder_.builder();
    builder.menu = menu.menu;
    builder.menu_on_left_click = false;
    builder.on_menu_event = [this](App&, const std::string& id) {
      // Copied before the tray goes, so the record does not depend on how long `id` stays valid.
      recorder_.menu_events.push_back(id);
      tray_.reset();
    };
    builder.on_tray_event = [this](App&, const TrayEvent& event) {
      recorder_.tray_events.push_back(event);
      tray_.reset();
    };
    build(std::move(builder));
    // Kept for the check after the handler has run, when there is no tray left to ask.
    const std::string service = service_;
    if (from_menu) {
      click_menu(1);
    } else {
      activate("Activate", 1, 2);
    }
    EXPECT_EQ(tray_, nullptr);
    EXPECT_TRUE(pump_until([&] { return !name_has_owner(panel_bus_, service); }));
  }
  // One event from each pass: item 1 gave "about" in the first, Activate gave the click in the
  // second.
  EXPECT_EQ(recorder_.menu_events, (std::vector<std::string>{"about"}));
  EXPECT_EQ(recorder_.all<TrayClick>().size(), 1u);
}

TEST_F(SniTest, ASecondTrayOnTheSameConnectionRegistersByObjectPath) {
  build(recorder_.builder("main"));
  const std::string first = service_;
  // Declared before `second`, so it outlives the tray that reports to it.
  Recorder second_recorder;
  auto second = make_tray(App(nullptr), second_recorder.builder("second"), app_bus_);
  ASSERT_TRUE(second) << second.error().full();
  ASSERT_TRUE(pump_until([&] { return watcher_->registrations.size() == 2; }));
  const std::string path = watcher_->registrations[1].service;
  EXPECT_NE(path, first);
  // rfind with position 0 is a prefix test: the second item must lie below the path that the first
  // one uses.
  ASSERT_EQ(path.rfind("/StatusNotifierItem/", 0), 0u) << path;

  GVariant* id = item_property("Id", path);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(std::regex_match(g_variant_get_string(id, nullptr), std::regex(".+-second")));
  g_variant_unref(id);

  GVariant* reply =
      call(panel_bus_, unique_name(app_bus_), path, kItemInterface, "Activate", g_variant_new("(ii)", 5, 6));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  // The click went to the second item's path, so only its recorder may have it; the first tray
  // shares the connection but must stay silent.
  EXPECT_EQ(second_recorder.all<TrayClick>().size(), 1u);
  EXPECT_TRUE(recorder_.tray_events.empty());
}

TEST_F(SniTest, WithoutWatcherOrDisplayTheTrayFailsCleanly) {
  // Dropping the watcher leaves its name owned by panel_bus_, so the name is released by hand
  // below.
  watcher_.reset();
  GVariant* released = call(panel_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kWatcherName));
  if (released != nullptr) g_variant_unref(released);
  ASSERT_FALSE(name_has_owner(panel_bus_, kWatcherName));

  // This process never opened a display, so neither kind of icon is possible.
  auto tray = make_tray(App(nullptr), recorder_.builder(), app_bus_);
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().full().find("X display"), std::string::npos) << tray.error().full();
}

// ---- input checks (no bus needed) ----------------------------------------------------

class ForeignItem final : public MenuItem {
 public:
  const std::string& id() const override { return id_; }
  std::string text() const override { return "foreign"; }
  Result<void> set_text(std::string) override { return {}; }

 private:
  std::string id_ = "foreign";
};

TEST(TrayInput, RejectsTextThatIsNotUtf8) {
  const std::string bad = "Turn \xff on";
  // The length is given because the constructor would otherwise stop at the NUL and make a plain,
  // valid "a".
  const std::string nul("a\0b", 3);
  EXPECT_FALSE(make_menu_item("x", bad, true));
  EXPECT_FALSE(make_menu_item("x", nul, true));

  auto item = make_menu_item("x", "Turn on", true);
  ASSERT_TRUE(item);
  EXPECT_FALSE((*item)->set_text(bad));
  // A refused text leaves the item as it was.
  EXPECT_EQ((*item)->text(), "Turn on");

  Recorder recorder;
  TrayBuilder bad_tooltip = recorder.builder();
  bad_tooltip.tooltip = bad;
  // The same bad text is tried as the tooltip and as the tray's id. No bus is passed, and the
  // error must speak of UTF-8, so the text is refused before the lack of a bus or display matters.
  for (const TrayBuilder& builder : {bad_tooltip, recorder.builder(bad)}) {
    auto tray = make_tray(App(nullptr), builder, nullptr);
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().message().find("UTF-8"), std::string::npos);
  }
}

TEST(TrayInput, RejectsIconsOfTheWrongSize) {
  struct Case {
    Image icon;
    const char* why;
  };
  // A 2 by 2 icon needs 2 * 2 * 4 = 16 bytes, so 15 and 17 miss on either side. The 1025 pixel
  // icon has the right number of bytes, so only its width can be the reason.
  const Case cases[] = {
      {Image{0, 0, {}}, "empty"},
      {Image{2, 2, std::vector<std::uint8_t>(15)}, "one byte short"},
      {Image{2, 2, std::vector<std::uint8_t>(17)}, "one byte long"},
      {Image{1025, 1, std::vector<std::uint8_t>(1025 * 4)}, "too wide"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    TrayBuilder builder = recorder.builder();
    builder.icon = c.icon;
    auto tray = make_tray(App(nullptr), builder, nullptr);
    ASSERT_FALSE(tray) << c.why;
    EXPECT_NE(tray.error().message().find("tray icon"), std::string::npos) << c.why;
  }
}

TEST(TrayInput, MenusTakeOnlyThisBackendsItems) {
  auto own = make_menu_item("about", "About", true);
  ASSERT_TRUE(own);
  auto foreign = make_menu({*own, Separator{}, MenuItemPtr(std::make_shared<ForeignItem>())});
  ASSERT_FALSE(foreign);
  // Entries are counted from 1 and separators count, so the foreign item after `own` and the
  // separator is entry 3.
  EXPECT_NE(foreign.error().message().find("entry 3"), std::string::npos);
  EXPECT_FALSE(make_menu({*own, MenuItemPtr()}));

  // The same item may stand in one menu twice, and both places count as entries.
  auto menu = make_menu({*own, Separator{}, *own});
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)->entries().size(), 3u);
}

}  // namespace
}  // namespace quenda::desktop::gtk

// Without a StatusNotifierWatcher (no session bus, or a bus where no panel
// owns the watcher's name) make_tray gives an XEmbed icon, which waits for a
// tray host: its rectangle is empty until one embeds it.
#include "tray_test_support.hpp"

namespace quenda::desktop::gtk {
namespace {

using namespace testing;

// A display without a tray host, once per process (GTK keeps its display).
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment(/*with_tray_host=*/false));

PhysicalSize size_of(const TrayPtr& tray) {
  auto rect = tray->rect();
  EXPECT_TRUE(rect);
  if (!rect || !rect->has_value()) {
    ADD_FAILURE() << "an XEmbed icon always has a rectangle, empty or not";
    return {};
  }
  return std::get<PhysicalSize>((*rect)->size);
}

std::vector<std::string> bus_names(GDBusConnection* bus) {
  std::vector<std::string> names;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return names;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

TEST(TrayFallback, WithoutABusTheIconIsXembedAndEmbedsOnceAHostAppears) {
  Recorder recorder;
  TrayBuilder builder = recorder.builder();
  builder.icon = test_image(16, 16, 3);
  builder.tooltip = "Quenda - Off";
  builder.menu = make_test_menu().menu;
  auto tray = make_tray(App(nullptr), builder, nullptr);
  ASSERT_TRUE(tray) << tray.error().full();
  pump_for(200ms);
  EXPECT_EQ(size_of(*tray), (PhysicalSize{0, 0})) << "embedded with no tray host";
  EXPECT_TRUE((*tray)->set_icon(test_image(8, 8, 9)));
  EXPECT_TRUE((*tray)->set_tooltip("Quenda - On"));

  // The rectangle is read anew each time: it appears once a host embeds it.
  std::string why;
  auto host = PrivateDisplay::start_tray_host(&why);
  ASSERT_TRUE(host) << why;
  EXPECT_TRUE(pump_until([&] {
    const PhysicalSize size = size_of(*tray);
    return size.width > 0 && size.height > 0;
  })) << "the icon did not embed in the tray host that appeared";
  tray->reset();
  host.reset();
  pump_for(100ms);
}

TEST(TrayFallback, OnABusWithoutWatcherTheIconIsXembed) {
  std::string why;
  auto bus = PrivateBus::start(&why);
  ASSERT_TRUE(bus) << why;
  GDBusConnection* connection = bus->connect();
  ASSERT_NE(connection, nullptr);

  Recorder recorder;
  auto tray = make_tray(App(nullptr), recorder.builder(), connection);
  ASSERT_TRUE(tray) << tray.error().full();
  EXPECT_EQ(size_of(*tray), (PhysicalSize{0, 0}));
  for (const std::string& name : bus_names(connection)) {
    EXPECT_EQ(name.find("StatusNotifierItem"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quenda::desktop::gtk

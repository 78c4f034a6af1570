// XEmbed tray icons on a private X display with a tray host (trayer): the
// icon embeds, real pointer clicks (xdotool) reach the handlers, the right
// button pops the menu, and the icon and tooltip show what was set.
#include "tray_test_support.hpp"

namespace quenda::desktop::gtk {
namespace {

using namespace testing;

// One display and one tray host for the process (GTK keeps its display).
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment(/*with_tray_host=*/true));

struct Point {
  int x = 0;
  int y = 0;
};

Point centre(const Rect& rect) {
  const auto& at = std::get<PhysicalPosition>(rect.position);
  const auto& size = std::get<PhysicalSize>(rect.size);
  return {at.x + static_cast<int>(size.width / 2), at.y + static_cast<int>(size.height / 2)};
}

bool has_area(const Rect& rect) {
  const auto& size = std::get<PhysicalSize>(rect.size);
  return size.width > 0 && size.height > 0;
}

// The GtkMenu shown on screen, or null.
GtkMenu* shown_menu() {
  GList* windows = gtk_window_list_toplevels();
  GtkMenu* found = nullptr;
  for (GList* l = windows; l != nullptr; l = l->next) {
    GtkWidget* window = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(window) || !GTK_IS_BIN(window)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_MENU(child)) found = GTK_MENU(child);
  }
  g_list_free(windows);
  return found;
}

std::vector<GtkWidget*> menu_widgets(GtkMenu* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

// Each entry's label, "---" for a separator, "(off)" after a disabled item.
std::vector<std::string> menu_labels(GtkMenu* menu) {
  std::vector<std::string> out;
  for (GtkWidget* widget : menu_widgets(menu)) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      out.emplace_back("---");
      continue;
    }
    std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (!gtk_widget_get_sensitive(widget)) label += " (off)";
    out.push_back(label);
  }
  return out;
}

Point screen_centre(GtkWidget* widget) {
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  return {x + area.x + area.width / 2, y + area.y + area.height / 2};
}

// The colour of one screen pixel, 0xRRGGBB.
std::uint32_t screen_pixel(Point at) {
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at.x, at.y, 1, 1);
  if (pixel == nullptr) return 0xffffffffu;
  const guint8* p = gdk_pixbuf_read_pixels(pixel);
  const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  g_object_unref(pixel);
  return rgb;
}

Image solid_image(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 0xff});
  return image;
}

// The text of the tooltip window on screen, or "".
std::string shown_tooltip() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    GtkWidget* window = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(window)) continue;
    if (std::string(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow") continue;
    std::vector<GtkWidget*> pending{window};
    while (!pending.empty()) {
      GtkWidget* w = pending.back();
      pending.pop_back();
      if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w)) text += gtk_label_get_text(GTK_LABEL(w));
      if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c != nullptr; c = c->next) pending.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    }
  }
  g_list_free(windows);
  return text;
}

class XembedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tray_.reset();
    // A menu left open would hold the pointer grab into the next test.
    if (GtkMenu* menu = shown_menu()) gtk_menu_popdown(menu);
    pump_for(50ms);
  }

  // Builds the tray without a session bus and waits until the host embedded
  // it; returns its rectangle. (An icon without an image stays 1 x 1, so
  // every tray here has one.)
  Rect build(TrayBuilder builder) {
    if (!builder.icon) builder.icon = test_image(16, 16, 5);
    auto tray = make_tray(App(nullptr), std::move(builder), nullptr);
    EXPECT_TRUE(tray) << tray.error().full();
    if (!tray) return {};
    tray_ = std::move(tray).value();
    Rect rect;
    const bool embedded = pump_until([&] {
      auto r = tray_->rect();
      if (!r || !r->has_value()) return false;
      rect = **r;
      return has_area(rect);
    });
    EXPECT_TRUE(embedded) << "the tray host never embedded the icon";
    // Let the host finish placing it before anyone clicks.
    pump_for(200ms);
    auto settled = tray_->rect();
    return settled && settled->has_value() ? **settled : rect;
  }

  // Builds the tray, clicks the middle of its icon `count` times with
  // `button` and returns the icon's rectangle.
  Rect build_and_click(TrayBuilder builder, int button, int count = 1) {
    const Rect rect = build(std::move(builder));
    const Point at = centre(rect);
    EXPECT_EQ(PrivateDisplay::click(at.x, at.y, button, count), 0);
    return rect;
  }

  Recorder recorder_;
  TrayPtr tray_;
};

TEST_F(XembedTest, EmbedsInTheTrayHostAndReportsWhereItIs) {
  TrayBuilder builder = recorder_.builder();
  builder.icon = solid_image(0xd0, 0x20, 0x20);
  const Rect rect = build(std::move(builder));
  ASSERT_TRUE(has_area(rect));
  const auto& at = std::get<PhysicalPosition>(rect.position);
  const auto& size = std::get<PhysicalSize>(rect.size);
  // trayer sits at the bottom right of the 1280 x 800 screen, 32 pixels high.
  EXPECT_GE(at.x, 640);
  EXPECT_GE(at.y, 800 - 32);
  EXPECT_LE(at.x + static_cast<int>(size.width), 1280);
  EXPECT_LE(at.y + static_cast<int>(size.height), 800);
  // A real icon, not the 1 x 1 window an icon has before the host sizes it.
  EXPECT_GE(size.width, 16u);
  EXPECT_GE(size.height, 16u);
  EXPECT_EQ(screen_pixel(centre(rect)), 0xd02020u) << "the icon is not drawn where it says";
}

TEST_F(XembedTest, LeftClickIsAPressThenAReleaseWithTheIconsRectangle) {
  TrayBuilder builder = recorder_.builder();
  builder.menu = make_test_menu().menu;
  builder.menu_on_left_click = false;
  const Rect rect = build_and_click(std::move(builder), 1);
  const Point at = centre(rect);
  ASSERT_TRUE(pump_until([&] { return recorder_.tray_events.size() >= 2; }));
  pump_for(100ms);

  const auto clicks = recorder_.all<TrayClick>();
  ASSERT_EQ(clicks.size(), 2u);
  ASSERT_EQ(recorder_.tray_events.size(), 2u);
  EXPECT_EQ(clicks[0].button_state, MouseButtonState::down);
  EXPECT_EQ(clicks[1].button_state, MouseButtonState::up);
  for (const TrayClick& click : clicks) {
    EXPECT_EQ(click.button, MouseButton::left);
    EXPECT_EQ(click.position, (PhysicalPosition{at.x, at.y}));
    EXPECT_EQ(click.rect, rect);
  }
  EXPECT_EQ(shown_menu(), nullptr) << "a left click opened the menu";
  EXPECT_TRUE(recorder_.menu_events.empty());
}

TEST_F(XembedTest, DoubleClickIsReportedBetweenTheClicks) {
  const Rect rect = build_and_click(recorder_.builder(), 1, 2);
  const Point at = centre(rect);
  ASSERT_TRUE(pump_until([&] { return recorder_.tray_events.size() >= 5; }));

  // press, release, press, double click, release
  const auto& events = recorder_.tray_events;
  ASSERT_EQ(events.size(), 5u);
  ASSERT_TRUE(std::holds_alternative<TrayDoubleClick>(events[3]));
  const auto& twice = std::get<TrayDoubleClick>(events[3]);
  EXPECT_EQ(twice.button, MouseButton::left);
  EXPECT_EQ(twice.position, (PhysicalPosition{at.x, at.y}));
  EXPECT_EQ(twice.rect, rect);
  const MouseButtonState states[] = {MouseButtonState::down, MouseButtonState::up, MouseButtonState::down,
                                     MouseButtonState::up};
  const std::size_t click_at[] = {0, 1, 2, 4};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::holds_alternative<TrayClick>(events[click_at[i]])) << i;
    EXPECT_EQ(std::get<TrayClick>(events[click_at[i]]).button_state, states[i]) << i;
  }
}

TEST_F(XembedTest, RightClickShowsTheMenuWhoseItemsReachTheHandler) {
  TestMenu menu = make_test_menu();
  TrayBuilder builder = recorder_.builder();
  builder.menu = menu.menu;
  builder.menu_on_left_click = false;
  // Like the application's quit, the handler ends the tray (and its menu)
  // from inside the menu's own activation.
  builder.on_menu_event = [this](App&, const std::string& id) {
    recorder_.menu_events.push_back(id);
    tray_.reset();
  };
  build_and_click(std::move(builder), 3);
  ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; })) << "no menu on a right click";
  GtkMenu* shown = shown_menu();
  EXPECT_EQ(menu_labels(shown), (std::vector<std::string>{"About Quenda", "Turn on", "Show full view", "---",
                                                          "Not_now (off)", "Quit Quenda"}));
  ASSERT_FALSE(recorder_.all<TrayClick>().empty());
  const TrayClick first = recorder_.all<TrayClick>()[0];
  EXPECT_EQ(first.button, MouseButton::right);
  EXPECT_EQ(first.button_state, MouseButtonState::down);

  // A text change shows at once, even in the open menu.
  ASSERT_TRUE(menu.toggle->set_text("Turn off"));
  EXPECT_EQ(menu_labels(shown)[1], "Turn off");

  // GTK ignores a release that comes right after the menu opened.
  pump_for(600ms);
  const Point quit = screen_centre(menu_widgets(shown)[5]);
  ASSERT_EQ(PrivateDisplay::click(quit.x, quit.y, 1), 0);
  ASSERT_TRUE(pump_until([&] { return !recorder_.menu_events.empty(); }));
  EXPECT_EQ(recorder_.menu_events, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(tray_, nullptr);
  EXPECT_TRUE(pump_until([] { return shown_menu() == nullptr; }));
}

TEST_F(XembedTest, WithTheMenuOnLeftClickALeftClickOpensItInsteadOfReachingTheHandler) {
  TrayBuilder builder = recorder_.builder();
  builder.menu = make_test_menu().menu;
  builder.menu_on_left_click = true;
  build_and_click(std::move(builder), 1);
  ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; })) << "no menu on a left click";
  pump_for(100ms);
  EXPECT_TRUE(recorder_.tray_events.empty());
}

TEST_F(XembedTest, SetIconAndTooltipShowOnScreen) {
  TrayBuilder builder = recorder_.builder();
  builder.icon = solid_image(0xd0, 0x20, 0x20);
  builder.tooltip = "Quenda - Off";
  const Rect rect = build(std::move(builder));
  const Point at = centre(rect);
  ASSERT_EQ(screen_pixel(at), 0xd02020u);

  ASSERT_TRUE(tray_->set_icon(solid_image(0x20, 0xc0, 0x30)));
  EXPECT_TRUE(pump_until([&] { return screen_pixel(at) == 0x20c030u; })) << "the new icon is not drawn";

  ASSERT_TRUE(tray_->set_tooltip("Quenda - On"));
  ASSERT_EQ(PrivateDisplay::move_pointer(at.x, at.y), 0);
  EXPECT_TRUE(pump_until([] { return shown_tooltip() == "Quenda - On"; }))
      << "tooltip shown: '" << shown_tooltip() << "'";
}

}  // namespace
}  // namespace quenda::desktop::gtk

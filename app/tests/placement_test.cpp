// Where the popover goes: the card beside the tray icon, inside the work
// area of the right monitor, in physical pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_test_support.hpp"
#include "popover/popover.hpp"

namespace quenda::app::popover {
namespace {

using desktop::LogicalPosition;
using desktop::LogicalSize;
using desktop::Monitor;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::int32_t wx,
                std::int32_t wy, std::uint32_t ww, std::uint32_t wh, double scale = 1.0) {
  Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {wx, wy};
  m.work_size = {ww, wh};
  m.scale_factor = scale;
  return m;
}

TrayRect icon(double x, double y, double w = 24, double h = 24) { return TrayRect{true, x, y, w, h}; }

TEST(PopoverPosition, Table) {
  const Monitor bottom_panel = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
  const Monitor top_panel = monitor(0, 0, 1920, 1080, 0, 32, 1920, 1048);
  struct Case {
    const char* name;
    Monitor monitor;
    std::optional<TrayRect> rect;
    PhysicalPosition expected;
  };
  const std::vector<Case> cases = {
      // Card x = icon centre - 180; window = card - (40, 24).
      // An icon above the work area's bottom: the card's bottom 6 above its top.
      {"icon inside the work area",
       bottom_panel,
       icon(1000, 1000),
       {1000 + 12 - 180 - 40, 1000 - 6 - 156 - 24}},
      // An icon in the panel below the work area: never below bottom - H.
      {"bottom panel, icon mid-screen", bottom_panel, icon(1000, 1048), {832 - 40, 1040 - 156 - 24}},
      // Near the right edge: the card's right edge stays 8 inside.
      {"bottom panel, icon at the right", bottom_panel, icon(1890, 1048), {1920 - 8 - 360 - 40, 860}},
      // Near the left edge: the card's left edge stays 8 inside.
      {"bottom panel, icon at the left", bottom_panel, icon(4, 1048), {8 - 40, 860}},
      // Top panel: the card's top is 6 below the icon's bottom.
      {"top panel", top_panel, icon(1000, 4), {832 - 40, 4 + 24 + 6 - 24}},
      // ... and never above the work area's top.
      {"top panel, icon above the work area", top_panel, icon(1000, -100), {832 - 40, 32 - 24}},
      // Icon centre exactly on the middle line counts as the lower half.
      {"icon centred on the middle", bottom_panel, icon(1000, 508), {832 - 40, 508 - 162 - 24}},
      {"icon one pixel above the middle", bottom_panel, icon(1000, 507), {832 - 40, 507 + 24 + 6 - 24}},
      // Left panel / right panel: the same rules, driven by the icon's height.
      {"left panel, lower half",
       monitor(0, 0, 1920, 1080, 48, 0, 1872, 1080),
       icon(12, 1000),
       {48 + 8 - 40, 1000 - 162 - 24}},
      {"right panel, upper half",
       monitor(0, 0, 1920, 1080, 0, 0, 1872, 1080),
       icon(1884, 40),
       {1872 - 8 - 360 - 40, 40 + 24 + 6 - 24}},
      // Work area narrower than 376: the card's left edge at area.x + 8.
      {"narrow work area",
       monitor(0, 0, 300, 800, 100, 0, 300, 800),
       icon(250, 780),
       {100 + 8 - 40, 780 - 162 - 24}},
      // No rectangle: bottom-right corner of the work area.
      {"no rectangle", bottom_panel, std::nullopt, {1920 - 8 - 360 - 40, 1040 - 6 - 156 - 24}},
      {"unusable rectangle",
       bottom_panel,
       TrayRect{false, 10, 10, 0, 24},
       {1920 - 368 - 40, 1040 - 162 - 24}},
      // Scale 1.5: card 540 x 234, margin 12, gap 9, window offset (-60, -36).
      {"scale 1.5, no rectangle",
       monitor(0, 0, 2880, 1620, 0, 0, 2880, 1560, 1.5),
       std::nullopt,
       {2880 - 12 - 540 - 60, 1560 - 9 - 234 - 36}},
      {"scale 1.5, icon",
       monitor(0, 0, 2880, 1620, 0, 0, 2880, 1560, 1.5),
       icon(1500, 1500, 36, 36),
       {1500 + 18 - 270 - 60, 1500 - 9 - 234 - 36}},
      // Rounding: halves away from zero (card x = 100.5 + 8 ... at scale 1.25).
      {"rounding halves away from zero",
       monitor(0, 0, 1000, 1000, 1, 0, 999, 1000, 1.25),
       icon(500.5, 990, 0.5, 1),
       {static_cast<std::int32_t>(std::round(500.5 + 0.25 - 225 - 50)),
        static_cast<std::int32_t>(std::round(990 - 7.5 - 195 - 30))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popover_position(c.monitor, c.rect), c.expected);
  }
}

TEST(PopoverPosition, SaturatesAndTurnsNaNIntoZero) {
  struct Case {
    double value;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {0.5, 1},
      {-0.5, -1},
      {2.49, 2},
      {-2.5, -3},
      {2147483646.6, 2147483647},
      {3e9, 2147483647},
      {-2147483648.4, -2147483648},
      {-3e9, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), 2147483647},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::min()},
      {kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturate_i32(c.value), c.expected);
  }
  // Far beyond the 32-bit range, and NaN in the tray's rectangle.
  const Monitor huge = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040, 1e8);
  const auto far = popover_position(huge, std::nullopt);
  EXPECT_EQ(far.x, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(far.y, std::numeric_limits<std::int32_t>::min());
  const Monitor plain = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
  const auto nan_x = popover_position(plain, TrayRect{true, kNaN, 1048, 24, 24});
  EXPECT_EQ(nan_x, (PhysicalPosition{0, 860}));
  // A NaN scale factor leaves nothing to compute but the NaN-free clamps.
  const auto nan_scale = popover_position(monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040, kNaN), std::nullopt);
  EXPECT_EQ(nan_scale, (PhysicalPosition{0, 0}));
}

TEST(TrayRects, LogicalPartsAreScaledPhysicalOnesKept) {
  struct Case {
    desktop::Rect rect;
    double scale;
    TrayRect expected;
  };
  const std::vector<Case> cases = {
      {{PhysicalPosition{10, -20}, PhysicalSize{24, 30}}, 2.0, {true, 10, -20, 24, 30}},
      {{LogicalPosition{10, 20}, LogicalSize{24, 30}}, 1.5, {true, 15, 30, 36, 45}},
      {{LogicalPosition{10, 20}, PhysicalSize{24, 30}}, 2.0, {true, 20, 40, 24, 30}},
      {{PhysicalPosition{10, 20}, LogicalSize{24, 0}}, 2.0, {false, 10, 20, 48, 0}},
      {{PhysicalPosition{10, 20}, PhysicalSize{0, 0}}, 1.0, {false, 10, 20, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_tray_rect(c.rect, c.scale), c.expected);
}

// ---- on the desktop ---------------------------------------------------------------------

struct DesktopRig {
  DesktopRig() : runtime(desktop::MemoryRuntime::create()) {}
  std::shared_ptr<desktop::MemoryRuntime> runtime;
};

TEST(PopoverMonitor, TheMonitorHoldingTheIconsTopLeftElseThePrimary) {
  DesktopRig rig;
  const Monitor left = monitor(-1920, 0, 1920, 1080, -1920, 0, 1920, 1040);
  const Monitor right = monitor(0, 0, 2560, 1440, 0, 0, 2560, 1400);
  rig.runtime->script_monitors(std::vector<Monitor>{left, right});
  rig.runtime->script_primary_monitor(std::optional<Monitor>(right));
  struct Case {
    const char* name;
    std::optional<TrayRect> rect;
    std::optional<Monitor> expected;
  };
  const std::vector<Case> cases = {
      {"on the left monitor", icon(-100, 1050), left},
      {"left edge included", icon(-1920, 0), left},
      {"right edge excluded", icon(0, 500), right},
      {"bottom edge excluded", icon(-100, 1080), right},
      {"on no monitor: primary", icon(5000, 5000), right},
      {"no rectangle: primary", std::nullopt, right},
      {"unusable rectangle: primary", TrayRect{false, -100, 100, 0, 0}, right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.runtime->run_on_ui([&] { return popover_monitor(rig.runtime->app(), c.rect); }),
              c.expected);
  }
  // A failing list falls back to the primary; a failing primary leaves none.
  rig.runtime->script_monitors(Error("no monitors"));
  EXPECT_EQ(rig.runtime->run_on_ui([&] { return popover_monitor(rig.runtime->app(), icon(-100, 100)); }),
            right);
  rig.runtime->script_primary_monitor(Error("no primary"));
  EXPECT_EQ(rig.runtime->run_on_ui([&] { return popover_monitor(rig.runtime->app(), icon(-100, 100)); }),
            std::nullopt);
  rig.runtime->script_primary_monitor(std::optional<Monitor>{});
  EXPECT_EQ(rig.runtime->run_on_ui([&] { return popover_monitor(rig.runtime->app(), std::nullopt); }),
            std::nullopt);
  EXPECT_TRUE(rig.runtime->off_ui_calls().empty());
}

TEST(PlacePopover, MovesShowsAndFocusesAndDropsEveryFailure) {
  DesktopRig rig;
  rig.runtime->script_primary_monitor(std::optional<Monitor>(monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040)));
  auto window = rig.runtime->run_on_ui(
      [&] { return rig.runtime->app()->create_window(popover_window_config("")).value(); });
  auto& memory = *rig.runtime->memory_window("main");
  auto place = [&](std::optional<TrayRect> rect) {
    memory.clear_calls();
    rig.runtime->run_on_ui([&] { place_popover(rig.runtime->app(), *window, rect); });
    return memory.calls();
  };
  EXPECT_EQ(place(std::nullopt), (std::vector<std::string>{"set_position 1512 854", "show", "set_focus"}));
  EXPECT_TRUE(memory.visible());

  memory.set_visible(false);
  memory.fail(desktop::WindowOp::set_position);
  memory.fail(desktop::WindowOp::show);
  EXPECT_EQ(place(std::nullopt), (std::vector<std::string>{"set_position 1512 854", "show", "set_focus"}));
  EXPECT_FALSE(memory.visible());

  // An icon on no monitor: the primary's work area, still anchored at the icon.
  rig.runtime->script_monitors(std::vector<Monitor>{monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040)});
  EXPECT_EQ(place(icon(2500, 500))[0], "set_position 1512 506");

  // No monitor at all: not moved, still shown and focused.
  memory.fail(desktop::WindowOp::set_position, false);
  memory.fail(desktop::WindowOp::show, false);
  rig.runtime->script_monitors(Error("no monitors"));
  rig.runtime->script_primary_monitor(Error("no primary"));
  EXPECT_EQ(place(icon(100, 100)), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(memory.visible());
}

TEST(PopoverWindow, HasThePopoversAttributes) {
  const auto config = popover_window_config("script();");
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.url, "index.html");
  EXPECT_EQ(config.title, "Quenda");
  EXPECT_EQ(config.width, 440);
  EXPECT_EQ(config.height, 236);
  EXPECT_FALSE(config.resizable || config.minimizable || config.maximizable);
  EXPECT_FALSE(config.decorations || config.visible);
  EXPECT_TRUE(config.always_on_top && config.skip_taskbar && config.focused && config.transparent);
  EXPECT_TRUE(config.popover);
  EXPECT_EQ(config.initialization_script, "script();");
  EXPECT_EQ(kInsetLeft + kCardWidth + kInsetLeft, config.width);
  EXPECT_EQ(kInsetTop + kCardHeight + 56, config.height);
}

}  // namespace
}  // namespace quenda::app::popover

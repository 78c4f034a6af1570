// Opening and closing the popover: tray clicks, window events, the 300 ms
// guard after a focus loss, and the start-up thread's tries.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"

namespace quenda::app::popover {
namespace {

using namespace app_testing;
using desktop::MouseButton;
using desktop::MouseButtonState;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;
using desktop::TrayClick;

// Both parts are physical pixels, so the window's scale factor leaves them as they are. A `size`
// of 0 gives a rectangle with a place but no area, which a click and a tray query treat
// differently.
desktop::Rect icon_rect(std::int32_t x, std::int32_t y, std::uint32_t size = 24) {
  return {PhysicalPosition{x, y}, PhysicalSize{size, size}};
}

// The default icon spans x 1000 to 1024 and starts at y 1048, and the pointer at (1010, 1060) lies
// inside it. The tests pass another rectangle only when its size matters.
TrayClick left_up(desktop::Rect rect = icon_rect(1000, 1048)) {
  return TrayClick{{1010, 1060}, rect, MouseButton::left, MouseButtonState::up};
}

bool meter_on(Rig& rig) { return rig.app().state<meter::Meter>().active.load(); }

// `nullopt` stands for "never hidden", which lets the next click open the popover at once.
// Whatever `lock()` returns is a temporary, gone at the end of the statement and so before a test
// fires its next event.
void set_last_hidden(Rig& rig, std::optional<Clock::time_point> instant) {
  *rig.app().state<LastHidden>().instant.lock() = instant;
}

TEST(RecentlyHidden, ThreeHundredMillisecondsAfterAFocusLoss) {
  // One `now` serves both the table and the call, so the cases at the very edge do not depend on
  // how fast the test runs.
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Clock::time_point> last;
    bool expected;
  };
  // The guard includes its start and excludes its end: 299 ms gives true, 300 ms gives false. In
  // the one-tick case the elapsed time is kReopenGuard minus one tick. An instant in the future
  // gives a negative elapsed time, which is also below the guard.
  const std::vector<Case> cases = {
      {"never hidden", std::nullopt, false},
      {"just now", now, true},
      {"299 ms ago", now - std::chrono::milliseconds(299), true},
      {"one tick short of 300 ms", now - kReopenGuard + Clock::duration(1), true},
      {"exactly 300 ms ago", now - std::chrono::milliseconds(300), false},
      {"a second ago", now - std::chrono::seconds(1), false},
      {"in the future", now + std::chrono::seconds(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recently_hidden(c.last, now), c.expected);
  }
}

// Each click starts from the state the previous one left, so the steps cannot be reordered. The
// popover is shown after start_settled().
TEST(TrayClicks, AReleasedLeftClickTogglesThePopover) {
  Rig rig;
  rig.start_settled();
  ASSERT_TRUE(meter_on(rig));
  // Emptied so that the check after the first click can tell whether hiding by click writes an
  // instant. A recent instant would also keep the second click from opening the popover.
  set_last_hidden(rig, std::nullopt);

  // Shown: a click hides it and switches the meter off; LastHidden stays.
  rig.runtime->fire_tray_event("main", left_up());
  EXPECT_FALSE(rig.window()->visible());
  EXPECT_FALSE(meter_on(rig));
  EXPECT_EQ(*rig.app().state<LastHidden>().instant.lock(), std::nullopt);

  // Hidden: the next click places the card at the click's icon and shows it.
  rig.window()->clear_calls();
  rig.runtime->fire_tray_event("main", left_up());
  EXPECT_TRUE(rig.window()->visible());
  EXPECT_TRUE(meter_on(rig));
  // The order matters: the visibility query decides between hiding and opening, and the move comes
  // before "show" so that the window does not appear at its old place first. For x, 1000 + 12 -
  // 180 - 40 = 792; for y, the work area's bottom limits the card: 1040 - 156 - 24 = 860.
  const std::vector<std::string> opened = {"scale_factor", "is_visible", "set_position 792 860", "show",
                                           "set_focus"};
  EXPECT_EQ(rig.window()->calls(), opened);

  // A click's rectangle counts as the icon even without a size.
  rig.runtime->fire_tray_event("main", left_up());
  // The click before this line only hid the popover again; its calls are dropped so that index 2
  // below is the move of the next opening.
  rig.window()->clear_calls();
  rig.runtime->fire_tray_event("main", left_up(icon_rect(1000, 1048, 0)));
  // With no width the icon's centre is its left edge: 1000 - 180 - 40 = 780. Had the rectangle
  // been rejected, the window would have gone to the corner at 1512 854.
  EXPECT_EQ(rig.window()->calls()[2], "set_position 780 860");

  // A failing visibility query counts as hidden.
  rig.window()->fail(desktop::WindowOp::is_visible);
  // The popover is still shown from the click before, so a working query would make this click
  // hide it. It stays visible only because the failed query is taken as "hidden".
  rig.runtime->fire_tray_event("main", left_up());
  EXPECT_TRUE(rig.window()->visible());
  EXPECT_TRUE(rig.runtime->off_ui_calls().empty());
}

// Not even a query may reach the window, hence the check for an empty call list. The press must be
// ignored as well as the other buttons, or one full click would toggle twice.
TEST(TrayClicks, OtherTrayEventsChangeNothing) {
  Rig rig;
  rig.start_settled();
  const desktop::Rect rect = icon_rect(1000, 1048);
  const std::vector<desktop::TrayEvent> events = {
      TrayClick{{1010, 1060}, rect, MouseButton::left, MouseButtonState::down},
      TrayClick{{1010, 1060}, rect, MouseButton::right, MouseButtonState::up},
      TrayClick{{1010, 1060}, rect, MouseButton::middle, MouseButtonState::up},
      desktop::TrayDoubleClick{{1010, 1060}, rect, MouseButton::left},
      desktop::TrayEnter{{1010, 1060}, rect},
      desktop::TrayMove{{1010, 1060}, rect},
      desktop::TrayLeave{{1010, 1060}, rect},
  };
  // Both starting states are needed: with the popover shown only a wrong hide would be noticed,
  // with it hidden only a wrong show. The meter is set to match, as it would be in use.
  for (bool shown : {true, false}) {
    rig.window()->set_visible(shown);
    rig.app().state<meter::Meter>().active.store(shown);
    for (const auto& event : events) {
      SCOPED_TRACE(event.index());
      rig.runtime->fire_tray_event("main", event);
      EXPECT_EQ(rig.window()->visible(), shown);
      EXPECT_EQ(meter_on(rig), shown);
      EXPECT_TRUE(rig.window()->calls().empty());
    }
  }
}

// A click on the tray icon first takes the focus away, which hides the popover. Without the guard
// the release would then find it hidden and open it again, so the icon could never close it.
TEST(TrayClicks, AClickRightAfterAFocusLossDoesNotReopen) {
  Rig rig;
  rig.start_settled();
  rig.runtime->fire_window_event("main", desktop::Focused{false});
  ASSERT_FALSE(rig.window()->visible());

  // The click that took the focus away arrives within 300 ms (an instant in
  // the future counts as no time elapsed: no timing involved).
  set_last_hidden(rig, Clock::now() + std::chrono::hours(1));
  // Switched on by hand, because the focus loss has already switched it off and the check below
  // would otherwise prove nothing about the click.
  rig.app().state<meter::Meter>().active.store(true);
  rig.window()->clear_calls();
  rig.runtime->fire_tray_event("main", left_up());
  EXPECT_FALSE(rig.window()->visible());
  EXPECT_FALSE(meter_on(rig));
  // The two queries still run, but neither "show" nor "hide" follows.
  EXPECT_EQ(rig.window()->calls(), (std::vector<std::string>{"scale_factor", "is_visible"}));

  // 300 ms or more later it opens.
  set_last_hidden(rig, Clock::now() - kReopenGuard);
  // The elapsed time is now at least the whole guard, whose end is excluded, so the click opens
  // the popover.
  rig.runtime->fire_tray_event("main", left_up());
  EXPECT_TRUE(rig.window()->visible());
  EXPECT_TRUE(meter_on(rig));
}

TEST(TrayClicks, WithoutThePopoverWindowOnlyTheMeterIsSwitchedOff) {
  Rig rig;
  rig.start_settled();
  // With the window gone there is nothing to show or hide, and the click must still leave the
  // meter off rather than running for a popover nobody can see.
  rig.window()->destroy();
  rig.runtime->fire_tray_event("main", left_up());
  EXPECT_FALSE(meter_on(rig));
}

TEST(WindowEvents, CloseHidesInsteadAndFocusLossIsRemembered) {
  Rig rig;
  rig.start_settled();
  set_last_hidden(rig, std::nullopt);

  // The event comes back as the handlers left it, which is how the test sees that `prevent_close`
  // was set.
  auto after = rig.runtime->fire_window_event("main", desktop::CloseRequested{});
  EXPECT_TRUE(std::get<desktop::CloseRequested>(after).prevent_close);
  // An ASSERT, since the next line dereferences the window.
  ASSERT_NE(rig.window(), nullptr) << "never closed";
  EXPECT_FALSE(rig.window()->visible());
  EXPECT_FALSE(meter_on(rig));
  EXPECT_EQ(*rig.app().state<LastHidden>().instant.lock(), std::nullopt) << "a close is no focus loss";

  // The close has just hidden the window and switched the meter off; both are turned on again so
  // that the focus loss has something to change.
  rig.window()->set_visible(true);
  rig.app().state<meter::Meter>().active.store(true);
  // Taken before the event, so that the stored instant can be bracketed between two readings of
  // the clock without assuming any duration.
  const auto before = Clock::now();
  rig.runtime->fire_window_event("main", desktop::Focused{false});
  const auto hidden_at = *rig.app().state<LastHidden>().instant.lock();
  ASSERT_TRUE(hidden_at.has_value());
  EXPECT_GE(*hidden_at, before);
  EXPECT_LE(*hidden_at, Clock::now());
  EXPECT_FALSE(rig.window()->visible());
  EXPECT_FALSE(meter_on(rig));

  // A hide that fails still switches the meter off.
  rig.window()->set_visible(true);
  rig.app().state<meter::Meter>().active.store(true);
  rig.window()->fail(desktop::WindowOp::hide);
  rig.runtime->fire_window_event("main", desktop::Focused{false});
  EXPECT_FALSE(meter_on(rig));
}

TEST(WindowEvents, OthersAreIgnored) {
  Rig rig;
  rig.start_settled();
  const std::vector<desktop::WindowEvent> events = {desktop::Focused{true}, desktop::Moved{{5, 5}},
                                                    desktop::Resized{{10, 10}},
                                                    desktop::ScaleFactorChanged{2.0}, desktop::Destroyed{}};
  // One check after the loop is enough: any hide or show along the way would stay in the call
  // list.
  for (const auto& event : events) {
    rig.runtime->fire_window_event("main", event);
  }
  EXPECT_TRUE(rig.window()->visible());
  EXPECT_TRUE(meter_on(rig));
  EXPECT_TRUE(rig.window()->calls().empty());
}

// ---- the start-up thread ----------------------------------------------------------------------

struct StartupCase {
  const char* name;
  // The tray's rectangle before each attempt (the last one stays).
  std::vector<Result<std::optional<desktop::Rect>>> rects;
  // Pauses between attempts, one fewer than the attempts: success at the third means 2, giving up
  // at the 40th means 39.
  int sleeps;
  bool shown;
  std::string position;  // where the window went
};

// Only a rectangle without area is worth waiting for. No rectangle, or a failed query, opens the
// popover at once in the corner: 1920 - 8 - 360 - 40 = 1512 and 1040 - 6 - 156 - 24 = 854. After
// 40 attempts the zero size ends there too, unlike in a click.
TEST(StartupThread, OpensThePopoverOnceTheTrayIsReady) {
  const auto zero = std::optional<desktop::Rect>(icon_rect(1000, 1048, 0));
  const auto usable = std::optional<desktop::Rect>(icon_rect(1000, 1048));
  const auto none = std::optional<desktop::Rect>();
  const std::vector<StartupCase> cases = {
      {"usable at the first attempt", {usable}, 0, true, "set_position 792 860"},
      {"no rectangle at all", {none}, 0, true, "set_position 1512 854"},
      {"the query fails", {Error("no rect")}, 0, true, "set_position 1512 854"},
      {"zero size, then usable at the third", {zero, zero, usable}, 2, true, "set_position 792 860"},
      {"zero size until the 40th", {zero}, 39, true, "set_position 1512 854"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_settled();
    // Start-up has already shown the window, so it is hidden here to make the visibility check
    // below mean something.
    rig.window()->set_visible(false);
    auto tray = rig.tray();
    tray->script_rect(c.rects[0]);
    // A running count, so the difference below leaves out the queries made during start-up.
    const std::size_t queries_before = tray->rect_queries();
    int sleeps = 0;
    show_popover_when_tray_ready(rig.app(), [&](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(50));
      ++sleeps;
      // The sleep callback stands in for time passing: it sets the rectangle the next attempt will
      // see. The index stops at the last entry, so {zero, zero, usable} yields `usable` after the
      // second sleep and {zero} stays zero for all 39.
      tray->script_rect(c.rects[std::min<std::size_t>(sleeps, c.rects.size() - 1)]);
    });
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(rig.window()->visible(), c.shown);
    // One query per attempt, one more when showing.
    EXPECT_EQ(tray->rect_queries() - queries_before, static_cast<std::size_t>(c.sleeps + 2));
    const auto calls = rig.window()->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 1);
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.position), calls.end());
  }
}

TEST(StartupThread, StopsWhenTheEventLoopIsGone) {
  Rig rig;
  rig.start_settled();
  rig.window()->set_visible(false);
  // With posting broken no attempt can reach the UI thread. The function must return at once;
  // retrying would show up as sleeps.
  rig.runtime->fail(desktop::MemoryOp::post);
  int sleeps = 0;
  show_popover_when_tray_ready(rig.app(), [&](std::chrono::nanoseconds) { ++sleeps; });
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(rig.window()->visible());
}

TEST(StartupThread, OpensThePopoverAtEveryStart) {
  Rig rig;
  ASSERT_TRUE(rig.start().ok());
  // Here the real start-up thread does the opening, so the test has to wait for it. The window
  // turns visible before the opening is complete, hence the drain() before the other checks.
  ASSERT_TRUE(eventually([&] { return rig.window()->visible(); }));
  rig.runtime->drain();
  EXPECT_TRUE(meter_on(rig));
  const auto calls = rig.window()->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 1);
  EXPECT_TRUE(rig.runtime->off_ui_calls().empty());
}

}  // namespace
}  // namespace quenda::app::popover

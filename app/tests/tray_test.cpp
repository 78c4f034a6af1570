// The tray: its images, menu and set-up, the menu's actions, and the
// StatusForwarder that keeps tray and page in line with the engine.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"
#include "quenda/testing/panic_message.hpp"
#include "tray/tray.hpp"

namespace quenda::app {
namespace {

using namespace app_testing;
using desktop::Image;
using engine::Issue;
using engine::Status;

// Rows lie one after another, four bytes a pixel, with alpha last. In a 64-pixel-wide image (34,
// 32) starts at byte (32 * 64 + 34) * 4 = 8328. There is no bounds check: x and y must lie inside
// the image.
std::array<std::uint8_t, 4> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayImages, AreTheDarkSquareWithBarsAndAGreyOrLimeDot) {
  struct Case {
    bool on;
    std::array<std::uint8_t, 4> dot;
  };
  for (const auto& c : {Case{false, {0xa6, 0xa1, 0x96, 255}}, Case{true, {0xc8, 0xf0, 0x5a, 255}}}) {
    SCOPED_TRACE(c.on);
    auto image = desktop::decode_png(tray_image(c.on));
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 64u);
    EXPECT_EQ(pixel(*image, 0, 0)[3], 0) << "transparent corners";
    EXPECT_EQ(pixel(*image, 63, 63)[3], 0);
    EXPECT_EQ(pixel(*image, 32, 3), (std::array<std::uint8_t, 4>{0x14, 0x14, 0x13, 255})) << "surface";
    EXPECT_EQ(pixel(*image, 32, 0), (std::array<std::uint8_t, 4>{38, 38, 38, 255})) << "rim";
    EXPECT_EQ(pixel(*image, 34, 32), (std::array<std::uint8_t, 4>{0x5e, 0x5a, 0x52, 255})) << "tallest bar";
    // A bar 30 px tall, centred in 64, begins at row (64 - 30) / 2 = 17 and ends at row 46. Row 18
    // is therefore inside it and row 16 just above it.
    EXPECT_EQ(pixel(*image, 34, 18), pixel(*image, 34, 32)) << "30 px tall, centred";
    EXPECT_NE(pixel(*image, 34, 16), pixel(*image, 34, 32));
    // The one expected value that differs between the two images; the rest of the picture is
    // checked against the same colours for both.
    EXPECT_EQ(pixel(*image, 44, 32), c.dot);
  }
}

// A desktop with window and tray "main", Meter and TrayToggleItem, without
// the set-up's threads: the test plays the engine thread.
struct ForwarderRig {
  // Window, menu item and tray are made inside run_on_ui because tests later require
  // off_ui_calls() to be empty. The Meter gets a parker with no thread behind it, which leaves
  // each wake-up for woken() to find.
  ForwarderRig() : runtime(desktop::MemoryRuntime::create()), app(runtime->app()) {
    runtime->run_on_ui([&] {
      (void)app->create_window(popover::popover_window_config(""));
      auto toggle = app->create_menu_item("toggle", "Turn on").value();
      app.manage(std::make_shared<TrayToggleItem>(TrayToggleItem{toggle}));
      auto builder = new_tray_builder();
      builder.tooltip = "Quenda - Off";
      (void)app->build_tray(builder);
    });
    app.manage(std::make_shared<meter::Meter>(std::make_shared<rt::Parker>()));
  }
  // Whether the meter thread was woken since the last call (the test owns
  // the parker: nobody else parks on it).
  bool woken() { return app.state<meter::Meter>().thread->park_timeout(std::chrono::nanoseconds(0)); }
  // The histories hold changes made after creation: the initial "Quenda - Off" and "Turn on" are
  // not in them. They also show a repeated update, which the current value alone would hide.
  std::vector<std::string> tooltips() { return runtime->memory_tray("main")->tooltip_history(); }
  std::vector<std::string> toggle_texts() { return runtime->memory_menu_item("toggle")->text_history(); }

  // Must stay declared before app, which the constructor initialises from it.
  std::shared_ptr<desktop::MemoryRuntime> runtime;
  App app;
};

// Status is filled by position, so the arguments here must follow the order of its fields. The
// last field stays empty.
Status status(bool running, bool turning_on, std::optional<Issue> issue = std::nullopt,
              std::optional<std::string> mic = std::string(kMicName)) {
  return Status{running, turning_on, issue, std::move(mic), std::nullopt};
}

// The seven steps hold two changes of running, off to on and on to off. A first status with
// running false is no edge, so the forwarder has to begin from "off". Turning on, a new microphone
// and a failed start leave the tray alone, yet each still wakes the meter and sends one event.
TEST(StatusForwarder, UpdatesTheTrayOnlyOnRunningEdges) {
  ForwarderRig rig;
  StatusForwarder forwarder(rig.app);
  struct Step {
    const char* name;
    Status status;
    std::vector<std::string> tooltips;  // all tray updates so far
  };
  const std::vector<Step> steps = {
      {"microphone shown while off", status(false, false), {}},
      {"turning on", status(false, true), {}},
      {"running", status(true, false), {"Quenda - On"}},
      {"microphone changed while running", status(true, false, std::nullopt, "USB Headset"), {"Quenda - On"}},
      {"off", status(false, false), {"Quenda - On", "Quenda - Off"}},
      {"turning on again", status(false, true), {"Quenda - On", "Quenda - Off"}},
      {"the start failed", status(false, false, Issue::device_failure), {"Quenda - On", "Quenda - Off"}},
  };
  std::size_t events = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    forwarder.on_status(step.status);
    EXPECT_TRUE(rig.woken());
    // Runs the posted tray update, if there is one, before its result is read.
    rig.runtime->drain();
    EXPECT_EQ(rig.tooltips(), step.tooltips);
    const auto emitted = rig.runtime->emitted("status");
    ASSERT_EQ(emitted.size(), ++events);
    EXPECT_EQ(emitted.back().label, "main");
    EXPECT_EQ(emitted.back().payload, status_json(step.status).value());
  }
  EXPECT_EQ(rig.toggle_texts(), (std::vector<std::string>{"Turn off", "Turn on"}));
  EXPECT_EQ(rig.runtime->memory_tray("main")->icons_set(), 2u);
  EXPECT_EQ(rig.runtime->memory_tray("main")->icon()->rgba, desktop::decode_png(tray_image(false))->rgba);
  EXPECT_TRUE(rig.runtime->off_ui_calls().empty()) << "the tray is touched on the UI thread only";
}

TEST(StatusForwarder, NeverWaitsForTheUiThread) {
  ForwarderRig rig;
  StatusForwarder forwarder(rig.app);
  std::promise<void> release;
  // A shared future can be copied, so the posted task holds its own and does not depend on this
  // local.
  auto released = release.get_future().share();
  ASSERT_TRUE(rig.app->post([released] { released.wait(); }));  // the UI thread is busy

  // The UI thread is released further down by this same thread. If on_status waited for the UI,
  // the test would hang here instead of failing a check.
  forwarder.on_status(status(true, false));
  forwarder.on_status(status(false, false));
  forwarder.on_status(status(true, false));
  EXPECT_EQ(rig.runtime->emitted("status").size(), 3u) << "events went out while the UI was busy";
  EXPECT_TRUE(rig.tooltips().empty());

  release.set_value();
  rig.runtime->drain();
  // Each edge keeps its own update; they are not merged into the latest state, which would leave a
  // single "Quenda - On".
  EXPECT_EQ(rig.tooltips(), (std::vector<std::string>{"Quenda - On", "Quenda - Off", "Quenda - On"}))
      << "in the order of the edges";
}

TEST(StatusForwarder, PostsThenWakesThenEmits) {
  ForwarderRig rig;
  StatusForwarder forwarder(rig.app);
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(rig.app->post([released] { released.wait(); }));  // nothing posted runs yet
  // Waits until the UI thread has taken the blocking task off the queue. From then on
  // queued_tasks() counts only what the forwarder posts.
  ASSERT_TRUE(eventually([&] { return rig.runtime->queued_tasks() == 0; }));

  // When the event goes out, the tray update is queued and the meter woken.
  std::vector<std::pair<std::size_t, bool>> at_emit;
  // Takes a snapshot at the moment of each event. Since woken() uses up the wake-up, the second
  // event needs a wake of its own to record true.
  rig.runtime->on_emit(
      [&](const desktop::Emitted&) { at_emit.emplace_back(rig.runtime->queued_tasks(), rig.woken()); });
  forwarder.on_status(status(true, false));  // an edge: one task
  forwarder.on_status(status(true, true));   // no edge
  // The first status queues one update. The second queues none, but the first is still waiting
  // behind the blocked UI thread, so the count stays 1. Emitting before posting and waking would
  // have recorded {0, false} first.
  EXPECT_EQ(at_emit, (std::vector<std::pair<std::size_t, bool>>{{1, true}, {1, true}}));
  release.set_value();
  rig.runtime->drain();
}

TEST(StatusForwarder, CopesWithNoWindowAndNoTrayYet) {
  auto runtime = desktop::MemoryRuntime::create();
  auto app = runtime->app();
  app.manage(std::make_shared<meter::Meter>(std::make_shared<rt::Parker>()));
  StatusForwarder forwarder(app);
  // An edge, so both the event and the tray update are attempted: the event has no window to go to
  // and the posted update finds no tray. Neither may panic.
  forwarder.on_status(status(true, false));
  runtime->drain();
  EXPECT_TRUE(runtime->emitted().empty());
  EXPECT_TRUE(runtime->ui_panics().empty());

  // Without Meter, a broken invariant naming the type.
  auto bare = desktop::MemoryRuntime::create();
  StatusForwarder lost(bare->app());
  EXPECT_NE(
      testing::panic_message([&] { lost.on_status(status(false, false)); }).find("quenda::app::meter::Meter"),
      std::string::npos);
}

// update_tray sets icon, tooltip and item text separately. Each failing case loses its own entry
// and keeps the other two, so an early return after a failed step would show up here.
TEST(UpdateTray, EachPartFailsOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(ForwarderRig&)> arrange;
    std::vector<std::string> tooltips;
    std::vector<std::string> toggle_texts;
    std::size_t icons;
  };
  const std::vector<Case> cases = {
      {"all well", [](ForwarderRig&) {}, {"Quenda - On"}, {"Turn off"}, 1},
      {"the icon fails",
       [](ForwarderRig& r) { r.runtime->memory_tray("main")->fail(desktop::TrayOp::set_icon); },
       {"Quenda - On"},
       {"Turn off"},
       0},
      {"the tooltip fails",
       [](ForwarderRig& r) { r.runtime->memory_tray("main")->fail(desktop::TrayOp::set_tooltip); },
       {},
       {"Turn off"},
       1},
      {"the item fails",
       [](ForwarderRig& r) { r.runtime->memory_menu_item("toggle")->fail_set_text(); },
       {"Quenda - On"},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwarderRig rig;
    // Faults are scripted once the rig is built, so they hit the update and not the creation of
    // the tray or item.
    c.arrange(rig);
    rig.runtime->run_on_ui([&] { update_tray(rig.app, true); });
    EXPECT_EQ(rig.tooltips(), c.tooltips);
    EXPECT_EQ(rig.toggle_texts(), c.toggle_texts);
    EXPECT_EQ(rig.runtime->memory_tray("main")->icons_set(), c.icons);
  }
  // No tray icon: the item is still relabelled; no item registered: the
  // tray is still updated.
  auto runtime = desktop::MemoryRuntime::create();
  auto app = runtime->app();
  auto item = runtime->run_on_ui([&] { return app->create_menu_item("toggle", "Turn on").value(); });
  app.manage(std::make_shared<TrayToggleItem>(TrayToggleItem{item}));
  runtime->run_on_ui([&] { update_tray(app, true); });
  EXPECT_EQ(item->text(), "Turn off");

  auto no_item = desktop::MemoryRuntime::create();
  auto app2 = no_item->app();
  no_item->run_on_ui([&] {
    (void)app2->build_tray(new_tray_builder());
    update_tray(app2, true);
  });
  EXPECT_EQ(no_item->memory_tray("main")->tooltip(), "Quenda - On");
}

TEST(TraySetup, BuildsTheMenuAndTheOffIcon) {
  Rig rig;
  rig.start_settled();
  auto tray = rig.tray();
  ASSERT_NE(tray, nullptr);
  const auto& builder = tray->builder();
  EXPECT_EQ(builder.id, "main");
  EXPECT_FALSE(builder.menu_on_left_click);
  EXPECT_EQ(builder.tooltip, "Quenda - Off");
  ASSERT_TRUE(builder.icon.has_value());
  EXPECT_EQ(builder.icon->rgba, desktop::decode_png(tray_image(false))->rgba);
  ASSERT_NE(builder.menu, nullptr);
  std::vector<std::string> entries;
  for (const auto& entry : builder.menu->entries()) {
    // An entry that is not an item is written down as "-", which lets one list check the
    // separator's place along with ids and labels.
    if (const auto* item = std::get_if<desktop::MenuItemPtr>(&entry)) {
      auto memory = std::dynamic_pointer_cast<desktop::MemoryMenuItem>(*item);
      EXPECT_TRUE(memory->enabled());
      entries.push_back((*item)->id() + ": " + (*item)->text());
    } else {
      entries.push_back("-");
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"about: About Quenda", "toggle: Turn on",
                                               "open: Show full view", "-", "quit: Quit Quenda"}));
  // This has to be the item that sits in the menu under "toggle", since update_tray relabels
  // whichever one is registered.
  EXPECT_EQ(rig.app().state<TrayToggleItem>().item->id(), "toggle");
}

TEST(MenuEvents, ByExactItemId) {
  Rig rig;
  rig.start_settled();
  // Ids that differ in case, or are unknown, do nothing.
  for (const char* id : {"Open", "TOGGLE", "About", "Quit", "", "separator"}) {
    rig.runtime->click_menu("main", id);
  }
  // Lets work posted by the clicks run first; otherwise the checks for "nothing happened" could
  // pass too early.
  rig.runtime->drain();
  EXPECT_TRUE(rig.window()->calls().empty());
  EXPECT_EQ(rig.paths.starts(), 0);
  EXPECT_TRUE(rig.runtime->opened_urls().empty());
  EXPECT_TRUE(rig.runtime->exit_requests().empty());

  rig.runtime->click_menu("main", "about");
  EXPECT_EQ(rig.runtime->opened_urls(), std::vector<std::string>{"https://quenda.kestrava.com"});

  // Both are switched off first, so that finding them on again proves that "open" did it.
  rig.window()->set_visible(false);
  rig.app().state<meter::Meter>().active.store(false);
  rig.runtime->click_menu("main", "open");
  EXPECT_TRUE(rig.window()->visible());
  EXPECT_TRUE(rig.app().state<meter::Meter>().active.load());

  rig.runtime->click_menu("main", "toggle");
  ASSERT_TRUE(eventually([&] { return rig.engine().snapshot().running; }));
  // The engine reports running before the tray follows, because the forwarder only posts the
  // update to the UI thread. Hence a second wait, on the tooltip.
  ASSERT_TRUE(eventually([&] { return rig.tray()->tooltip() == "Quenda - On"; }));
  rig.runtime->drain();  // the rest of that tray update
  EXPECT_EQ(rig.runtime->memory_menu_item("toggle")->text(), "Turn off");
  // The same id now turns cleaning off: the action depends on the engine's state, not on the
  // item's label or id.
  rig.runtime->click_menu("main", "toggle");
  ASSERT_TRUE(eventually([&] { return rig.tray()->tooltip() == "Quenda - Off"; }));
  rig.runtime->drain();  // the rest of that tray update
}

TEST(MenuEvents, AboutSaysWhyNothingOpened) {
  Rig rig;
  rig.start_settled();
  rig.runtime->fail(desktop::MemoryOp::open_url);
  ::testing::internal::CaptureStderr();
  rig.runtime->click_menu("main", "about");
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The whole captured text is compared, so any other line written to standard error during the
  // click would fail the test too.
  EXPECT_EQ(said, "quenda: cannot open https://quenda.kestrava.com: scripted failure: open_url\n");
  EXPECT_TRUE(rig.runtime->opened_urls().empty());
  // The menu still answers.
  rig.window()->set_visible(false);
  rig.runtime->click_menu("main", "open");
  EXPECT_TRUE(rig.window()->visible());
}

}  // namespace
}  // namespace quenda::app

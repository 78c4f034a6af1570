// The level meter: peak to decibels, one pass at a time with the sleep in
// the test's hands, the switch, and the real thread end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app_test_support.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"
#include "quenda/testing/panic_message.hpp"

namespace quenda::app::meter {
namespace {

using namespace app_testing;

TEST(LevelDb, PeaksToDecibelsClampedToMinus60To0) {
  struct Case {
    float peak;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {1.0f, 0.0f},
      {0.5f, 20.0f * std::log10(0.5f)},
      {0.1f, -20.0f},
      {0.001f, -60.0f},
      {0.0005f, -60.0f},
      {0.0f, -60.0f},
      {-0.0f, -60.0f},
      {kPeakFloor, -60.0f},
      {std::numeric_limits<float>::denorm_min(), -60.0f},
      {std::numeric_limits<float>::quiet_NaN(), -60.0f},
      {1.5f, 0.0f},
      {inf, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    EXPECT_EQ(level_db(c.peak), c.expected);
  }
  EXPECT_NEAR(level_db(0.5f), -6.0206f, 1e-4f);
}

// The meter's surroundings without its thread: window "main", Meter (with
// a parker nobody parks on) and an Engine whose path runs, so that the test
// runs every pass itself.
struct PassRig {
  PassRig() : runtime(desktop::MemoryRuntime::create()), app(runtime->app()) {
    runtime->run_on_ui([&] { (void)app->create_window(popover::popover_window_config("")); });
    app.manage(std::make_shared<Meter>(std::make_shared<rt::Parker>()));
    meter().active.store(true);
    app.manage(std::make_shared<engine::Engine>(engine::Engine::create(
        std::nullopt, [](engine::Status) {}, paths.deps())));
    engine().toggle();
    EXPECT_TRUE(eventually([&] { return engine().snapshot().running; }));
  }
  std::vector<float> levels() {
    std::vector<float> out;
    for (const auto& e : runtime->emitted("level")) out.push_back(e.payload.get<float>());
    return out;
  }
  bool pass(const Sleep& sleep) { return meter_pass(app, sleep); }
  bool pass() {
    return pass([](std::chrono::nanoseconds) {});
  }
  Meter& meter() { return app.state<Meter>(); }
  engine::Engine& engine() { return app.state<engine::Engine>(); }

  FakePaths paths;
  std::shared_ptr<desktop::MemoryRuntime> runtime;
  App app;
};

TEST(MeterPass, SendsTheLevelAfterOnePeriodAndResetsThePeak) {
  PassRig r;
  ASSERT_TRUE(r.meter().active.load());
  auto stats = r.paths.stats();
  stats->raise_peak(0.5f);
  std::vector<std::chrono::nanoseconds> slept;
  EXPECT_FALSE(r.pass([&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    stats->raise_peak(0.25f);  // lower than what is there: no change
  }));
  EXPECT_EQ(slept, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(66)});
  EXPECT_EQ(r.levels(), std::vector<float>{level_db(0.5f)});
  EXPECT_EQ(stats->peak(), 0.0f) << "read and reset in one exchange";

  // A silent microphone: a steady -60.
  EXPECT_FALSE(r.pass());
  EXPECT_FALSE(r.pass());
  EXPECT_EQ(r.levels(), (std::vector<float>{level_db(0.5f), -60.0f, -60.0f}));
  // What the capture side raised while no pass ran is not lost.
  stats->raise_peak(1.0f);
  EXPECT_FALSE(r.pass());
  EXPECT_EQ(r.levels().back(), 0.0f);
  for (const auto& e : r.runtime->emitted("level")) EXPECT_EQ(e.label, "main");
}

TEST(MeterPass, ParksWithoutSleepingWhenHiddenOrNothingRuns) {
  PassRig r;
  int sleeps = 0;
  const Sleep count = [&](std::chrono::nanoseconds) { ++sleeps; };

  r.meter().active.store(false);
  EXPECT_TRUE(r.pass(count));

  r.meter().active.store(true);
  r.engine().toggle();
  ASSERT_TRUE(eventually([&] { return r.engine().stats() == nullptr; }));
  EXPECT_TRUE(r.pass(count));
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(r.levels().empty());
}

TEST(MeterPass, SendsNothingWhenThePopoverHidesOrThePathChangesDuringTheSleep) {
  PassRig r;
  r.paths.stats()->raise_peak(0.5f);
  // Hidden during the sleep: nothing now; the next pass parks.
  EXPECT_FALSE(r.pass([&](std::chrono::nanoseconds) { r.meter().active.store(false); }));
  EXPECT_TRUE(r.levels().empty());
  EXPECT_TRUE(r.pass());

  // Restarted during the sleep (a device change): the old record is not read.
  r.meter().active.store(true);
  auto old_stats = r.paths.stats();
  const int starts = r.paths.starts();
  EXPECT_FALSE(r.pass([&](std::chrono::nanoseconds) {
    r.engine().send(engine::TurnOn{});  // rebuilds the path
    ASSERT_TRUE(eventually([&] { return r.paths.starts() == starts + 1 && r.engine().snapshot().running; }));
  }));
  EXPECT_TRUE(r.levels().empty());
  EXPECT_EQ(old_stats->peak(), 0.5f) << "the old record was left alone";
  // The next pass measures the new record.
  r.paths.stats()->raise_peak(0.1f);
  EXPECT_FALSE(r.pass());
  EXPECT_EQ(r.levels(), std::vector<float>{-20.0f});
}

TEST(MeterPass, MissingStateCountsAsInactiveAndNoPath) {
  auto runtime = desktop::MemoryRuntime::create();
  int sleeps = 0;
  EXPECT_TRUE(meter_pass(runtime->app(), [&](std::chrono::nanoseconds) { ++sleeps; }));
  EXPECT_EQ(sleeps, 0);
}

TEST(SetMeterActive, StoresWakesAndRefreshesOnlyWhenOn) {
  Rig rig;
  rig.start_settled();
  auto app = rig.app();
  const int before = rig.paths.choices();
  rig.runtime->run_on_ui([&] {
    set_meter_active(app, false);
    set_meter_active(app, true);
    set_meter_active(app, true);
    set_meter_active(app, false);
  });
  EXPECT_FALSE(app.state<Meter>().active.load());
  // Shutting down is handled after every earlier command: a sync point.
  rig.engine().shutdown(std::chrono::hours(1));
  EXPECT_EQ(rig.paths.choices(), before + 2) << "a refresh for each switch-on, none for off";
}

TEST(SetMeterActive, MissingStateIsABrokenInvariantNamingTheType) {
  auto runtime = desktop::MemoryRuntime::create();
  auto app = runtime->app();
  EXPECT_NE(testing::panic_message([&] { set_meter_active(app, false); }).find("quenda::app::meter::Meter"),
            std::string::npos);
  app.manage(std::make_shared<Meter>(std::make_shared<rt::Parker>()));
  EXPECT_EQ(testing::panic_message([&] { set_meter_active(app, false); }), "<no panic>");
  EXPECT_NE(testing::panic_message([&] { set_meter_active(app, true); }).find("quenda::engine::Engine"),
            std::string::npos);
}

// Every thread named "meter" in this process sleeps in a park.
bool meter_threads_parked() {
  const auto threads = threads_named("meter");
  return !threads.empty() &&
         std::all_of(threads.begin(), threads.end(), [](pid_t tid) { return blocked_in_futex(tid); });
}

TEST(MeterThread, SendsLevelsWhileShownAndRunningAndStopsWhenHidden) {
  Rig rig;
  rig.start_settled();  // the popover is shown: the meter is on, nothing runs yet
  ASSERT_TRUE(eventually(meter_threads_parked));
  EXPECT_TRUE(rig.runtime->emitted("level").empty());

  // Cleaning starts while shown: the listener's wake-up starts the measuring.
  rig.engine().toggle();
  ASSERT_TRUE(eventually([&] { return rig.runtime->emitted("level").size() >= 3; }));
  for (const auto& e : rig.runtime->emitted("level")) {
    EXPECT_EQ(e.label, "main");
    EXPECT_EQ(e.payload.get<float>(), -60.0f);
  }
  // A peak the capture side raises shows up.
  rig.paths.stats()->raise_peak(1.0f);
  ASSERT_TRUE(eventually([&] {
    auto levels = rig.runtime->emitted("level");
    return levels.back().payload.get<float>() == 0.0f;
  }));

  // Hidden: the thread parks (a pass under way may still report once).
  (void)rig.runtime->invoke("hide");
  ASSERT_TRUE(eventually(meter_threads_parked));
  const auto count = rig.runtime->emitted("level").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.runtime->emitted("level").size(), count);
}

}  // namespace
}  // namespace quenda::app::meter

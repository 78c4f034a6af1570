#include "meter/meter.hpp"

#include <cmath>
#include <thread>

#include "quenda/engine/engine.hpp"
#include "quenda/rt/realtime.hpp"
#include "quenda/rt/spawn.hpp"

namespace quenda::app::meter {

void set_meter_active(const desktop::App& app, bool on) {
  Meter& meter = app.state<Meter>();
  meter.active.store(on, std::memory_order_relaxed);
  meter.thread->unpark();
  if (on) app.state<engine::Engine>().refresh();
}

float level_db(float peak) {
  // `peak > floor` is false for NaN, which therefore gives the floor.
  const float floored = peak > kPeakFloor ? peak : kPeakFloor;
  float level = 20.0f * std::log10(floored);
  if (level < kLevelFloorDb) level = kLevelFloorDb;
  if (level > kLevelCeilingDb) level = kLevelCeilingDb;
  return level;
}

namespace {

bool meter_active(const desktop::App& app) {
  auto meter = app.try_state<Meter>();
  return meter && meter->active.load(std::memory_order_relaxed);
}

// The running path's statistics, or null (no path, or no Engine yet). Takes
// the engine's stats lock for the copy only.
std::shared_ptr<engine::AudioStats> current_stats(const desktop::App& app) {
  auto engine = app.try_state<engine::Engine>();
  return engine ? engine->stats() : nullptr;
}

}  // namespace

bool meter_pass(const desktop::App& app, const Sleep& sleep) {
  const bool active = meter_active(app);
  // Holding the handle keeps the record alive even if the path goes away.
  std::shared_ptr<engine::AudioStats> held = current_stats(app);
  if (!held || !active) return true;

  sleep(kMeterPeriod);

  // The very record taken before the sleep: a path stopped or restarted
  // meanwhile means this pass has nothing to say.
  const bool same = current_stats(app) == held;
  if (same && meter_active(app)) {
    // One exchange: nothing raised between reading and resetting is lost.
    const float level = level_db(held->take_peak());
    (void)app->emit_to("main", "level", desktop::Json(level));
  }
  return false;
}

void run_meter(desktop::App app, rt::Parker& parker) {
  const Sleep sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  for (;;) {
    if (meter_pass(app, sleep)) parker.park();
  }
}

std::shared_ptr<rt::Parker> start_meter_thread(desktop::App app) {
  auto parker = std::make_shared<rt::Parker>();
  rt::spawn_detached("the meter thread starts", [app = std::move(app), parker]() mutable {
    rt::set_current_thread_name("meter");
    run_thread_body("meter", [&] { run_meter(std::move(app), *parker); });
  });
  return parker;
}

}  // namespace quenda::app::meter

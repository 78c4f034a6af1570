// The level meter's backend.
//
// While the popover is shown and an audio path runs, the "meter" thread takes
// the loudest raw microphone sample since its last reading from the running
// path's AudioStats every 66 ms, turns it into decibels clamped to [-60, 0]
// and sends it to the page as the event "level". Otherwise it stays parked:
// no work and no wake-ups while the popover is hidden or nothing runs.
//
// Threading: `Meter` is managed state. Its `active` flag is stored by the UI
// thread (set_meter_active, the "hide" command, the popover's window events)
// and loaded by the meter thread; every store is followed by an unpark, so
// the thread re-evaluates after each change. The engine's status listener
// only unparks (a path may have started or stopped). An unpark that arrives
// while the thread is not parked is kept as one token, so none is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "quenda/desktop/desktop.hpp"
#include "quenda/rt/parker.hpp"

namespace quenda::app::meter {

// One measurement every 66 ms while measuring.
inline constexpr std::chrono::nanoseconds kMeterPeriod = std::chrono::milliseconds(66);
// The smallest positive normal float: the peak's floor before the logarithm.
inline constexpr float kPeakFloor = 1.17549435e-38f;
inline constexpr float kLevelFloorDb = -60.0f;
inline constexpr float kLevelCeilingDb = 0.0f;

struct Meter {
  explicit Meter(std::shared_ptr<rt::Parker> meter_thread) : thread(std::move(meter_thread)) {}
  // Wakes the "meter" thread; only that thread parks on it.
  std::shared_ptr<rt::Parker> thread;
  // True while the popover is shown.
  std::atomic<bool> active{false};
};

// Switches the meter on or off: stores `on`, wakes the thread and, when on,
// asks the engine to check its devices now (every showing of the popover
// does). `Meter` and, when on, `Engine` must be registered: their absence is
// a broken invariant (a panic naming the type). UI thread.
void set_meter_active(const desktop::App& app, bool on);

// 20 log10 of the peak, in 32-bit floats: a peak at or below the floor (or
// NaN) gives -60, a peak of 1 or more (or infinity) gives 0.
float level_db(float peak);

// How the thread sleeps between taking its handle and reading the peak;
// tests substitute their own.
using Sleep = std::function<void(std::chrono::nanoseconds)>;

// One pass of the meter thread. Returns true when the thread should park
// before the next pass (the popover is hidden, or no path runs), false when
// the next pass follows at once (a measurement was due: it was sent, or it
// was skipped because the popover hid or the path changed during the sleep).
// Missing `Meter` or `Engine` count as inactive and no path.
bool meter_pass(const desktop::App& app, const Sleep& sleep);

// The meter thread's body: passes for ever, parking on `parker` when a pass
// says so. A broken invariant (the engine's "stats lock") ends the thread.
[[noreturn]] void run_meter(desktop::App app, rt::Parker& parker);

// Starts the detached "meter" thread and returns the parker that wakes it.
// A thread that cannot be started is fatal: "the meter thread starts: ".
std::shared_ptr<rt::Parker> start_meter_thread(desktop::App app);

}  // namespace quenda::app::meter

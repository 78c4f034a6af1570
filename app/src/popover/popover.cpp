/*
 * Shows, places and hides the popover window next to the tray icon, and switches the level meter
 * to match. A tray rectangle is converted to physical pixels, picks the monitor, and then fixes
 * the window's position within that monitor's work area. Tray clicks toggle the window, while
 * losing focus or a close request hides it; a focus loss also records its time in the shared
 * LastHidden state, which the next click reads. At start-up a waiting thread posts attempts to the
 * application until one has shown the popover.
 */
#include "popover/popover.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "meter/meter.hpp"
#include "quenda/rt/channel.hpp"
#include "tray/tray.hpp"

namespace quenda::app::popover {

using desktop::App;

// ---- rectangles ---------------------------------------------------------------------

TrayRect to_tray_rect(const desktop::Rect& rect, double scale_factor) {
  TrayRect out;
  if (const auto* p = std::get_if<desktop::PhysicalPosition>(&rect.position)) {
    out.x = p->x, out.y = p->y;
  } else {
    const auto& l = std::get<desktop::LogicalPosition>(rect.position);
    out.x = l.x * scale_factor, out.y = l.y * scale_factor;
  }
  if (const auto* p = std::get_if<desktop::PhysicalSize>(&rect.size)) {
    out.width = p->width, out.height = p->height;
  } else {
    const auto& l = std::get<desktop::LogicalSize>(rect.size);
    out.width = l.width * scale_factor, out.height = l.height * scale_factor;
  }
  // Written so that a NaN size also counts as unusable, since both comparisons are then false.
  out.usable = out.width > 0 && out.height > 0;
  return out;
}

desktop::WindowConfig popover_window_config(std::string startup_script) {
  desktop::WindowConfig config;
  config.label = std::string(kWindowLabel);
  config.url = "index.html";
  config.title = "Quenda";
  config.width = kWindowWidth;
  config.height = kWindowHeight;
  // The size has to stay fixed: popover_position() works from the card constants and never asks
  // the window how large it is.
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.decorations = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.visible = false;  // the start-up thread opens it
  config.focused = true;
  config.transparent = true;  // only the card and its shadow are seen
  // The card sits where the placement puts it, even where the window's
  // transparent margin reaches over the panel or past the screen's edge.
  config.popover = true;
  config.initialization_script = std::move(startup_script);
  return config;
}

// ---- lookups ---------------------------------------------------------------------------

desktop::WindowPtr popover_window(const App& app) { return app->window(kWindowLabel); }
LastHidden& last_hidden_state(const App& app) { return app.state<LastHidden>(); }

double popover_scale_factor(const App& app) {
  auto window = popover_window(app);
  if (!window) return 1.0;
  auto scale = window->scale_factor();
  return scale ? *scale : 1.0;
}

// None and an unusable rectangle mean different things to try_show_popover(): none shows the
// popover at once, while a rectangle without size is worth another attempt.
std::optional<TrayRect> tray_rect(const App& app) {
  auto tray = app_tray(app);
  if (!tray) return std::nullopt;
  auto rect = tray->rect();
  if (!rect || !*rect) return std::nullopt;
  return to_tray_rect(**rect, popover_scale_factor(app));
}

// ---- placement ----------------------------------------------------------------------------

namespace {

// The larger and the smaller of two values where a NaN gives way to the other.
double larger(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double smaller(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

bool usable(const std::optional<TrayRect>& rect) { return rect && rect->usable; }

}  // namespace

// Rounds and clamps before the cast, because casting a double outside the 32-bit range is
// undefined behaviour. So -2.5 gives -3, 3e9 gives 2147483647, and NaN gives 0.
std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

std::optional<desktop::Monitor> popover_monitor(const App& app, const std::optional<TrayRect>& rect) {
  if (usable(rect)) {
    if (auto monitors = app->monitors()) {
      for (const auto& m : *monitors) {
        const double left = m.position.x, top = m.position.y;
        // Left and top edges are inside, right and bottom ones outside, so an icon at x = 1920
        // between monitors spanning 0-1920 and 1920-3840 matches only the second. The test uses
        // the monitor's full area, not its work area, which may leave out the panel holding the
        // icon.
        if (left <= rect->x && rect->x < left + m.size.width && top <= rect->y &&
            rect->y < top + m.size.height) {
          return m;
        }
      }
    }
  }
  auto primary = app->primary_monitor();
  if (!primary) return std::nullopt;
  return *primary;
}

// Works out the card's corner in physical pixels, then shifts it to the window's corner. Sizes
// given in logical units are multiplied by the monitor's own scale first.
desktop::PhysicalPosition popover_position(const desktop::Monitor& monitor,
                                           const std::optional<TrayRect>& rect) {
  const double area_x = monitor.work_position.x;
  const double area_y = monitor.work_position.y;
  const double area_width = monitor.work_size.width;
  const double area_height = monitor.work_size.height;
  const double right = area_x + area_width;
  const double bottom = area_y + area_height;
  const double s = monitor.scale_factor;
  const double card_width = kCardWidth * s;
  const double card_height = kCardHeight * s;
  const double margin = kMargin * s;
  const double gap = kGap * s;

  // Without a usable rectangle the anchor is the work area's bottom-right
  // corner, also when the monitor came from the primary-monitor fallback.
  double ax = right, ay = bottom, half = 0, ah = 0;
  if (usable(rect)) {
    ax = rect->x;
    ay = rect->y;
    half = rect->width / 2;
    ah = rect->height;
  }

  const double low = area_x + margin;
  // In a work area too narrow for the card and both margins, the upper bound would fall below the
  // lower one. With width 300, margin 10 and card 320 it would be -30; taking the larger pins x to
  // 10.
  const double high = larger(right - margin - card_width, low);
  double x = ax + half - card_width / 2;  // centred on the icon; NaN stays NaN
  if (x < low) x = low;
  if (x > high) x = high;

  double y;
  // Compares the middle of the work area with the middle of the icon: for an area from 0 to 1000,
  // an icon at y = 10 with height 20 has its centre at 20, so the card goes below. The corner
  // anchor has its centre at the bottom edge and takes the other branch.
  if (area_y + area_height / 2 > ay + ah / 2) {
    y = larger(ay + ah + gap, area_y);  // the tray is in the upper half: below it
  } else {
    y = smaller(ay - gap - card_height, bottom - card_height);  // above it
  }
  // The window is larger than the card by its transparent margin, so the insets are subtracted to
  // make the card, not the window, land on (x, y). A NaN x passes both clamps and ends as 0 here.
  return {saturate_i32(x - kInsetLeft * s), saturate_i32(y - kInsetTop * s)};
}

// Positions the window before showing it, so it does not appear in its old place and then jump.
// With no monitor found it is still shown, wherever it is. Callers switch the meter on themselves.
void place_popover(const App& app, desktop::Window& window, const std::optional<TrayRect>& rect) {
  if (auto monitor = popover_monitor(app, rect)) {
    (void)window.set_position(popover_position(*monitor, rect));
  }
  (void)window.show();
  (void)window.set_focus();
}

void show_popover(const App& app) {
  auto window = popover_window(app);
  if (!window) return;
  place_popover(app, *window, tray_rect(app));
  meter::set_meter_active(app, true);
}

// ---- tray and window events -------------------------------------------------------------------

bool recently_hidden(const std::optional<Clock::time_point>& last, Clock::time_point now) {
  if (!last) return false;
  // A time before the recorded one counts as no time elapsed, hence as recent.
  const Clock::duration elapsed = now > *last ? now - *last : Clock::duration::zero();
  return elapsed < kReopenGuard;
}

void handle_tray_event(const App& app, const desktop::TrayEvent& event) {
  const auto* click = std::get_if<desktop::TrayClick>(&event);
  if (click == nullptr || click->button != desktop::MouseButton::left ||
      click->button_state != desktop::MouseButtonState::up) {
    return;
  }
  // A click's rectangle is the icon's, whatever its size.
  TrayRect rect = to_tray_rect(click->rect, popover_scale_factor(app));
  // Otherwise a click rectangle without size would be ignored by popover_position(), and the card
  // would go to the work area's corner instead of the icon.
  rect.usable = true;

  auto window = popover_window(app);
  if (!window) {
    meter::set_meter_active(app, false);
    return;
  }
  if (auto visible = window->is_visible(); visible && *visible) {
    (void)window->hide();
    meter::set_meter_active(app, false);
    return;
  }
  // Pressing the icon while the popover is open can take its focus, which hides it before the
  // button is released. Without this check the release would find it hidden and open it again, so
  // the icon could never close it.
  bool recent = false;
  {
    // The inner block releases the lock before the window is placed and shown;
    // handle_window_event() takes the same lock.
    auto last = last_hidden_state(app).instant.lock();
    recent = recently_hidden(*last, Clock::now());
  }
  if (recent) {
    meter::set_meter_active(app, false);
    return;
  }
  place_popover(app, *window, rect);
  meter::set_meter_active(app, true);
}

void handle_window_event(const App& app, desktop::Window& window, desktop::WindowEvent& event) {
  if (auto* close = std::get_if<desktop::CloseRequested>(&event)) {
    close->prevent_close = true;  // the popover is never closed, only hidden
    (void)window.hide();
    meter::set_meter_active(app, false);
  } else if (const auto* focus = std::get_if<desktop::Focused>(&event); focus && !focus->focused) {
    const auto now = Clock::now();
    *last_hidden_state(app).instant.lock() = now;
    (void)window.hide();
    meter::set_meter_active(app, false);
  }
}

// ---- the start-up thread -------------------------------------------------------------------------

bool try_show_popover(const App& app, int attempt) {
  const auto rect = tray_rect(app);
  // The last attempt shows the popover even without a usable rectangle, at the fallback corner.
  if (!rect || rect->usable || attempt == kTrayAttempts) {
    show_popover(app);
    return true;
  }
  return false;  // the tray reports a rectangle without size: not placed yet
}

void show_popover_when_tray_ready(App app, const std::function<void(std::chrono::nanoseconds)>& sleep) {
  for (int attempt = 1; attempt <= kTrayAttempts; ++attempt) {
    auto [reply, replies] = rt::make_channel<bool>();
    // The task owns the only sender: a task dropped unrun closes the channel.
    (void)app->post([app, attempt, reply = std::move(reply)]() mutable {
      (void)reply.send(try_show_popover(app, attempt));
    });
    // Blocks until the posted task has answered, so this must not run on the thread that executes
    // posted tasks. A closed channel or an answer of true ends the loop; only false leads to a
    // sleep and another attempt.
    auto answer = replies.recv();
    if (answer.status != rt::RecvStatus::message || *answer.message) return;
    sleep(kTrayRetry);
  }
}

void show_popover_when_tray_ready(App app) {
  show_popover_when_tray_ready(std::move(app),
                               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace quenda::app::popover

// The popover: one borderless, transparent, always-on-top window labelled
// "main" that shows the page as a small card beside the tray icon.
//
// It opens only through place_popover (from show_popover or a tray click)
// and closes by hiding (a tray click while shown, losing the focus, a close
// request, or the page's "hide" command); it is never destroyed. Every
// opening switches the level meter on, every closing switches it off.
//
// Threading: everything here runs on the UI thread, except the body of the
// start-up thread (show_popover_when_tray_ready), which only posts tasks to
// the UI thread and waits for their replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quenda/desktop/desktop.hpp"
#include "quenda/rt/poison_mutex.hpp"

namespace quenda::app::popover {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kWindowLabel = "main";

// The window, in logical pixels: the card plus transparent insets in which
// the page draws the card's shadow (40 + 360 + 40 by 24 + 156 + 56).
inline constexpr double kWindowWidth = 440;
inline constexpr double kWindowHeight = 236;
inline constexpr double kCardWidth = 360;
inline constexpr double kCardHeight = 156;
inline constexpr double kInsetLeft = 40;
inline constexpr double kInsetTop = 24;
// Least distance between the card and the work area's left or right edge.
inline constexpr double kMargin = 8;
// Distance between the card and the tray icon (or the work area's bottom).
inline constexpr double kGap = 6;

// A tray click this soon after the popover hid by losing the focus is the
// same click that took the focus away: it must not reopen the popover.
inline constexpr Clock::duration kReopenGuard = std::chrono::milliseconds(300);

// The start-up thread's tries for a usable tray rectangle.
inline constexpr int kTrayAttempts = 40;
inline constexpr std::chrono::nanoseconds kTrayRetry = std::chrono::milliseconds(50);

// When the popover last hid because it lost the focus, behind the "hidden
// lock"; empty until the first time. Managed state.
struct LastHidden {
  rt::PoisonMutex<std::optional<Clock::time_point>> instant{"hidden lock", std::nullopt};
};

// The tray icon's rectangle in physical pixels.
struct TrayRect {
  bool usable = false;  // width > 0 and height > 0
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TrayRect&) const = default;
};

// A platform rectangle in physical pixels: logical positions and sizes are
// multiplied by `scale_factor`, physical ones taken as they are.
TrayRect to_tray_rect(const desktop::Rect& rect, double scale_factor);

// The window's attributes, with `startup_script` as its initialization script.
desktop::WindowConfig popover_window_config(std::string startup_script);

desktop::WindowPtr popover_window(const desktop::App& app);
// Strict: a missing LastHidden is a broken invariant.
LastHidden& last_hidden_state(const desktop::App& app);
// The scale factor of window "main"; 1.0 without the window or on failure.
double popover_scale_factor(const desktop::App& app);
// The rectangle of tray icon "main", or none (no icon, no rectangle, failure).
std::optional<TrayRect> tray_rect(const desktop::App& app);

// The monitor the card goes on: with a usable rectangle, the first monitor
// whose screen holds its top-left point; else (or when the list fails or
// none holds it) the primary monitor; none when that fails too.
std::optional<desktop::Monitor> popover_monitor(const desktop::App& app, const std::optional<TrayRect>& rect);

// Where the window's top-left corner goes, in physical pixels: the card
// beside the anchor (the tray rectangle when usable, else the work area's
// bottom-right corner), kept inside the work area, above the anchor when it
// lies in the lower half (or exactly the middle) of the work area, below it
// otherwise. Rounded half away from zero and saturated to 32 bits; NaN gives 0.
desktop::PhysicalPosition popover_position(const desktop::Monitor& monitor,
                                           const std::optional<TrayRect>& rect);

// Rounds half away from zero and saturates to the 32-bit range; NaN gives 0.
std::int32_t saturate_i32(double value);

// Moves the window beside the tray (when a monitor is known), shows it and
// gives it the focus. Every failure is dropped and the next step still runs.
void place_popover(const desktop::App& app, desktop::Window& window, const std::optional<TrayRect>& rect);

// Places, shows and focuses window "main" and switches the meter on; does
// nothing when the window does not exist.
void show_popover(const desktop::App& app);

// Whether the popover hid by losing the focus less than 300 ms before `now`
// (an instant in the future counts as no time elapsed).
bool recently_hidden(const std::optional<Clock::time_point>& last, Clock::time_point now);

// The tray icon's handler: a released left click toggles the popover.
void handle_tray_event(const desktop::App& app, const desktop::TrayEvent& event);

// The application's window-event handler: a close request hides instead of
// closing; losing the focus hides and remembers when.
void handle_window_event(const desktop::App& app, desktop::Window& window, desktop::WindowEvent& event);

// One try of the start-up thread, on the UI thread: shows the popover and
// returns true when the tray reports a usable rectangle, none at all, or
// this is the last attempt; false while the rectangle has no size.
bool try_show_popover(const desktop::App& app, int attempt);

// The start-up thread's body: up to 40 tries, 50 ms apart, each posted to
// the UI thread and awaited; stops at the first true reply, or when the
// reply never comes (the event loop is gone). `sleep` waits between tries.
void show_popover_when_tray_ready(desktop::App app,
                                  const std::function<void(std::chrono::nanoseconds)>& sleep);
void show_popover_when_tray_ready(desktop::App app);

}  // namespace quenda::app::popover

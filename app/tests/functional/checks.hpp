// Checks the functional tests share: the program's two promised time bounds
// and a clean end.
//
// The program promises its popover within 2 s of start and its end within
// 3 s of "quit". Each is measured from the moment the test can see the
// program ready for it (its tray icon in the panel; the quit sent) and is
// allowed kMargin more: what the test itself adds on a loaded two-core
// machine (its 20 ms polling, X and bus round trips, starting xdotool,
// reaping the process). A program that misses a bound by more, or hangs,
// fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app_session.hpp"

namespace quenda::app_testing {

constexpr auto kPopoverBound = 2s;
constexpr auto kQuitBound = 3s;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::unique_ptr<Desktop> start_desktop(Panel panel, WindowManager wm = WindowManager::none,
                                              const std::string& sound_modules = "") {
  std::string why;
  auto desktop = Desktop::start(panel, &why, wm, sound_modules);
  EXPECT_TRUE(desktop) << why;
  return desktop;
}

// The program on an XEmbed desktop, its icon in the tray and its popover
// open (within the bound of the icon's first appearance); none, with the
// failure added, otherwise. `icon` is where the icon has settled.
struct XembedRun {
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Program> program;  // stopped before the desktop goes
  XWindow icon;
};
inline std::optional<XembedRun> start_on_xembed(const std::string& name = "quenda",
                                                WindowManager wm = WindowManager::none,
                                                const std::string& sound_modules = "");

// The popover shows within the bound of `ready` (when `since` happened).
inline ::testing::AssertionResult popover_opens_in_time(Desktop& desktop, Program& program,
                                                        Clock::time_point ready, const std::string& since) {
  if (!poll_until([&] { return desktop.popover_shown(); }, kPatience)) {
    return ::testing::AssertionFailure() << "the popover never opened\n" << program.log();
  }
  const auto after = Clock::now() - ready;
  std::printf("[ functional ] popover shown %.3f s after %s\n", seconds(after), since.c_str());
  if (after > kPopoverBound + kMargin) {
    return ::testing::AssertionFailure() << "the popover opened " << seconds(after) << " s after " << since;
  }
  return ::testing::AssertionSuccess();
}

inline std::optional<XembedRun> start_on_xembed(const std::string& name, WindowManager wm,
                                                const std::string& sound_modules) {
  XembedRun run;
  run.desktop = start_desktop(Panel::xembed, wm, sound_modules);
  if (!run.desktop) return std::nullopt;
  run.program = run.desktop->launch(name);
  const auto icon = run.desktop->wait_for_tray_icon(*run.program);
  if (!icon) {
    ADD_FAILURE() << "no tray icon\n" << run.program->log();
    return std::nullopt;
  }
  const auto opened = popover_opens_in_time(*run.desktop, *run.program, Clock::now(), "the icon appeared");
  if (!opened) {
    ADD_FAILURE() << opened.message();
    return std::nullopt;
  }
  const auto settled = run.desktop->settled_tray_icon();
  if (!settled) {
    ADD_FAILURE() << "the tray icon went\n" << run.program->log();
    return std::nullopt;
  }
  run.icon = *settled;
  return run;
}

// The popover window lies where it holds `card`, to the pixel: the window
// manager, if any, did not move it.
inline void expect_window_holds(Desktop& desktop, const ScreenRect& card) {
  const auto window = desktop.popover();
  ASSERT_TRUE(window);
  const ScreenRect want = window_of_card(card);
  EXPECT_LE(std::abs(window->rect.x - want.x), 1)
      << "the window at x " << window->rect.x << ", not " << want.x;
  EXPECT_LE(std::abs(window->rect.y - want.y), 1)
      << "the window at y " << window->rect.y << ", not " << want.y;
}

// The quit has just been sent: the program ends with 0 within the bound and
// leaves no cable behind.
inline void expect_clean_end(Desktop& desktop, Program& program) {
  const auto asked = Clock::now();
  const auto code = program.wait_for_exit();
  const auto after = Clock::now() - asked;
  std::printf("[ functional ] ended %.3f s after quit\n", seconds(after));
  EXPECT_EQ(code, 0) << program.log();
  EXPECT_LE(after, kQuitBound + kMargin);
  // A node leaves the pulse server's list a moment after its client ended.
  EXPECT_TRUE(poll_until([&] { return desktop.cable_parts().empty(); }, 5s))
      << "the cable outlived the program";
}

}  // namespace quenda::app_testing

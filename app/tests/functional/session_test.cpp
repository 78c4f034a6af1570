// The real program through what a desktop session does to it beyond the
// tray's own paths, judged by its exit code, the Status it reports and the
// sound server's modules.
//
//   AppSession.SignalsEndItAsQuitDoes
//       SIGTERM (a logout), SIGINT and SIGHUP while cleaning runs end it with
//       0 within the quit bound, its cable gone
//   AppSession.AKilledRunsCableIsTakenOverAndRemoved
//       after a SIGKILL the next run uses the cable left behind, makes no
//       second one, and takes it away when it ends
//   AppSession.WithoutABusASecondStartSaysSoAndEnds
//       one instance, one line, exit 0
//   AppSession.NoSoundServerIsShownAndWaitedFor
//       no server at start, the server gone while cleaning runs: the Status
//       says the cable is missing (the page's "No sound server"), never a
//       device failure, and cleaning comes back by itself with the server
//       (a test of its own, run against both sound servers)
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "panel_run.hpp"

namespace quenda::app_testing {
namespace {

TEST(AppSession, SignalsEndItAsQuitDoes) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = std::string("SIG") + sigabbrev_np(signal);
    SCOPED_TRACE(name);
    auto run = start_on_panel(name);
    ASSERT_TRUE(run);
    ASSERT_TRUE(turn_on(*run));
    ASSERT_EQ(run->desktop->cable_parts().size(), 2u) << "the cable's sink and source";
    ASSERT_EQ(::kill(run->program->pid(), signal), 0);
    expect_clean_end(*run->desktop, *run->program);
  }
}

TEST(AppSession, AKilledRunsCableIsTakenOverAndRemoved) {
  auto run = start_on_panel("killed");
  ASSERT_TRUE(run);
  ASSERT_TRUE(turn_on(*run));
  const auto left = run->desktop->cable_parts();
  ASSERT_EQ(left.size(), 2u);
  ASSERT_EQ(::kill(run->program->pid(), SIGKILL), 0);
  EXPECT_EQ(run->program->wait_for_exit(), std::nullopt) << "ended by the signal";
  EXPECT_EQ(run->desktop->cable_parts(), left) << "nothing could take it away";

  run->program = run->desktop->launch("next");
  ASSERT_TRUE(find_menu(*run, 1));
  ASSERT_TRUE(turn_on(*run));
  EXPECT_EQ(run->desktop->cable_parts(), left) << "the left cable is used, not doubled";
  ASSERT_TRUE(run->desktop->watcher().click_menu(run->quit));
  expect_clean_end(*run->desktop, *run->program);
}

TEST(AppSession, WithoutABusASecondStartSaysSoAndEnds) {
  auto desktop = start_desktop(Panel::xembed);
  ASSERT_TRUE(desktop);
  auto first = desktop->launch("first", {"DBUS_SESSION_BUS_ADDRESS"});
  ASSERT_TRUE(desktop->wait_for_tray_icon(*first)) << first->log();

  auto second = desktop->launch("second", {"DBUS_SESSION_BUS_ADDRESS"});
  EXPECT_EQ(second->wait_for_exit(), 0) << second->log();
  const std::string said = second->log();
  EXPECT_EQ(said, "Quenda is already running\n") << "one line, and only that";
  int icons = 0;
  for (const auto& w : desktop->screen().windows()) icons += w.instance == "quenda-main";
  EXPECT_EQ(icons, 1);
  EXPECT_TRUE(first->running()) << first->log();
}

}  // namespace
}  // namespace quenda::app_testing

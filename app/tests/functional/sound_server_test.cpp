// The sound server missing at the program's start, and going away while
// cleaning runs: the Status says the cable is missing, which the page shows
// on Linux as "No sound server / Quenda needs PulseAudio or PipeWire
// running", never a device failure; cleaning that was asked for comes back
// by itself once the server does. Against PulseAudio and PipeWire's pulse
// server, whose clients see the server go in different ways.
#include <gtest/gtest.h>

#include "panel_run.hpp"

namespace quenda::app_testing {
namespace {

TEST(AppSession, NoSoundServerIsShownAndWaitedFor) {
  auto desktop = start_desktop(Panel::status_notifier);
  ASSERT_TRUE(desktop);
  desktop->sound().stop();
  PanelRun run{std::move(desktop), nullptr};
  run.program = run.desktop->launch("quenda");
  ASSERT_TRUE(find_menu(run));
  Program& program = *run.program;
  std::string why;

  const auto last_issue = [&] {
    const auto all = program.statuses();
    return all.empty() ? std::string("no status") : issue_of(all.back());
  };
  EXPECT_TRUE(poll_until([&] { return last_issue() == "virtualMicMissing"; }, kPatience)) << "off, at start\n"
                                                                                          << program.log();

  // Turning on waits for the server instead of failing.
  ASSERT_TRUE(run.desktop->watcher().click_menu(run.toggle));
  ASSERT_TRUE(poll_until(
      [&] { return program.statuses().size() >= 3 && last_issue() == "virtualMicMissing"; }, kPatience))
      << program.log();
  ASSERT_TRUE(run.desktop->sound().restart(&why)) << why;
  ASSERT_TRUE(program.wait_for_running(true)) << "not back by itself\n" << program.log();
  EXPECT_EQ(run.desktop->cable_parts().size(), 2u);

  // The server goes while cleaning runs, and comes back.
  run.desktop->sound().stop();
  ASSERT_TRUE(program.wait_for_running(false)) << program.log();
  EXPECT_TRUE(poll_until([&] { return last_issue() == "virtualMicMissing"; }, kPatience)) << program.log();
  ASSERT_TRUE(run.desktop->sound().restart(&why)) << why;
  ASSERT_TRUE(program.wait_for_running(true)) << "not back by itself\n" << program.log();

  for (const auto& status : program.statuses())
    EXPECT_NE(issue_of(status), "deviceFailure") << status.dump() << "\n" << program.log();
  ASSERT_TRUE(run.desktop->watcher().click_menu(run.quit));
  expect_clean_end(*run.desktop, program);
}

}  // namespace
}  // namespace quenda::app_testing

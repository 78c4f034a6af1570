// Helpers the session tests share: the program on a desktop whose panel is
// a StatusNotifierWatcher played by the test, driven through its menu.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "checks.hpp"

namespace quenda::app_testing {

// The program on such a desktop, its item registered and its menu read.
struct PanelRun {
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Program> program;  // stopped before the desktop goes
  std::int32_t toggle = 0;
  std::int32_t quit = 0;
};

// The program's item (the `seen`-th to register) and its menu's toggle and
// quit entries; false, with the failure added, otherwise.
inline bool find_menu(PanelRun& run, std::size_t seen = 0) {
  if (!run.desktop->watcher().wait_for_item(kPatience, seen)) {
    ADD_FAILURE() << "no item registered\n" << run.program->log();
    return false;
  }
  const auto menu = run.desktop->watcher().menu();
  if (menu.size() != 5) {
    ADD_FAILURE() << "no menu\n" << run.program->log();
    return false;
  }
  run.toggle = menu[1].id;
  run.quit = menu[4].id;
  return true;
}

inline std::optional<PanelRun> start_on_panel(const std::string& name) {
  PanelRun run;
  run.desktop = start_desktop(Panel::status_notifier);
  if (!run.desktop) return std::nullopt;
  run.program = run.desktop->launch(name);
  if (!find_menu(run)) return std::nullopt;
  return run;
}

// The menu's toggle, and cleaning runs.
inline ::testing::AssertionResult turn_on(PanelRun& run) {
  if (!run.desktop->watcher().click_menu(run.toggle)) return ::testing::AssertionFailure() << "no menu";
  if (!run.program->wait_for_running(true))
    return ::testing::AssertionFailure() << "cleaning did not start\n" << run.program->log();
  return ::testing::AssertionSuccess();
}

inline std::string issue_of(const Json& status) {
  const auto& issue = status.value("issue", Json());
  return issue.is_string() ? issue.get<std::string>() : "none";
}

}  // namespace quenda::app_testing

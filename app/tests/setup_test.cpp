// Start-up: the set-up's order and its failures, the preference read at
// start, a second start, and quitting.
#include <gtest/gtest.h>

#include <fstream>

#include "app_test_support.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"
#include "quenda/engine/devices.hpp"
#include "quenda/testing/panic_message.hpp"
#include "setup/setup.hpp"
#include "tray/tray.hpp"

namespace quenda::app {
namespace {

using namespace app_testing;
using desktop::MemoryOp;

// The calls a successful start records, in order. The failure test compares its journal with a
// prefix of this list, so a step added, dropped or moved here also changes the journal_length
// values there. The items are created in another order (toggle, about, open, quit) than they have
// in the menu.
const std::vector<std::string> kFullJournal = {
    "create_window main",    "create_menu_item toggle", "create_menu_item about",
    "create_menu_item open", "create_menu_item quit",   "create_menu about toggle open - quit",
    "build_tray main"};

TEST(Setup, CreatesEverythingInOrderAndEndsWithCleaningOff) {
  Rig rig;
  rig.start_settled();
  EXPECT_EQ(rig.runtime->journal(), kFullJournal);
  auto app = rig.app();
  EXPECT_NE(app.try_state<popover::LastHidden>(), nullptr);
  EXPECT_NE(app.try_state<meter::Meter>(), nullptr);
  EXPECT_NE(app.try_state<engine::Engine>(), nullptr);
  EXPECT_NE(app.try_state<TrayToggleItem>(), nullptr);
  EXPECT_EQ(engine::virtual_capture_name(), std::optional<std::string>("CABLE Output"));
  EXPECT_FALSE(rig.engine().snapshot().running);
  EXPECT_EQ(rig.paths.starts(), 0) << "nothing turns cleaning on at start";
  EXPECT_FALSE(rig.runtime->fatal_message().has_value());
  // The meter thread names itself once it runs.
  EXPECT_TRUE(eventually([] { return !threads_named("meter").empty(); }));

  const auto& config = rig.window()->config();
  EXPECT_EQ(config.label, "main");
  EXPECT_TRUE(config.initialization_script.starts_with(" window.__QUENDA__ = { platform: \"linux\""));
  EXPECT_TRUE(rig.runtime->off_ui_calls().empty());
  EXPECT_TRUE(rig.runtime->ui_panics().empty());
}

TEST(Setup, AStepThatFailsEndsTheStartWithExitCode101) {
  struct Case {
    const char* name;
    MemoryOp op;
    std::string only;
    // The item "open" is the fourth entry of kFullJournal, after the window, "toggle" and "about",
    // so a failure there leaves 4 entries.
    std::size_t journal_length;  // entries of the full journal reached, the failed one included
    // The toggle item is registered after the menu is made and before the tray icon is built:
    // missing when create_menu fails, present when build_tray fails.
    bool toggle_item_registered;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the window", MemoryOp::create_window, "", 1, false, "scripted failure: create_window main"},
      {"a menu item", MemoryOp::create_menu_item, "open", 4, false,
       "scripted failure: create_menu_item open"},
      {"the menu", MemoryOp::create_menu, "", 6, false, "scripted failure: create_menu"},
      {"the tray icon", MemoryOp::build_tray, "", 7, true, "scripted failure: build_tray main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The fault has to be scripted before the start. create_menu_item runs four times, so that
    // case names the item to fail; the other operations occur once and leave the name empty.
    rig.runtime->fail(c.op, c.only);
    auto result = rig.start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(rig.runtime->fatal_message(), "Failed to setup app: " + c.error);
    EXPECT_EQ(rig.runtime->exit_code(), 101);

    auto journal = rig.runtime->journal();
    ASSERT_EQ(journal.size(), c.journal_length);
    EXPECT_TRUE(journal.back().ends_with(" !"));
    // The last entry carries the failure mark and cannot equal its counterpart, so the loop stops
    // one short of it.
    for (std::size_t i = 0; i + 1 < journal.size(); ++i) EXPECT_EQ(journal[i], kFullJournal[i]);
    // Once registered, TrayToggleItem keeps the toggle item alive, hence the 1 when the tray
    // fails. In the menu case all four items had been made, and none may remain.
    EXPECT_EQ(rig.runtime->live_menu_items(), c.toggle_item_registered ? 1u : 0u)
        << "items made before a failure are released";

    // The threads before the failure had started; nothing after it ran.
    auto app = rig.app();
    EXPECT_NE(app.try_state<popover::LastHidden>(), nullptr);
    EXPECT_NE(app.try_state<meter::Meter>(), nullptr);
    EXPECT_NE(app.try_state<engine::Engine>(), nullptr);
    EXPECT_EQ(app.try_state<TrayToggleItem>() != nullptr, c.toggle_item_registered);
    if (auto window = rig.window()) {
      // A thread that must not start gives nothing to wait for, so a wrongly started one is
      // allowed 100 ms in which to touch the window.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(window->calls().empty()) << "the start-up thread never started";
    }
  }
}

TEST(Setup, ReadsThePreferenceFileOnce) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::optional<std::string> preferred;
  };
  // The returned step runs later, in the loop below, so it keeps its own copy of the content.
  // Binary mode writes the bytes as given, which the line-end and invalid UTF-8 cases rely on.
  auto write = [](std::string content) {
    return [content](Rig& rig) {
      std::filesystem::create_directories(rig.data_dir());
      std::ofstream(rig.preference_file(), std::ios::binary) << content;
    };
  };
  const std::vector<Case> cases = {
      {"a name with white space around", write("  USB Headset\r\n"), "USB Headset"},
      {"only white space", write(" \r\n\t "), std::nullopt},
      {"no file", [](Rig&) {}, std::nullopt},
      {"not UTF-8", write("Mic \xff\xfe"), std::nullopt},
      {"no data folder", [](Rig& rig) { rig.runtime->script_data_dir(Error("no folder")); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    rig.start_settled();
    // White space goes from the ends only: the space inside "USB Headset" stays. A file with
    // nothing usable gives nullopt, not an empty string, and the start still succeeds.
    EXPECT_EQ(rig.engine().snapshot().preferred, c.preferred);
    EXPECT_FALSE(rig.engine().snapshot().running);
  }
}

TEST(Setup, ASecondStartShowsThePopover) {
  Rig rig;
  rig.start_settled();
  // Hidden first, so that being visible later can only come from the second start.
  rig.runtime->invoke("hide");
  ASSERT_FALSE(rig.window()->visible());
  rig.window()->clear_calls();
  rig.runtime->second_instance({"quenda", "--anything", "at all"}, "/nowhere");
  EXPECT_TRUE(rig.window()->visible());
  EXPECT_TRUE(rig.app().state<meter::Meter>().active.load());
  EXPECT_EQ(rig.window()->calls().back(), "set_focus");
}

TEST(Quit, ExitsWithZeroAndStopsTheEngine) {
  Rig rig;
  rig.start_settled();
  ASSERT_TRUE(rig.runtime->invoke("toggle").ok);
  // The command's answer does not mean the engine is running yet. Without this wait, the "not
  // running" check after quitting could pass without anything having been stopped.
  ASSERT_TRUE(eventually([&] { return rig.engine().snapshot().running; }));

  rig.runtime->click_menu("main", "quit");
  ASSERT_TRUE(eventually([&] { return rig.runtime->exit_code().has_value(); }));
  EXPECT_EQ(rig.runtime->exit_code(), 0);
  EXPECT_EQ(rig.runtime->exit_requests(), std::vector<int>{0});
  // The final exit event stopped the path before the loop let go.
  EXPECT_FALSE(rig.engine().snapshot().running);
  EXPECT_EQ(rig.engine().stats(), nullptr);
  EXPECT_TRUE(rig.runtime->loop_ended());
}

TEST(RunEvents, OnlyTheFinalExitEventStopsTheEngine) {
  auto runtime = desktop::MemoryRuntime::create();
  auto app = runtime->app();
  for (const desktop::RunEvent& event :
       {desktop::RunEvent{desktop::Ready{}}, desktop::RunEvent{desktop::ExitRequested{0}}}) {
    EXPECT_EQ(testing::panic_message([&] { on_run_event(app, event); }), "<no panic>");
  }
  // No Engine is registered on this bare runtime, so a handler that looks it up panics with the
  // type's name. That panic is the proof that Exit reaches for the engine, while Ready and
  // ExitRequested above leave it alone.
  EXPECT_NE(
      testing::panic_message([&] { on_run_event(app, desktop::Exit{}); }).find("quenda::engine::Engine"),
      std::string::npos);
}

TEST(Context, CarriesTheIdentityAndThePagePolicy) {
  const auto context = base_context();
  EXPECT_EQ(context.identifier, "com.kestrava.quenda");
  EXPECT_EQ(context.product_name, "Quenda");
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
}

TEST(Builder, RegistersThePlugInsAndHandlers) {
  const auto builder = make_builder();
  const auto& parts = builder.parts();
  EXPECT_TRUE(static_cast<bool>(parts.plugins.single_instance));
  EXPECT_TRUE(parts.plugins.link_opener);
  EXPECT_TRUE(static_cast<bool>(parts.setup));
  EXPECT_TRUE(static_cast<bool>(parts.window_event));
  EXPECT_TRUE(static_cast<bool>(parts.invoke));
}

}  // namespace
}  // namespace quenda::app

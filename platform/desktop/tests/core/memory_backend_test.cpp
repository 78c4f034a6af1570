// The in-memory backend itself: its UI thread, the start-up it drives, and
// the way it answers commands, as the shell's tests rely on them.
#include <gtest/gtest.h>

#include <atomic>

#include "quenda/desktop/memory_backend.hpp"
#include "quenda/testing/panic_message.hpp"

namespace quenda::desktop {
namespace {

// Drives a MemoryRuntime from the test thread while its own UI thread runs the posted tasks, then
// compares what the runtime recorded. Start-up goes from a Builder through set-up to the Ready
// event, and exit() leads on to ExitRequested and Exit. Commands pass from invoke() to the
// registered handler and come back as a reply, whichever thread resolves it. Results written by
// posted tasks sit in plain locals without a lock, so drain() has to come before the test reads
// them.
TEST(MemoryUiThread, RunsPostedTasksInOrderOnOneThread) {
  auto runtime = MemoryRuntime::create();
  App app = runtime->app();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(app->post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  runtime->drain();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, runtime->ui_thread_id());
  EXPECT_NE(runtime->ui_thread_id(), std::this_thread::get_id());
}

TEST(MemoryUiThread, RunOnUiRethrowsAndPlainTasksRecordTheirPanics) {
  auto runtime = MemoryRuntime::create();
  // run_on_ui() has a caller waiting, so the panic is thrown again there. A posted task has none,
  // so its panic goes to ui_panics() instead; the list below holds "lost" but not "broken".
  EXPECT_EQ(testing::panic_message([&] { runtime->run_on_ui([] { panic("broken"); }); }), "broken");
  ASSERT_TRUE(runtime->app()->post([] { panic("lost"); }));
  runtime->drain();
  EXPECT_EQ(runtime->ui_panics(), std::vector<std::string>{"lost"});
  EXPECT_EQ(runtime->run_on_ui([] { return 5; }), 5) << "the thread lives on";
}

TEST(MemoryUiThread, UiOnlyCallsFromOtherThreadsAreRecorded) {
  auto runtime = MemoryRuntime::create();
  App app = runtime->app();
  // The same call made on the UI thread leaves no record, which shows that the thread matters and
  // not the call.
  runtime->run_on_ui([&] { (void)app->monitors(); });
  EXPECT_TRUE(runtime->off_ui_calls().empty());
  (void)app->monitors();
  (void)app->tray("main");
  EXPECT_EQ(runtime->off_ui_calls(), (std::vector<std::string>{"monitors", "tray"}));
}

TEST(MemoryStart, SetupErrorEndsTheLoopWithCode101) {
  auto runtime = MemoryRuntime::create();
  std::vector<std::string> events;
  Builder builder;
  // The line carries the error's own text, not its causes.
  builder.setup([](App&) -> Result<void> { return Error("no tray", Error("no StatusNotifierWatcher")); });
  auto result =
      runtime->start(builder, [&](App&, const RunEvent& e) { events.push_back(std::to_string(e.index())); });
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(runtime->fatal_message(), "Failed to setup app: no tray");
  EXPECT_EQ(runtime->exit_code(), 101);
  EXPECT_TRUE(runtime->loop_ended());
  // Once the loop has ended, post() refuses the task and returns false instead of queueing it for
  // nobody.
  EXPECT_FALSE(runtime->app()->post([] {}));
  EXPECT_TRUE(events.empty()) << "no Ready after a failed set-up";
}

TEST(MemoryStart, ExitDeliversTheRequestThenTheFinalEventAndEndsTheLoop) {
  auto runtime = MemoryRuntime::create();
  std::vector<std::string> events;
  Builder builder;
  builder.setup([](App&) -> Result<void> { return {}; });
  auto on_event = [&](App& app, const RunEvent& e) {
    if (std::holds_alternative<Ready>(e)) events.push_back("ready");
    if (const auto* r = std::get_if<ExitRequested>(&e))
      events.push_back("exit requested " + std::to_string(r->code));
    // By the time Exit is delivered, post() must already refuse tasks. If it still accepted one,
    // the text would differ and the comparison below would fail.
    if (std::holds_alternative<Exit>(e)) events.push_back(app->post([] {}) ? "exit, loop running" : "exit");
  };
  ASSERT_TRUE(runtime->start(builder, on_event).ok());
  runtime->app()->exit(3);
  runtime->app()->exit(4);  // the loop is already on its way out
  runtime->drain();
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested 3", "exit"}));
  EXPECT_EQ(runtime->exit_code(), 3);
  // Both calls are recorded as requests, but only the first takes effect: exit(3) gives the event
  // and the exit code, and exit(4) changes neither.
  EXPECT_EQ(runtime->exit_requests(), (std::vector<int>{3, 4}));
}

TEST(MemoryInvoke, UnknownDroppedAndAsyncCallsAreAnswered) {
  auto runtime = MemoryRuntime::create();
  Builder builder;
  // The returned bool says whether the command is known, not whether it succeeded. On false the
  // runtime itself answers "unknown command: " and the name.
  builder.invoke_handler([](App& app, Invoke& call) {
    if (call.command == "sync") {
      call.resolver.resolve(call.args);
      return true;
    }
    if (call.command == "async") {
      // Moving the resolver out passes the duty to answer to the spawned task, so the end of the
      // handler does not count as a drop.
      auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
      (void)app->spawn([resolver] { resolver->resolve("later"); });
      return true;
    }
    return call.command == "forgets";  // handled, never answered
  });
  ASSERT_TRUE(runtime->start(builder).ok());

  auto sync = runtime->invoke("sync", {{"x", 1}});
  EXPECT_TRUE(sync.handled && sync.ok);
  EXPECT_EQ(sync.value, (Json{{"x", 1}}));
  // The reply comes from a worker after the handler has returned, so invoke() must wait for it
  // before it can give "later".
  auto async = runtime->invoke("async");
  EXPECT_TRUE(async.ok);
  EXPECT_EQ(async.value, "later");
  auto unknown = runtime->invoke("nope");
  // Passes only if both are false.
  EXPECT_FALSE(unknown.handled || unknown.ok);
  EXPECT_EQ(unknown.value, "unknown command: nope");
  auto forgets = runtime->invoke("forgets");
  EXPECT_TRUE(forgets.handled);
  EXPECT_FALSE(forgets.ok);
  EXPECT_EQ(forgets.value, "command dropped without an answer");
}

TEST(MemoryStart, OpenUrlNeedsTheLinkOpener) {
  struct Case {
    const char* name;
    bool registered;
    std::string answer;  // "ok", or the error
  };
  const std::vector<Case> cases = {
      {"registered", true, "ok"},
      {"not registered", false, "the link opener plug-in is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = MemoryRuntime::create();
    Builder builder;
    if (c.registered) builder.link_opener();
    ASSERT_TRUE(runtime->start(builder).ok());
    const auto opened = runtime->app()->open_url("https://example.org/");
    EXPECT_EQ(opened ? "ok" : opened.error().message(), c.answer);
    // A refused call must leave no trace, so the list stays empty without the plug-in.
    EXPECT_EQ(runtime->opened_urls().size(), c.registered ? 1u : 0u);
  }
}

TEST(MemoryDesktop, WindowsRecordAndFailOnRequest) {
  auto runtime = MemoryRuntime::create();
  App app = runtime->app();
  WindowConfig config;
  config.label = "main";
  config.visible = false;
  auto window = runtime->run_on_ui([&] { return app->create_window(config).value(); });
  EXPECT_FALSE(runtime->run_on_ui([&] { return app->create_window(config).ok(); })) << "labels are unique";
  // The test's side of the same window: through it the test makes operations fail, reads the
  // recorded calls and destroys the window.
  auto memory = runtime->memory_window("main");
  runtime->run_on_ui([&] {
    EXPECT_TRUE(window->show().ok());
    EXPECT_TRUE(window->set_position({-5, 7}).ok());
    // A failed operation is still recorded but has no effect: "hide" appears in calls() below,
    // while the window stays visible.
    memory->fail(WindowOp::hide);
    EXPECT_FALSE(window->hide().ok());
  });
  EXPECT_TRUE(memory->visible());
  EXPECT_EQ(memory->position(), (PhysicalPosition{-5, 7}));
  EXPECT_EQ(memory->calls(), (std::vector<std::string>{"show", "set_position -5 7", "hide"}));

  EXPECT_TRUE(app->emit_to("main", "status", 1).ok());
  EXPECT_FALSE(app->emit_to("other", "status", 1).ok());
  // Makes the emit of this one event name fail. Of the three emits here only the first succeeds,
  // so emitted() holds a single entry.
  runtime->fail(MemoryOp::emit, "level");
  EXPECT_FALSE(app->emit_to("main", "level", 1).ok());
  EXPECT_EQ(runtime->emitted(), (std::vector<Emitted>{{"main", "status", 1}}));

  // Destroying the window removes its label from the lookup, but the `window` pointer keeps the
  // object alive, so show() can return an error.
  memory->destroy();
  EXPECT_EQ(runtime->run_on_ui([&] { return app->window("main"); }), nullptr);
  EXPECT_FALSE(runtime->run_on_ui([&] { return window->show().ok(); })) << "a handle outliving its window";
}

TEST(MemoryDesktop, TrayEventsReachTheHandlersOnTheUiThread) {
  auto runtime = MemoryRuntime::create();
  App app = runtime->app();
  std::vector<std::string> seen;
  std::atomic<bool> on_ui{true};
  TrayBuilder builder;
  builder.id = "main";
  builder.on_tray_event = [&](App&, const TrayEvent& e) {
    // Sticky: one event off the UI thread leaves it false for good. It is atomic because the
    // handler and the test run on different threads.
    on_ui = on_ui && runtime->on_ui_thread();
    seen.push_back("tray " + std::to_string(e.index()));
  };
  builder.on_menu_event = [&](App&, const std::string& id) { seen.push_back("menu " + id); };
  runtime->run_on_ui([&] { (void)app->build_tray(builder); });
  const TrayClick left{{1, 1}, {}, MouseButton::left, MouseButtonState::up};
  runtime->fire_tray_event("main", left);  // the menu opens instead of the handler
  // Changed for the second tray only; the first was built with the default, under which a left
  // click goes to the menu.
  builder.menu_on_left_click = false;
  builder.id = "second";
  runtime->run_on_ui([&] { (void)app->build_tray(builder); });
  runtime->fire_tray_event("second", left);
  runtime->fire_tray_event("second", TrayLeave{});
  runtime->click_menu("second", "quit");
  // The number is the event's index in the TrayEvent variant: 0 for the click, 4 for the leave.
  // The click on "main" adds nothing, so four inputs give three entries. There is no drain()
  // before this, so firing an event must not return until its handler has run.
  EXPECT_EQ(seen, (std::vector<std::string>{"tray 0", "tray 4", "menu quit"}));
  EXPECT_TRUE(on_ui);
}

}  // namespace
}  // namespace quenda::desktop

// The in-memory desktop backend: a Runtime that tests script and inspect.
//
// It behaves like a desktop without drawing anything:
// - a UI thread of its own runs posted tasks one at a time, in order, so code
//   that posts to the UI thread and waits for a reply works as in real life;
//   a test runs code there with run_on_ui() and waits for everything queued
//   with drain();
// - windows, menu items and tray icons record what was asked of them and can
//   be told to fail; monitors, the primary monitor, the data folder and every
//   tray's rectangle are scripted;
// - events sent to pages, opened links, exit requests and the order of the
//   runtime's calls are recorded;
// - start() drives the framework's start-up on it: the builder's set-up hook
//   runs on the UI thread, and an error from it ends the "process" as the
//   real framework does (runtime.hpp), which is recorded instead of ending
//   the test;
// - tests fire window events, tray events, menu clicks, a second start and
//   page commands into the handlers that the builder and the tray builder
//   registered, on the UI thread, and get back what the handlers did.
//
// Every operation that the desktop allows only on the UI thread is checked:
// a call from another thread is recorded in off_ui_calls() (and still
// carried out), so a test can assert that none happened.
//
// A Panic thrown by a task on the UI thread (a broken invariant, fatal to the
// UI thread in the real program) is caught: run_on_ui() and the fire_* and
// invoke() calls rethrow it to the waiting test; a panic in a plain posted
// task is recorded in ui_panics().
//
// Lifetime: the runtime lives as long as the last App handle on it; its UI
// thread stops when it is destroyed (tasks still queued are dropped unrun).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quenda/desktop/runtime.hpp"
#include "quenda/desktop/worker_pool.hpp"

namespace quenda::desktop {

class MemoryRuntime;

// ---- windows ----------------------------------------------------------------------

enum class WindowOp { is_visible, show, hide, set_position, set_focus, scale_factor };

class MemoryWindow final : public Window {
 public:
  MemoryWindow(MemoryRuntime& runtime, WindowConfig config);

  const std::string& label() const override { return config_.label; }
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_focus() override;
  Result<double> scale_factor() override;

  // -- the test's side; any thread
  const WindowConfig& config() const { return config_; }
  bool visible() const;
  void set_visible(bool visible);
  // The last position set, or none.
  std::optional<PhysicalPosition> position() const;
  // Every operation asked of the window, failed ones included, in order:
  // "is_visible", "show", "hide", "set_position X Y", "set_focus",
  // "scale_factor".
  std::vector<std::string> calls() const;
  void clear_calls();
  void fail(WindowOp op, bool failing = true);
  // The window is gone: every operation fails from now on.
  void destroy();
  bool destroyed() const;

 private:
  Result<void> begin(WindowOp op, std::string call);

  MemoryRuntime& runtime_;
  const WindowConfig config_;
  mutable std::mutex mutex_;
  bool visible_;
  bool destroyed_ = false;
  std::optional<PhysicalPosition> position_;
  std::set<WindowOp> failing_;
  std::vector<std::string> calls_;
};

// ---- menus and tray ----------------------------------------------------------------

class MemoryMenuItem final : public MenuItem {
 public:
  MemoryMenuItem(MemoryRuntime& runtime, std::string id, std::string text, bool enabled);
  const std::string& id() const override { return id_; }
  std::string text() const override;
  Result<void> set_text(std::string text) override;

  bool enabled() const { return enabled_; }
  void fail_set_text(bool failing = true);
  // Texts set after creation, in order (failed attempts not included).
  std::vector<std::string> text_history() const;

 private:
  MemoryRuntime& runtime_;
  const std::string id_;
  const bool enabled_;
  mutable std::mutex mutex_;
  std::string text_;
  bool failing_ = false;
  std::vector<std::string> history_;
};

class MemoryMenu final : public Menu {
 public:
  explicit MemoryMenu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<MenuEntry>& entries() const override { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

enum class TrayOp { set_icon, set_tooltip, rect };

class MemoryTray final : public Tray {
 public:
  MemoryTray(MemoryRuntime& runtime, TrayBuilder builder);

  const std::string& id() const override { return builder_.id; }
  Result<void> set_icon(const Image& icon) override;
  Result<void> set_tooltip(std::string tooltip) override;
  Result<std::optional<Rect>> rect() override;

  // -- the test's side; any thread
  // What the tray was built with (icon and tooltip as at build time).
  const TrayBuilder& builder() const { return builder_; }
  std::optional<Image> icon() const;
  std::string tooltip() const;
  // Icons and tooltips set after building, in order (failed ones not included).
  std::size_t icons_set() const;
  std::vector<std::string> tooltip_history() const;
  // What rect() reports from now on (default: none).
  void script_rect(Result<std::optional<Rect>> rect);
  std::size_t rect_queries() const;
  void fail(TrayOp op, bool failing = true);

 private:
  MemoryRuntime& runtime_;
  const TrayBuilder builder_;
  mutable std::mutex mutex_;
  std::optional<Image> icon_;
  std::string tooltip_;
  std::size_t icons_set_ = 0;
  std::vector<std::string> tooltips_;
  Result<std::optional<Rect>> rect_ = std::optional<Rect>{};
  std::size_t rect_queries_ = 0;
  std::set<TrayOp> failing_;
};

// ---- the runtime --------------------------------------------------------------------

// Runtime operations that a test can make fail.
enum class MemoryOp { create_window, create_menu_item, create_menu, build_tray, emit, open_url, post, spawn };

struct Emitted {
  std::string label;
  std::string event;
  Json payload;
  bool operator==(const Emitted&) const = default;
};

// How a command call was answered.
struct InvokeAnswer {
  bool handled = false;  // the dispatcher knew the command
  bool ok = false;       // resolved (true) or rejected (false)
  Json value;            // the result, or the rejection's text
};

class MemoryRuntime final : public Runtime, public std::enable_shared_from_this<MemoryRuntime> {
 public:
  // `data_dir`: what app_data_dir() reports (an error when empty).
  static std::shared_ptr<MemoryRuntime> create(std::filesystem::path data_dir = {});
  ~MemoryRuntime() override;
  MemoryRuntime(const MemoryRuntime&) = delete;
  MemoryRuntime& operator=(const MemoryRuntime&) = delete;

  App app() { return App(shared_from_this()); }

  // -- Runtime
  bool post(std::function<void()> task) override;
  Result<void> spawn(std::function<void()> task) override;
  void exit(int code) override;
  Result<WindowPtr> create_window(const WindowConfig& config) override;
  WindowPtr window(std::string_view label) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Result<MenuItemPtr> create_menu_item(std::string id, std::string text, bool enabled) override;
  Result<MenuPtr> create_menu(std::vector<MenuEntry> entries) override;
  Result<TrayPtr> build_tray(TrayBuilder builder) override;
  TrayPtr tray(std::string_view id) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<void> open_url(std::string_view uri) override;

  // -- the UI thread
  bool on_ui_thread() const;
  std::thread::id ui_thread_id() const;
  // Runs `fn` on the UI thread after everything already queued and returns
  // its result; an exception it throws is rethrown here. Runs `fn` at once
  // when called on the UI thread.
  template <class F>
  auto run_on_ui(F&& fn) -> std::invoke_result_t<F&>;
  // Waits until every task posted before this call has run, and every task
  // handed to spawn() has ended.
  void drain();
  // Tasks posted and not yet run.
  std::size_t queued_tasks() const;
  // Messages of panics (and other exceptions) thrown by plain posted tasks.
  std::vector<std::string> ui_panics() const;
  // UI-thread-only operations that were called from another thread.
  std::vector<std::string> off_ui_calls() const;

  // -- start-up, as the framework's runner does it up to its event loop:
  // remembers the builder's plug-ins and handlers, then on the UI thread runs
  // the set-up hook and hands Ready to `on_event` (run_setup). A set-up error
  // is recorded as the fatal message setup_failure() with kFatalExitCode,
  // after which the loop ends (posting fails). Returns the hook's result.
  Result<void> start(const Builder& builder, RunEventHandler on_event = {});
  // The message and code with which the "process" ended, if it did.
  std::optional<std::string> fatal_message() const;
  std::optional<int> exit_code() const;
  // The codes handed to exit(), in order.
  std::vector<int> exit_requests() const;
  // Whether the event loop has ended (after an exit or a fatal set-up error).
  bool loop_ended() const;

  // -- scripting
  void script_monitors(Result<std::vector<Monitor>> monitors);
  void script_primary_monitor(Result<std::optional<Monitor>> monitor);
  void script_data_dir(Result<std::filesystem::path> dir);
  // Makes `op` fail; `only`, when given, limits it to one window label, menu
  // item id, tray id, event name or address.
  void fail(MemoryOp op, std::string only = {});
  void stop_failing(MemoryOp op);

  // -- what happened
  // The runtime's own calls in order: "create_window <label>",
  // "create_menu_item <id>", "create_menu <ids, - for a separator>",
  // "build_tray <id>", "open_url <uri>", "exit <code>" (failed ones too,
  // marked with a trailing " !").
  std::vector<std::string> journal() const;
  std::vector<Emitted> emitted() const;
  // Only the events named `event`.
  std::vector<Emitted> emitted(std::string_view event) const;
  void clear_emitted();
  // Called with every event as it is recorded, on the emitting thread.
  void on_emit(std::function<void(const Emitted&)> observer);
  std::vector<std::string> opened_urls() const;
  std::shared_ptr<MemoryWindow> memory_window(std::string_view label);
  std::shared_ptr<MemoryTray> memory_tray(std::string_view id);
  // Menu items created so far, by id (the latest of an id).
  std::shared_ptr<MemoryMenuItem> memory_menu_item(std::string_view id);
  // Menu items created and not yet released by whoever built them.
  std::size_t live_menu_items() const;

  // -- driving the handlers (each runs on the UI thread and waits)
  // The builder's window-event handler with window `label`; returns the event
  // as the handler left it. A close request that the handler did not prevent
  // destroys the window.
  WindowEvent fire_window_event(std::string_view label, WindowEvent event);
  // The tray's icon handler.
  void fire_tray_event(std::string_view tray_id, const TrayEvent& event);
  // The tray's menu handler, as when the user picks item `item_id`.
  void click_menu(std::string_view tray_id, const std::string& item_id);
  // The single-instance plug-in's callback, as when a second start hands over.
  void second_instance(std::vector<std::string> argv, std::string cwd);
  // The page in window `label` invokes `command`: the dispatcher runs on the
  // UI thread; an unknown command is rejected as the framework does. Waits
  // (spawned tasks included) until the call is answered.
  InvokeAnswer invoke(std::string command, Json args = Json::object(), std::string window_label = "main");

 private:
  friend class MemoryWindow;
  friend class MemoryMenuItem;
  friend class MemoryTray;

  struct Loop;  // the UI thread's queue, shared with the thread itself

  explicit MemoryRuntime(std::filesystem::path data_dir);
  void check_ui(const char* what);
  bool failing(MemoryOp op, std::string_view subject) const;
  void note(std::string entry);
  void end_loop();
  void run_exit(int code);
  // A copy of, or a new value for, a member guarded by `mutex_`.
  template <class T>
  T locked_copy(const T& member) const;
  template <class T, class V>
  void locked_set(T& member, V value);

  std::shared_ptr<Loop> loop_;

  mutable std::mutex mutex_;
  Result<std::vector<Monitor>> monitors_ = std::vector<Monitor>{};
  Result<std::optional<Monitor>> primary_ = std::optional<Monitor>{};
  Result<std::filesystem::path> data_dir_;
  std::map<MemoryOp, std::vector<std::string>> failing_;
  std::vector<std::string> journal_;
  std::vector<Emitted> emitted_;
  std::function<void(const Emitted&)> emit_observer_;
  std::vector<std::string> urls_;
  std::vector<std::shared_ptr<MemoryWindow>> windows_;
  std::vector<std::shared_ptr<MemoryTray>> trays_;
  std::vector<std::weak_ptr<MemoryMenuItem>> menu_items_;
  std::vector<std::string> off_ui_;
  std::optional<Builder::Parts> parts_;
  RunEventHandler on_event_;
  std::optional<std::string> fatal_;
  std::optional<int> exit_code_;
  std::vector<int> exit_requests_;

  std::mutex spawned_mutex_;
  std::condition_variable spawned_done_;
  std::size_t spawned_running_ = 0;
  // After the counters: destroyed first, when no spawned task is left.
  WorkerPool workers_;
};

// ---- the UI thread's queue -------------------------------------------------------------

struct MemoryRuntime::Loop {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool ended = false;     // no more posts accepted
  bool stopping = false;  // the thread leaves at the next check
  std::thread::id thread_id;
  std::vector<std::string> panics;
};

template <class F>
auto MemoryRuntime::run_on_ui(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_ui_thread()) return fn();
  // What the task left: its value, or the text of what it threw. Only the
  // text crosses threads: a fresh Panic is thrown here, so no exception
  // object is shared between the two threads.
  struct Slot {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::optional<std::string> panic_message;
    std::optional<std::string> error;
    std::promise<void> done;
  };
  auto slot = std::make_shared<Slot>();
  auto finished = slot->done.get_future();
  auto task = [slot, &fn]() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        slot->value.emplace(fn());
      }
    } catch (const Panic& p) {
      slot->panic_message = p.message();
    } catch (const std::exception& e) {
      slot->error = e.what();
    } catch (...) {
      slot->error = "unknown exception";
    }
    slot->done.set_value();
  };
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->stopping) throw std::runtime_error("the memory runtime's UI thread has stopped");
    // Runs even after the event loop ended: tests still inspect through it.
    loop_->tasks.emplace_back(std::move(task));
  }
  loop_->wake.notify_one();
  finished.get();
  if (slot->panic_message) panic(*slot->panic_message);
  if (slot->error) throw std::runtime_error(*slot->error);
  if constexpr (!std::is_void_v<R>) return std::move(*slot->value);
}

}  // namespace quenda::desktop

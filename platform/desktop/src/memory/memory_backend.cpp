// The in-memory desktop backend (see memory_backend.hpp).
#include "quenda/desktop/memory_backend.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace quenda::desktop {

namespace {

// How long a test waits for an answer before giving up; it only keeps a
// broken build from hanging the suite.
constexpr auto kAnswerBound = std::chrono::seconds(60);

// Must be called with a non-null pointer, as rethrowing a null one is undefined. Panic is matched
// before std::exception so that its own message() is the text used; a thrown value of neither
// kind, such as an int, gives "unknown exception".
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// These names end up both in off_ui_calls() and in the scripted failure messages, so tests may
// compare against them. The switch has no default, which lets the compiler warn when a new
// WindowOp is not handled.
const char* window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::is_visible:
      return "is_visible";
    case WindowOp::show:
      return "show";
    case WindowOp::hide:
      return "hide";
    case WindowOp::set_position:
      return "set_position";
    case WindowOp::set_focus:
      return "set_focus";
    case WindowOp::scale_factor:
      return "scale_factor";
  }
  return "?";
}

}  // namespace

// ---- MemoryWindow ---------------------------------------------------------------------

MemoryWindow::MemoryWindow(MemoryRuntime& runtime, WindowConfig config)
    : runtime_(runtime), config_(std::move(config)), visible_(config_.visible) {}

// The common entry of the window operations. check_ui must come before the lock: it may take the
// runtime's mutex, and create_window and memory_window take a window's mutex while holding the
// runtime's, so nesting them the other way round here could deadlock. The caller has to lock again
// for its own change, since this lock ends on return.
Result<void> MemoryWindow::begin(WindowOp op, std::string call) {
  runtime_.check_ui(window_op_name(op));
  std::lock_guard lock(mutex_);
  // Logged before the checks, so calls() also lists operations that were refused. A destroyed
  // window reports being gone even when a failure is scripted for the same operation.
  calls_.push_back(std::move(call));
  if (destroyed_) return Error("window " + config_.label + " is gone");
  if (failing_.contains(op)) return Error(std::string("scripted failure: ") + window_op_name(op));
  return {};
}

Result<bool> MemoryWindow::is_visible() {
  if (auto r = begin(WindowOp::is_visible, "is_visible"); !r) return r.error();
  std::lock_guard lock(mutex_);
  return visible_;
}

Result<void> MemoryWindow::show() {
  QUENDA_TRY(begin(WindowOp::show, "show"));
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}

Result<void> MemoryWindow::hide() {
  QUENDA_TRY(begin(WindowOp::hide, "hide"));
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}

Result<void> MemoryWindow::set_position(PhysicalPosition position) {
  // The coordinates become part of the log entry: x 10 and y 20 give "set_position 10 20".
  QUENDA_TRY(begin(WindowOp::set_position,
                   "set_position " + std::to_string(position.x) + " " + std::to_string(position.y)));
  std::lock_guard lock(mutex_);
  position_ = position;
  return {};
}

Result<void> MemoryWindow::set_focus() { return begin(WindowOp::set_focus, "set_focus"); }

Result<double> MemoryWindow::scale_factor() {
  if (auto r = begin(WindowOp::scale_factor, "scale_factor"); !r) return r.error();
  return 1.0;  // an in-memory window has no display to scale for
}

bool MemoryWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
// Changes the state directly, without a log entry, a thread check or a scripted failure, unlike
// show() and hide().
void MemoryWindow::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}
std::optional<PhysicalPosition> MemoryWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
std::vector<std::string> MemoryWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void MemoryWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
void MemoryWindow::fail(WindowOp op, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) failing_.insert(op);
  else failing_.erase(op);
}
// Nothing sets destroyed_ back, so this is final for the object. The runtime keeps the entry in
// its list but skips it in lookups, which frees the label for a new window.
void MemoryWindow::destroy() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
  visible_ = false;
}
bool MemoryWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// ---- MemoryMenuItem --------------------------------------------------------------------

MemoryMenuItem::MemoryMenuItem(MemoryRuntime& runtime, std::string id, std::string text, bool enabled)
    : runtime_(runtime), id_(std::move(id)), enabled_(enabled), text_(std::move(text)) {}

std::string MemoryMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Only accepted texts reach the history. The text given at construction is not in it, so an item
// created as "A" and set to "B" has the history "B".
Result<void> MemoryMenuItem::set_text(std::string text) {
  runtime_.check_ui("menu item set_text");
  std::lock_guard lock(mutex_);
  if (failing_) return Error("scripted failure: set_text");
  text_ = text;
  history_.push_back(std::move(text));
  return {};
}

void MemoryMenuItem::fail_set_text(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

std::vector<std::string> MemoryMenuItem::text_history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

// ---- MemoryTray ------------------------------------------------------------------------

MemoryTray::MemoryTray(MemoryRuntime& runtime, TrayBuilder builder)
    : runtime_(runtime), builder_(std::move(builder)), icon_(builder_.icon), tooltip_(builder_.tooltip) {}

// icons_set_ counts successful replacements only; the builder's initial icon is not counted and a
// scripted failure leaves both the icon and the count alone.
Result<void> MemoryTray::set_icon(const Image& icon) {
  runtime_.check_ui("tray set_icon");
  std::lock_guard lock(mutex_);
  if (failing_.contains(TrayOp::set_icon)) return Error("scripted failure: set_icon");
  icon_ = icon;
  ++icons_set_;
  return {};
}

Result<void> MemoryTray::set_tooltip(std::string tooltip) {
  runtime_.check_ui("tray set_tooltip");
  std::lock_guard lock(mutex_);
  if (failing_.contains(TrayOp::set_tooltip)) return Error("scripted failure: set_tooltip");
  // Copied here and moved into the history on the next line; the order matters because the
  // argument is empty or unspecified after the move.
  tooltip_ = tooltip;
  tooltips_.push_back(std::move(tooltip));
  return {};
}

// Three outcomes are possible: an error, success without a rectangle, or a rectangle. An error can
// come from fail() or be stored by script_rect() itself.
Result<std::optional<Rect>> MemoryTray::rect() {
  runtime_.check_ui("tray rect");
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so rect_queries() includes queries that were answered with
  // an error.
  ++rect_queries_;
  if (failing_.contains(TrayOp::rect)) return Error("scripted failure: rect");
  return rect_;
}

std::optional<Image> MemoryTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}
std::string MemoryTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
std::size_t MemoryTray::icons_set() const {
  std::lock_guard lock(mutex_);
  return icons_set_;
}
std::vector<std::string> MemoryTray::tooltip_history() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}
void MemoryTray::script_rect(Result<std::optional<Rect>> rect) {
  std::lock_guard lock(mutex_);
  rect_ = std::move(rect);
}
std::size_t MemoryTray::rect_queries() const {
  std::lock_guard lock(mutex_);
  return rect_queries_;
}
void MemoryTray::fail(TrayOp op, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) failing_.insert(op);
  else failing_.erase(op);
}

// ---- MemoryRuntime: the UI thread --------------------------------------------------------

template <class T>
T MemoryRuntime::locked_copy(const T& member) const {
  // The return value is copied while the lock is held, so the caller gets a snapshot. Use it only
  // for members guarded by mutex_; the queue and the panics belong to loop_->mutex.
  std::lock_guard lock(mutex_);
  return member;
}

template <class T, class V>
void MemoryRuntime::locked_set(T& member, V value) {
  std::lock_guard lock(mutex_);
  member = std::move(value);
}

std::shared_ptr<MemoryRuntime> MemoryRuntime::create(std::filesystem::path data_dir) {
  // The object has to be owned by a shared_ptr from the start, because exit() calls
  // shared_from_this().
  return std::shared_ptr<MemoryRuntime>(new MemoryRuntime(std::move(data_dir)));
}

MemoryRuntime::MemoryRuntime(std::filesystem::path data_dir)
    : loop_(std::make_shared<Loop>()),
      data_dir_(data_dir.empty() ? Result<std::filesystem::path>(Error("no data folder"))
                                 : Result<std::filesystem::path>(std::move(data_dir))) {
  // The new thread hands its id back through this promise, and the constructor waits for it below.
  // The reference captured by the thread relies on that wait.
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  // The thread holds the queue, not the runtime: the runtime may be destroyed
  // by the last App handle dropping inside a task on this very thread.
  std::thread([loop = loop_, &started] {
    started.set_value(std::this_thread::get_id());
    std::unique_lock lock(loop->mutex);
    for (;;) {
      // The predicate is checked again after each wake-up, so a spurious one runs nothing, and a
      // task queued before the thread gets here is still seen.
      loop->wake.wait(lock, [&] { return loop->stopping || !loop->tasks.empty(); });
      // Stopping wins over waiting tasks: whatever is still queued is dropped, not run.
      if (loop->stopping) break;
      auto task = std::move(loop->tasks.front());
      loop->tasks.pop_front();
      // Released while the task runs, because a task may itself post and that takes the same
      // mutex.
      lock.unlock();
      try {
        task();
      } catch (...) {
        // An exception ends only its own task. The text is built before locking, then stored for
        // ui_panics(), and the loop goes on with the next task.
        const std::string message = describe(std::current_exception());
        lock.lock();
        loop->panics.push_back(message);
        lock.unlock();
      }
      task = nullptr;  // captured handles die here, outside the lock
      lock.lock();
    }
    // Unrun tasks are moved out under the lock and destroyed after it is released, since
    // destroying their captures can run code that needs the queue again.
    std::deque<std::function<void()>> dropped;
    dropped.swap(loop->tasks);
    lock.unlock();
  }).detach();
  // Written once, before the constructor returns and thus before anyone can post, which is why
  // on_ui_thread() reads it without a lock.
  loop_->thread_id = id.get();
}

MemoryRuntime::~MemoryRuntime() {
  {
    // Two flags with different effects: ended makes post() refuse new tasks, stopping makes the
    // thread leave its loop. The thread is detached and not joined, since this destructor may be
    // running on it.
    std::lock_guard lock(loop_->mutex);
    loop_->ended = true;
    loop_->stopping = true;
  }
  loop_->wake.notify_all();
  // Spawned tasks hold no App (the last one is gone), but may still be
  // finishing their answer.
  std::unique_lock lock(spawned_mutex_);
  spawned_done_.wait(lock, [&] { return spawned_running_ == 0; });
}

bool MemoryRuntime::on_ui_thread() const { return std::this_thread::get_id() == loop_->thread_id; }
std::thread::id MemoryRuntime::ui_thread_id() const { return loop_->thread_id; }

// False means the task will not run, either because a failure is scripted or because the loop has
// ended. True means only that it was queued; the runtime may still go away before its turn.
bool MemoryRuntime::post(std::function<void()> task) {
  if (failing(MemoryOp::post, "")) return false;
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->ended) return false;
    loop_->tasks.push_back(std::move(task));
  }
  loop_->wake.notify_one();
  return true;
}

Result<void> MemoryRuntime::spawn(std::function<void()> task) {
  if (failing(MemoryOp::spawn, "")) return Error("scripted failure: spawn");
  {
    // Counted before submitting, so that drain() and the destructor cannot see zero while a task
    // is on its way to a worker.
    std::lock_guard lock(spawned_mutex_);
    ++spawned_running_;
  }
  auto spawned = workers_.submit([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // Failures of spawned tasks go into the same list as those of UI tasks, so ui_panics() shows
      // both.
      const std::string message = describe(std::current_exception());
      std::lock_guard lock(loop_->mutex);
      loop_->panics.push_back(message);
    }
    {
      // The runtime is alive up to here: its destructor waits for this count.
      std::lock_guard lock(spawned_mutex_);
      // Notified with the lock held: a waiting destructor cannot go on and destroy the condition
      // variable until this block lets go of the mutex.
      if (--spawned_running_ == 0) spawned_done_.notify_all();
    }
    // Last, and without touching the runtime: the task's own App handle may
    // be the last one and destroy it here.
    task = nullptr;
  });
  // A refused task will not run and so cannot lower the count itself. Without this step drain()
  // and the destructor would wait forever.
  if (!spawned) {
    std::lock_guard lock(spawned_mutex_);
    if (--spawned_running_ == 0) spawned_done_.notify_all();
  }
  return spawned;
}

void MemoryRuntime::drain() {
  // The empty task runs after those already queued, so its completion means they are done. On the
  // UI thread this is skipped, as the current task would be waiting for one behind it; tasks
  // queued there are then not waited for.
  if (!on_ui_thread()) run_on_ui([] {});
  std::unique_lock lock(spawned_mutex_);
  // Waits for the spawned count to reach zero. UI tasks which that work posts in the meantime may
  // still be queued when this returns.
  spawned_done_.wait(lock, [&] { return spawned_running_ == 0; });
}

std::size_t MemoryRuntime::queued_tasks() const {
  std::lock_guard lock(loop_->mutex);
  // The task being run is not included, because the loop takes it off the queue first.
  return loop_->tasks.size();
}

std::vector<std::string> MemoryRuntime::ui_panics() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->panics;
}

std::vector<std::string> MemoryRuntime::off_ui_calls() const { return locked_copy(off_ui_); }

// Only records the name of an operation called off the UI thread; the operation itself carries on.
// Tests find the entries through off_ui_calls().
void MemoryRuntime::check_ui(const char* what) {
  if (on_ui_thread()) return;
  std::lock_guard lock(mutex_);
  off_ui_.emplace_back(what);
}

// An empty entry matches every subject, any other only its equal. After fail(create_window,
// "main") a window "main" is refused and "other" is created. Operations without a subject pass "",
// so for them only an empty entry has an effect.
bool MemoryRuntime::failing(MemoryOp op, std::string_view subject) const {
  std::lock_guard lock(mutex_);
  auto it = failing_.find(op);
  if (it == failing_.end()) return false;
  for (const auto& only : it->second) {
    if (only.empty() || only == subject) return true;
  }
  return false;
}

// Takes mutex_, so the callers write their entry before locking it themselves.
void MemoryRuntime::note(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

// Refuses new posts but does not stop the thread: tasks already queued still run. Only the
// destructor sets stopping.
void MemoryRuntime::end_loop() {
  std::lock_guard lock(loop_->mutex);
  loop_->ended = true;
}

// ---- MemoryRuntime: the desktop ----------------------------------------------------------

void MemoryRuntime::exit(int code) {
  // The entry and the request are recorded even when the loop has already ended and the post below
  // is refused.
  note("exit " + std::to_string(code));
  {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  // As the real loop: the exit request and the final exit event follow what
  // is already queued; then the loop is over.
  (void)post([self = shared_from_this(), code] { self->run_exit(code); });
}

// Runs as a queued task on the UI thread. With exit(3) followed by exit(5), exit_requests() holds
// both, but the second task finds the loop ended and returns, so the exit code stays 3 and the
// events fire once.
void MemoryRuntime::run_exit(int code) {
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->ended) return;  // a second exit request: the first one ends the loop
  }
  RunEventHandler on_event;
  {
    // Copied out so that the handler runs without the lock and can call back into the runtime.
    std::lock_guard lock(mutex_);
    on_event = on_event_;
  }
  App handle = app();
  if (on_event) on_event(handle, RunEvent{ExitRequested{code}});
  // Placed between the two events: a handler of ExitRequested can still post tasks, while one of
  // Exit finds post() returning false.
  end_loop();
  if (on_event) on_event(handle, RunEvent{Exit{}});
  std::lock_guard lock(mutex_);
  // Set after the Exit event, so during that handler loop_ended() is already true while
  // exit_code() may still be empty.
  if (!exit_code_) exit_code_ = code;
}

Result<WindowPtr> MemoryRuntime::create_window(const WindowConfig& config) {
  check_ui("create_window");
  if (failing(MemoryOp::create_window, config.label)) {
    // A trailing " !" in the journal marks a scripted failure. A duplicate label is refused
    // further down, after the plain entry was written.
    note("create_window " + config.label + " !");
    return Error("scripted failure: create_window " + config.label);
  }
  note("create_window " + config.label);
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    // Destroyed windows do not count, so a label can be used again after its window closed, and at
    // most one live window has it.
    if (w->label() == config.label && !w->destroyed()) {
      return Error("a window labelled " + config.label + " already exists");
    }
  }
  auto window = std::make_shared<MemoryWindow>(*this, config);
  windows_.push_back(window);
  return WindowPtr(window);
}

WindowPtr MemoryRuntime::window(std::string_view label) {
  check_ui("window");
  return memory_window(label);
}

// May be called from any thread, so there is no check_ui here. The scripted failure is matched
// against the event name, not the window label, and is tested before the window is looked up.
Result<void> MemoryRuntime::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (failing(MemoryOp::emit, event)) return Error("scripted failure: emit " + std::string(event));
  if (!memory_window(label)) return Error("no window labelled " + std::string(label));
  Emitted record{std::string(label), std::string(event), payload};
  std::function<void(const Emitted&)> observer;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(record);
    observer = emit_observer_;
  }
  // Called on the emitting thread, after the record is stored and the lock released, so an
  // observer can read emitted() and find this event in it.
  if (observer) observer(record);
  return {};
}

Result<MenuItemPtr> MemoryRuntime::create_menu_item(std::string id, std::string text, bool enabled) {
  check_ui("create_menu_item");
  if (failing(MemoryOp::create_menu_item, id)) {
    note("create_menu_item " + id + " !");
    return Error("scripted failure: create_menu_item " + id);
  }
  note("create_menu_item " + id);
  auto item = std::make_shared<MemoryMenuItem>(*this, id, std::move(text), enabled);
  std::lock_guard lock(mutex_);
  // Held weakly, so the list does not keep items alive and live_menu_items() can tell whether the
  // application let go of them.
  menu_items_.push_back(item);
  return MenuItemPtr(item);
}

Result<MenuPtr> MemoryRuntime::create_menu(std::vector<MenuEntry> entries) {
  check_ui("create_menu");
  std::string ids;
  // Builds the journal text from the item ids, with "-" for a null item or any other kind of
  // entry. An item "open", a non-item entry and an item "quit" give "create_menu open - quit".
  for (const auto& entry : entries) {
    if (!ids.empty()) ids += ' ';
    if (const auto* item = std::get_if<MenuItemPtr>(&entry); item && *item) ids += (*item)->id();
    else ids += '-';
  }
  if (failing(MemoryOp::create_menu, "")) {
    note("create_menu " + ids + " !");
    return Error("scripted failure: create_menu");
  }
  note("create_menu " + ids);
  return MenuPtr(std::make_shared<MemoryMenu>(std::move(entries)));
}

Result<TrayPtr> MemoryRuntime::build_tray(TrayBuilder builder) {
  check_ui("build_tray");
  const std::string id = builder.id;
  if (failing(MemoryOp::build_tray, id)) {
    note("build_tray " + id + " !");
    return Error("scripted failure: build_tray " + id);
  }
  note("build_tray " + id);
  auto tray = std::make_shared<MemoryTray>(*this, std::move(builder));
  std::lock_guard lock(mutex_);
  // Held strongly, unlike menu items: a tray stays findable after the application drops its own
  // handle.
  trays_.push_back(tray);
  return TrayPtr(tray);
}

TrayPtr MemoryRuntime::tray(std::string_view id) {
  check_ui("tray");
  return memory_tray(id);
}

Result<std::vector<Monitor>> MemoryRuntime::monitors() {
  check_ui("monitors");
  std::lock_guard lock(mutex_);
  return monitors_;
}

Result<std::optional<Monitor>> MemoryRuntime::primary_monitor() {
  check_ui("primary_monitor");
  std::lock_guard lock(mutex_);
  return primary_;
}

Result<std::filesystem::path> MemoryRuntime::app_data_dir() {
  std::lock_guard lock(mutex_);
  return data_dir_;
}

Result<void> MemoryRuntime::open_url(std::string_view uri) {
  Result<void> opened;  // before start() there are no plug-ins to check
  {
    std::lock_guard lock(mutex_);
    // The plug-in rule is checked before the scripted failure, so a missing link opener is the
    // error reported when both apply. Either way the URL is journaled with " !" and left out of
    // opened_urls().
    if (parts_) opened = check_link_opener(parts_->plugins);
  }
  if (opened && failing(MemoryOp::open_url, uri)) opened = Error("scripted failure: open_url");
  if (!opened) {
    note("open_url " + std::string(uri) + " !");
    return opened;
  }
  note("open_url " + std::string(uri));
  std::lock_guard lock(mutex_);
  urls_.emplace_back(uri);
  return {};
}

// ---- start-up ---------------------------------------------------------------------------

Result<void> MemoryRuntime::start(const Builder& builder, RunEventHandler on_event) {
  {
    // Stored before the setup hook runs, because the hook may already use operations that read
    // parts_, such as open_url().
    std::lock_guard lock(mutex_);
    parts_ = builder.parts();
    on_event_ = on_event;
  }
  SetupHook setup = builder.parts().setup;
  // The lambda borrows the locals by reference, which depends on run_on_ui returning only after it
  // has run.
  return run_on_ui([&]() -> Result<void> {
    App handle = app();
    Result<void> result = run_setup(setup, handle, on_event);
    if (!result) {
      {
        // The message and the code are stored before the loop is ended, so whoever sees
        // loop_ended() after a failed setup also finds them. An exit the hook had queued then
        // returns early and leaves this code in place.
        std::lock_guard lock(mutex_);
        fatal_ = setup_failure(result.error());
        exit_code_ = kFatalExitCode;
      }
      end_loop();
    }
    return result;
  });
}

std::optional<std::string> MemoryRuntime::fatal_message() const { return locked_copy(fatal_); }
std::optional<int> MemoryRuntime::exit_code() const { return locked_copy(exit_code_); }
std::vector<int> MemoryRuntime::exit_requests() const { return locked_copy(exit_requests_); }
bool MemoryRuntime::loop_ended() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->ended;
}

// ---- scripting and inspection ----------------------------------------------------------------

void MemoryRuntime::script_monitors(Result<std::vector<Monitor>> monitors) {
  locked_set(monitors_, std::move(monitors));
}
void MemoryRuntime::script_primary_monitor(Result<std::optional<Monitor>> monitor) {
  locked_set(primary_, std::move(monitor));
}
void MemoryRuntime::script_data_dir(Result<std::filesystem::path> dir) {
  locked_set(data_dir_, std::move(dir));
}
// Entries add up: two calls with different subjects make both fail. stop_failing() removes all
// entries of the operation at once.
void MemoryRuntime::fail(MemoryOp op, std::string only) {
  std::lock_guard lock(mutex_);
  failing_[op].push_back(std::move(only));
}
void MemoryRuntime::stop_failing(MemoryOp op) {
  std::lock_guard lock(mutex_);
  failing_.erase(op);
}

std::vector<std::string> MemoryRuntime::journal() const { return locked_copy(journal_); }
std::vector<Emitted> MemoryRuntime::emitted() const { return locked_copy(emitted_); }
std::vector<Emitted> MemoryRuntime::emitted(std::string_view event) const {
  std::vector<Emitted> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : emitted_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}
// Replaces the previous observer; an empty function turns observing off.
void MemoryRuntime::on_emit(std::function<void(const Emitted&)> observer) {
  locked_set(emit_observer_, std::move(observer));
}

void MemoryRuntime::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}
std::vector<std::string> MemoryRuntime::opened_urls() const { return locked_copy(urls_); }

std::shared_ptr<MemoryWindow> MemoryRuntime::memory_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Searched from the newest, skipping destroyed windows, so a reused label finds its current
  // window.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if ((*it)->label() == label && !(*it)->destroyed()) return *it;
  }
  return nullptr;
}

std::shared_ptr<MemoryTray> MemoryRuntime::memory_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Searched from the oldest, so of two trays with the same id the first one built is returned.
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

std::shared_ptr<MemoryMenuItem> MemoryRuntime::memory_menu_item(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto it = menu_items_.rbegin(); it != menu_items_.rend(); ++it) {
    // Locking the weak reference keeps the item alive while its id is compared and passes
    // ownership to the caller. Expired entries stay in the list and are skipped.
    auto item = it->lock();
    if (item && item->id() == id) return item;
  }
  return nullptr;
}

std::size_t MemoryRuntime::live_menu_items() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(menu_items_.begin(), menu_items_.end(), [](const auto& w) { return !w.expired(); }));
}

// ---- driving the handlers ----------------------------------------------------------------------

WindowEvent MemoryRuntime::fire_window_event(std::string_view label, WindowEvent event) {
  return run_on_ui([&] {
    auto window = memory_window(label);
    if (!window) throw std::logic_error("no window labelled " + std::string(label));
    WindowEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (parts_) handler = parts_->window_event;
    }
    if (handler) handler(*window, event);
    // Looked at after the handler, which gets the event by reference and can set prevent_close.
    // Without a handler the value passed in decides. The event is returned so that a test can see
    // what the handler changed.
    if (const auto* close = std::get_if<CloseRequested>(&event); close && !close->prevent_close) {
      window->destroy();
    }
    return event;
  });
}

void MemoryRuntime::fire_tray_event(std::string_view tray_id, const TrayEvent& event) {
  run_on_ui([&] {
    auto tray = memory_tray(tray_id);
    if (!tray) throw std::logic_error("no tray " + std::string(tray_id));
    const auto& builder = tray->builder();
    // With the menu on left clicks, a left click opens the menu instead.
    if (const auto* click = std::get_if<TrayClick>(&event);
        click && click->button == MouseButton::left && builder.menu_on_left_click) {
      return;
    }
    App handle = app();
    if (builder.on_tray_event) builder.on_tray_event(handle, event);
  });
}

void MemoryRuntime::click_menu(std::string_view tray_id, const std::string& item_id) {
  // The id goes to the tray's handler as given, without looking up a menu item.
  run_on_ui([&] {
    auto tray = memory_tray(tray_id);
    if (!tray) throw std::logic_error("no tray " + std::string(tray_id));
    App handle = app();
    if (tray->builder().on_menu_event) tray->builder().on_menu_event(handle, item_id);
  });
}

void MemoryRuntime::second_instance(std::vector<std::string> argv, std::string cwd) {
  run_on_ui([&] {
    SecondInstanceHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (parts_) handler = parts_->plugins.single_instance;
    }
    App handle = app();
    if (handler) handler(handle, std::move(argv), std::move(cwd));
  });
}

InvokeAnswer MemoryRuntime::invoke(std::string command, Json args, std::string window_label) {
  // Shared with the resolver, which may outlive this call when the answer comes after the time
  // limit.
  auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = answer->get_future();
  auto once = std::make_shared<std::once_flag>();
  Invoke call{command, std::move(args), std::move(window_label),
              Resolver([answer, once](bool ok, Json value) {
                // The first answer counts and later ones are ignored; setting a promise twice
                // would throw.
                std::call_once(*once, [&] { answer->set_value({ok, std::move(value)}); });
              })};
  const bool handled = run_on_ui([&] {
    CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (parts_) handler = parts_->invoke;
    }
    App handle = app();
    // The result says whether the command was known, not whether it succeeded; an unknown one is
    // rejected inside dispatch_command.
    return dispatch_command(handler, handle, call);
  });
  // A resolver left with the call (not handed to a task) answers when the
  // call dies, as the framework's does.
  { Invoke dropped = std::move(call); }
  InvokeAnswer out;
  out.handled = handled;
  // Blocks the calling thread, as a command may answer later from a spawned task. On a timeout
  // handled is still filled in, so a known command that stays silent differs from an unknown one.
  if (future.wait_for(kAnswerBound) != std::future_status::ready) {
    out.value = "no answer";
    return out;
  }
  auto [ok, value] = future.get();
  out.ok = ok;
  out.value = std::move(value);
  return out;
}

}  // namespace quenda::desktop

// The GTK backend's Runtime: one GtkApplication, its windows and tray icons,
// the page assets' web context, and the bridge from GLib callbacks to the
// builder's handlers.
//
// Lifetime: created by build (gtk_backend.hpp) and kept by the Runner, which
// never returns from run(); the process ends with std::exit, so the runtime
// and the managed state it holds are never destroyed while the program runs.
//
// Threading: post, spawn, exit, emit_to, app_data_dir and open_url are safe on
// any thread; everything else runs on the UI thread (the thread that called
// run()). The window map is guarded by `windows_mutex_` because emit_to checks
// it from other threads.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quenda/desktop/runtime.hpp"
#include "quenda/desktop/worker_pool.hpp"

namespace quenda::desktop::gtk {

class RequestFilter;
class WebWindow;

// Runs `body` for a callback from GLib or WebKit. A panic (or an exception)
// cannot unwind through their C frames; on the UI thread it is fatal, as a
// panic on the main thread is, and ends the process with kFatalExitCode.
template <class F>
void guarded(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const Panic& p) {
    report_panic("main", p);
    std::fflush(nullptr);
    std::exit(kFatalExitCode);
  } catch (const std::exception& e) {
    report_panic("main", Panic(e.what()));
    std::fflush(nullptr);
    std::exit(kFatalExitCode);
  }
}

class GtkRuntime final : public Runtime, public std::enable_shared_from_this<GtkRuntime> {
 public:
  // `session_bus`: a reference this runtime takes over, or null (no bus,
  // for `no_bus_reason`, said in one line once this start is the instance).
  GtkRuntime(Context context, Builder::Parts parts, GDBusConnection* session_bus, std::string no_bus_reason,
             int argc, char** argv);
  ~GtkRuntime() override;
  GtkRuntime(const GtkRuntime&) = delete;
  GtkRuntime& operator=(const GtkRuntime&) = delete;

  // Creates and registers the GtkApplication. When another process already
  // owns the identifier, hands this start's command line and folder to it
  // and ends this process with the status it answers (0). With the
  // single-instance plug-in, a start that finds the user's instance lock
  // taken (the running instance is on no bus, or another one) says so in
  // one line and ends with 0.
  Result<void> register_application();
  [[noreturn]] void run(RunEventHandler on_event);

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

  // -- from the windows; UI thread
  void window_event(Window& window, WindowEvent& event);
  // A message the page API posted; `resolver` answers it.
  void page_command(const std::string& label, std::string_view message, Resolver resolver);
  void window_destroyed(const std::string& label);
  // True for the address of a page the windows may show: an HTML asset.
  bool is_page(std::string_view uri) const;
  // Readies a window's content for its first load (the request filter),
  // then calls `load`.
  void prepare_content(WebKitUserContentManager* content, std::function<void()> load);

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  void start();
  std::shared_ptr<WebWindow> find_window(std::string_view label);

  const Context context_;
  const Builder::Parts parts_;
  GDBusConnection* session_bus_;
  std::string no_bus_reason_;
  int argc_;
  char** argv_;
  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<RequestFilter> request_filter_;  // with the web context
  RunEventHandler on_event_;
  bool started_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::map<std::string, TrayPtr, std::less<>> trays_;

  // The asynchronous commands' threads.
  WorkerPool workers_;

  // Guards the end of the loop against posts racing it.
  std::mutex post_mutex_;
  bool loop_ended_ = false;
};

}  // namespace quenda::desktop::gtk

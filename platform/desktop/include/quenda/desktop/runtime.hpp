// What a desktop backend guarantees: the GTK backend (gtk_backend.hpp) and the
// in-memory one (memory_backend.hpp) that the shell's tests run on. The shell
// relies on every line below, so the two must not differ in any of them; only
// backends and their tests include this header.
//
// A backend implements Runtime (desktop.hpp) and keeps these rules:
//
//   entry       takes a Builder's parts and keeps them for the life of the
//               runtime: gtk::build (a second instance hands over and ends
//               with 0 inside it), MemoryRuntime::start
//   UI thread   one thread runs the event loop; posted tasks run there one at
//               a time, in the order posted, after what is already queued
//               (never at once, not even when posted from the UI thread)
//   handlers    set-up, window events, tray and menu events, second starts
//               and commands are called on the UI thread, one at a time
//   set-up      once the loop is ready, run_setup() before any other handler;
//               an error from it ends the start: setup_failure(error) on the
//               standard error stream and exit code kFatalExitCode (the
//               in-memory backend records both and ends its loop)
//   commands    every command from a page goes through dispatch_command(),
//               which rejects the unknown ones; a message that cannot be read
//               as a command is rejected without reaching the dispatcher.
//               Every call is answered exactly once (Resolver, which also
//               words the rejection of a call dropped unanswered)
//   spawn       runs the task on a thread other than the UI thread
//   exit        from any thread, after the tasks already queued:
//               ExitRequested{code}, the loop ends (post() fails from then
//               on), Exit, and the process ends with `code`; later requests
//               change nothing
//   threads     post, spawn, exit, emit_to, app_data_dir and open_url work
//               from any thread; every other operation, and those of a
//               Window, MenuItem or Tray (but their labels and ids), on the
//               UI thread only
//   failures    an operation the platform refuses returns an error, never a
//               panic; a window handle that outlived its window fails
//   windows     labels are unique among live windows; a close request that
//               the handler did not prevent closes and destroys the window;
//               emit_to fails for a label with no window
//   trays       with menu_on_left_click a left click opens the menu and does
//               not reach on_tray_event
//   links       open_url fails, with check_link_opener's error, when the
//               link-opener plug-in was not registered
//   panics      a panic in a handler on the UI thread is fatal, exit code
//               kFatalExitCode (the in-memory backend hands it to the test)
#pragma once

#include <string>
#include <string_view>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop {

// The exit code of a start that a fatal error on the UI thread ended.
inline constexpr int kFatalExitCode = 101;

// Start-up, on the UI thread once the event loop is ready: the set-up hook
// (when there is one), then Ready to `on_event` (when there is one). A failed
// hook's error is returned and Ready is not delivered.
Result<void> run_setup(const SetupHook& setup, App& app, const RunEventHandler& on_event);

// The line with which a failed set-up ends the process: "Failed to setup
// app: " and the error's text.
std::string setup_failure(const Error& error);

// Hands a page's command to the dispatcher (none: every command is unknown);
// a command it does not know is rejected as "unknown command: <name>". True
// when the dispatcher knew it.
bool dispatch_command(const CommandHandler& dispatcher, App& app, Invoke& call);

// What open_url answers before anything else: an error when the link-opener
// plug-in was not registered.
Result<void> check_link_opener(const Plugins& plugins);

// The data folder of an application: $XDG_DATA_HOME (when set to an absolute
// path), else $HOME/.local/share, joined with `identifier`. An error when
// neither gives an absolute path.
Result<std::filesystem::path> xdg_app_data_dir(std::string_view identifier);

}  // namespace quenda::desktop

// The application's set-up: the builder, the set-up hook that creates every
// long-lived object of the application in a fixed order, the answer to a
// second start, and the engine's stop at exit.
//
// Set-up, once, on the UI thread, each step only after the previous ones
// succeeded:
//    1. keep a handle on the application;
//    2. name the virtual cable's recording side for the engine;
//    3. register LastHidden (never hidden yet);
//    4. start the "meter" thread and register Meter (inactive);
//    5. read the preferred microphone;
//    6. create the Engine (its "engine" thread, with a StatusForwarder) and
//       register it;
//    7. create the hidden popover window with the start-up object;
//    8. build the tray menu, register TrayToggleItem;
//    9. build the tray icon;
//   10. start the thread that opens the popover once beside the tray.
// Steps 7 to 9 return their errors (the framework then ends the process:
// "Failed to setup app: ", exit code 101); a thread that cannot start is
// fatal at once. Cleaning is off at the end of every set-up.
//
// Exit codes: 0 for the tray's quit and for a second start that handed over;
// 101 for a fatal error on the UI thread during start-up or set-up.
#pragma once

#include <string>
#include <vector>

#include "quenda/desktop/desktop.hpp"
#include "quenda/engine/engine.hpp"

namespace quenda::app {

// The set-up hook. `deps` reach the engine (tests substitute devices and the
// path's start; the program passes the defaults).
Result<void> setup_app(desktop::App& app, engine::EngineDeps deps = {});

// A second start handed over: show the popover; its arguments are ignored.
void on_second_instance(desktop::App& app, std::vector<std::string> argv, std::string cwd);

// The run-event callback: on the final exit event, stop the engine (waiting
// at most 3 s), then remove the virtual cable if the device layer made one
// (audio::release_virtual_cable); every other event is ignored.
void on_run_event(desktop::App& app, const desktop::RunEvent& event);

// The builder with, in this order: the single-instance plug-in, the link
// opener, the set-up hook, the window-event handler and the dispatcher.
desktop::Builder make_builder(engine::EngineDeps deps = {});

// The application's identity and page policy, without the page's files
// (the program adds its embedded page).
desktop::Context base_context();

}  // namespace quenda::app

// The page's seven commands.
//
//   "hide"                   hides the popover, switches the meter off -> null
//   "status"                 the engine's Status                       -> Status JSON
//   "toggle"                 turns cleaning on or off                  -> null
//   "microphones"            the names the user may pick (worker thread) -> [names]
//   "select_microphone"      {name: text | null}: saves the choice, then
//                            tells the engine                          -> null
//   "open_driver_download"   opens the cable driver's download page    -> null
//   "open_privacy_settings"  opens the microphone privacy settings     -> null
//
// Names match exactly (case-sensitive, whole). No command fails on its own:
// what goes wrong inside a body is dropped and the call still resolves. The
// only rejections are the dispatcher's: an unknown name, a missing `Engine`
// (parameter `engine`), or arguments that are not an object or a `name` that
// is neither text nor null or is longer than the start reads back
// (kPreferenceReadLimit bytes), before anything is written or sent.
#pragma once

#include "quenda/desktop/desktop.hpp"

namespace quenda::app {

// The dispatcher, on the UI thread: true when the name is one of the seven
// (the call is then answered, or handed to a task that will answer it).
bool handle_command(desktop::App& app, desktop::Invoke& call);

// The body of "microphones", on a worker thread.
void list_microphones(desktop::Resolver resolver);

}  // namespace quenda::app

// The rules every backend follows (runtime.hpp), kept here once so that the
// tests' backend says what the users' backend says.
#include "quenda/desktop/runtime.hpp"

namespace quenda::desktop {

Result<void> run_setup(const SetupHook& setup, App& app, const RunEventHandler& on_event) {
  if (setup) QUENDA_TRY(setup(app));
  if (on_event) on_event(app, RunEvent{Ready{}});
  return {};
}

std::string setup_failure(const Error& error) { return "Failed to setup app: " + error.message(); }

bool dispatch_command(const CommandHandler& dispatcher, App& app, Invoke& call) {
  const bool known = dispatcher && dispatcher(app, call);
  if (!known) call.resolver.reject("unknown command: " + call.command);
  return known;
}

Result<void> check_link_opener(const Plugins& plugins) {
  if (!plugins.link_opener) return Error("the link opener plug-in is not registered");
  return {};
}

}  // namespace quenda::desktop

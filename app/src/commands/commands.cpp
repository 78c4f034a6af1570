#include "commands/commands.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/identity.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"
#include "preference/preference.hpp"
#include "quenda/common/utf8.hpp"
#include "quenda/engine/devices.hpp"
#include "quenda/engine/engine.hpp"
#include "tray/tray.hpp"

namespace quenda::app {

using desktop::App;
using desktop::Invoke;
using desktop::Json;

namespace {

void hide(App& app, Invoke& call) {
  if (auto window = popover::popover_window(app)) (void)window->hide();
  meter::set_meter_active(app, false);
  call.resolver.resolve(nullptr);
}

void status(App& app, Invoke& call) {
  auto engine = desktop::command_state<engine::Engine>(app, call, "engine");
  if (!engine) return;
  auto json = status_json(engine->snapshot());
  if (!json) return call.resolver.reject(json.error().message());
  call.resolver.resolve(std::move(*json));
}

void toggle(App& app, Invoke& call) {
  auto engine = desktop::command_state<engine::Engine>(app, call, "engine");
  if (!engine) return;
  engine->toggle();
  call.resolver.resolve(nullptr);
}

void microphones(App& app, Invoke& call) {
  // Enumerating devices can take a while: never on the UI thread.
  auto resolver = std::make_shared<desktop::Resolver>(std::move(call.resolver));
  auto spawned = app->spawn([resolver] { list_microphones(std::move(*resolver)); });
  if (!spawned) resolver->reject(spawned.error().message());
}

// The `name` argument: a text, or none for null or no key at all. Anything
// else rejects the call.
bool take_name(Invoke& call, std::optional<std::string>& name) {
  auto invalid = [&](std::string_view why) {
    call.resolver.reject("invalid args `name` for command `" + call.command + "`: " + std::string(why));
    return false;
  };
  if (!call.args.is_object()) return invalid("the arguments are not an object");
  auto it = call.args.find("name");
  if (it == call.args.end() || it->is_null()) {
    name.reset();
    return true;
  }
  if (!it->is_string()) return invalid("expected a string or null");
  // Longer than the start reads back, it would be saved and then lost.
  if (it->get_ref<const std::string&>().size() > kPreferenceReadLimit)
    return invalid("longer than " + std::to_string(kPreferenceReadLimit) + " bytes");
  name = it->get<std::string>();
  return true;
}

void select_microphone(App& app, Invoke& call) {
  // The engine first: a missing Engine is reported before a bad name.
  auto engine = desktop::command_state<engine::Engine>(app, call, "engine");
  if (!engine) return;
  std::optional<std::string> name;
  if (!take_name(call, name)) return;
  // Saved before the engine hears of it, so a change it reports is already
  // on disk.
  if (auto path = preference_path(app)) (void)store_preference(*path, name);
  engine->send(engine::SetPreferred{name});
  call.resolver.resolve(nullptr);
}

void open_driver_download(App& app, Invoke& call) {
  (void)app->open_url(kDriverDownloadUrl);
  call.resolver.resolve(nullptr);
}

void open_privacy_settings(App& app, Invoke& call) {
  (void)app->open_url(kPrivacySettingsUrl);
  call.resolver.resolve(nullptr);
}

struct Command {
  std::string_view name;
  void (*body)(App&, Invoke&);
};

constexpr std::array<Command, 7> kCommands{{
    {"hide", hide},
    {"status", status},
    {"toggle", toggle},
    {"microphones", microphones},
    {"select_microphone", select_microphone},
    {"open_driver_download", open_driver_download},
    {"open_privacy_settings", open_privacy_settings},
}};

}  // namespace

bool handle_command(App& app, Invoke& call) {
  for (const auto& command : kCommands) {
    if (command.name == call.command) {
      command.body(app, call);
      return true;
    }
  }
  return false;
}

void list_microphones(desktop::Resolver resolver) {
  Json names = Json::array();
  for (auto& name : engine::microphone_names()) {
    // A name that is not UTF-8 cannot travel to the page as JSON text.
    if (!utf8::find_invalid(name)) names.push_back(std::move(name));
  }
  resolver.resolve(std::move(names));
}

}  // namespace quenda::app

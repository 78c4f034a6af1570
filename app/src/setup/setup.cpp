#include <memory>
#include <optional>

#include "commands/commands.hpp"
#include "i18n/i18n.hpp"
#include "identity/identity.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"
#include "preference/preference.hpp"
#include "quenda/audio/device.hpp"
#include "quenda/engine/devices.hpp"
#include "quenda/rt/spawn.hpp"
#include "setup/setup.hpp"
#include "tray/tray.hpp"

namespace quenda::app {

using desktop::App;

Result<void> setup_app(App& app, engine::EngineDeps deps) {
  App handle = app;  // for the threads and callbacks created below

  engine::set_virtual_capture_name(i18n::kVirtualMicName);

  handle.manage(std::make_shared<popover::LastHidden>());

  // The meter thread starts before Meter exists and parks until woken; it
  // treats a missing Meter as inactive.
  auto meter_thread = meter::start_meter_thread(handle);
  handle.manage(std::make_shared<meter::Meter>(std::move(meter_thread)));

  std::optional<std::string> preferred;
  if (auto path = preference_path(handle)) preferred = read_preference(*path);

  // The engine thread may report its first Status before the window and the
  // tray exist; the forwarder copes.
  handle.manage(std::make_shared<engine::Engine>(
      engine::Engine::create(std::move(preferred), make_status_listener(handle), std::move(deps))));

  // Building the start-up object loads the catalogs for the whole run.
  QUENDA_TRY(
      handle->create_window(popover::popover_window_config(i18n::startup_script(i18n::load_catalogs()))));

  QUENDA_TRY(setup_tray(handle));

  rt::spawn_detached("failed to spawn thread", [handle] { popover::show_popover_when_tray_ready(handle); });
  return {};
}

void on_second_instance(App& app, std::vector<std::string>, std::string) { popover::show_popover(app); }

void on_run_event(App& app, const desktop::RunEvent& event) {
  if (!std::holds_alternative<desktop::Exit>(event)) return;
  app.state<engine::Engine>().shutdown();
  // Where the device layer stood in for the cable driver (Linux), the cable
  // it made goes with the program: its playing side has just stopped.
  audio::release_virtual_cable();
}

desktop::Context base_context() {
  desktop::Context context;
  context.identifier = std::string(kIdentifier);
  context.product_name = std::string(kProductName);
  context.content_security_policy = std::string(kContentSecurityPolicy);
  return context;
}

desktop::Builder make_builder(engine::EngineDeps deps) {
  // Window events carry no application handle: the set-up hands its own to
  // the window-event handler (no window exists before the set-up).
  auto setup_handle = std::make_shared<std::optional<App>>();
  desktop::Builder builder;
  builder.single_instance(on_second_instance)
      .link_opener()
      .setup([setup_handle, deps = std::move(deps)](App& app) {
        *setup_handle = app;
        return setup_app(app, deps);
      })
      .on_window_event([setup_handle](desktop::Window& window, desktop::WindowEvent& event) {
        if (*setup_handle) popover::handle_window_event(**setup_handle, window, event);
      })
      .invoke_handler(handle_command);
  return builder;
}

}  // namespace quenda::app

#include "tray/tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "i18n/i18n.hpp"
#include "identity/identity.hpp"
#include "meter/meter.hpp"
#include "popover/popover.hpp"
#include "quenda/engine/engine.hpp"
#include "resources/resources.hpp"

namespace quenda::app {

using desktop::App;

std::span<const std::uint8_t> tray_image(bool on) {
  return resources::embedded_file(on ? "tray-on.png" : "tray-off.png");
}

desktop::TrayBuilder new_tray_builder() {
  desktop::TrayBuilder builder;
  builder.id = std::string(kTrayId);
  return builder;
}

desktop::TrayPtr app_tray(const App& app) { return app->tray(kTrayId); }

Result<void> setup_tray(App& app) {
  using i18n::translate;
  // Items in creation order; an error releases those already made.
  QUENDA_TRY_ASSIGN(auto toggle, app->create_menu_item("toggle", translate("tray.turnOn")));
  QUENDA_TRY_ASSIGN(auto about, app->create_menu_item("about", translate("tray.about")));
  QUENDA_TRY_ASSIGN(auto open, app->create_menu_item("open", translate("tray.open")));
  QUENDA_TRY_ASSIGN(auto quit, app->create_menu_item("quit", translate("tray.quit")));
  QUENDA_TRY_ASSIGN(auto menu, app->create_menu({about, toggle, open, desktop::Separator{}, quit}));
  app.manage(std::make_shared<TrayToggleItem>(TrayToggleItem{toggle}));

  desktop::TrayBuilder builder = new_tray_builder();
  QUENDA_TRY_ASSIGN(builder.icon, desktop::decode_png(tray_image(false)));
  builder.tooltip = translate("tray.tooltipOff");
  builder.menu = std::move(menu);
  // A left click is not a menu gesture: it opens or closes the popover.
  builder.menu_on_left_click = false;
  builder.on_menu_event = [](App& app, const std::string& id) { handle_menu_event(app, id); };
  builder.on_tray_event = [](App& app, const desktop::TrayEvent& event) {
    popover::handle_tray_event(app, event);
  };
  QUENDA_TRY(app->build_tray(std::move(builder)));
  return {};
}

void update_tray(const App& app, bool on) {
  using i18n::translate;
  if (auto tray = app_tray(app)) {
    if (auto image = desktop::decode_png(tray_image(on))) (void)tray->set_icon(*image);
    (void)tray->set_tooltip(translate(on ? "tray.tooltipOn" : "tray.tooltipOff"));
  }
  if (auto toggle = app.try_state<TrayToggleItem>()) {
    (void)toggle->item->set_text(translate(on ? "tray.turnOff" : "tray.turnOn"));
  }
}

void handle_menu_event(const App& app, const std::string& item_id) {
  if (item_id == "open") {
    popover::show_popover(app);
  } else if (item_id == "toggle") {
    app.state<engine::Engine>().toggle();
  } else if (item_id == "about") {
    // Nothing else tells the user why nothing opened (no browser, say).
    if (auto opened = app->open_url(kSiteUrl); !opened) {
      const std::string line =
          "quenda: cannot open " + std::string(kSiteUrl) + ": " + opened.error().full() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  } else if (item_id == "quit") {
    app->exit(0);
  }
}

Result<desktop::Json> status_json(const engine::Status& status) {
  QUENDA_TRY_ASSIGN(auto text, engine::serialize_status(status));
  // Valid UTF-8 by now: the serializer replaces anything else.
  return desktop::Json::parse(text);
}

void StatusForwarder::on_status(const engine::Status& status) {
  const bool previous = last_running_.exchange(status.running);
  if (previous != status.running) {
    // Posted tasks run in order, so the tray follows the running edges in
    // order; the engine thread never waits for the UI.
    (void)app_->post([app = app_, on = status.running] { update_tray(app, on); });
  }
  // A path may have started or stopped: the meter re-evaluates.
  app_.state<meter::Meter>().thread->unpark();
  if (auto json = status_json(status)) (void)app_->emit_to(popover::kWindowLabel, "status", *json);
}

namespace {

bool status_log_wanted() {
  const char* value = std::getenv(kStatusLogVariable);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// One whole line per write, so that the lines of several threads never mix.
void log_status(const engine::Status& status) {
  auto text = engine::serialize_status(status);
  if (!text) return;
  const std::string line = "status " + *text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

engine::StatusListener make_status_listener(App app) {
  auto forwarder = std::make_shared<StatusForwarder>(std::move(app));
  if (!status_log_wanted()) {
    return [forwarder](engine::Status status) { forwarder->on_status(status); };
  }
  return [forwarder](engine::Status status) {
    log_status(status);
    forwarder->on_status(status);
  };
}

}  // namespace quenda::app

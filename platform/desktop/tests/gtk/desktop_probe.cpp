// desktop_probe: a small program on the GTK backend that the functional tests
// drive. It shows the test page (page/, embedded with quenda_embed_page) and
// prints what happens, one line each, for the test to read:
//   READY                      set-up is done
//   EVENT <json>               a window event, a run event or a second start
//   REPORT <json>              what the page sent with the command "report"
//   <other words> ...          results of scenario steps
//
//   desktop_probe --id=<application id> --scenario=<name> [options]
// Scenarios: page, place, focus, close, instance, exit, setup-fails, open.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "probe_page.hpp"
#include "quenda/desktop/desktop.hpp"
#include "quenda/desktop/gtk_backend.hpp"
#include "quenda/testing/threads.hpp"

using namespace quenda::desktop;
using quenda::Error;
using quenda::Result;

namespace {

std::map<std::string, std::string> options;

std::string option(const std::string& name, const std::string& fallback = "") {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}
bool flag(const std::string& name) { return options.contains(name); }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void event(const Json& what) { say("EVENT " + what.dump()); }

std::string error_text(const Result<void>& result) {
  return result ? "ok" : "error " + result.error().full();
}

WindowConfig probe_window(const std::string& scenario) {
  WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.title = "probe-" + scenario;
  config.width = std::stod(option("width", "200"));
  config.height = std::stod(option("height", "120"));
  config.initialization_script = "window.__ORDER__ = ['init']; window.__PROBE__ = " +
                                 Json{{"scenario", scenario}, {"port", option("port", "0")}}.dump() + ";";
  if (scenario == "place") {
    config.resizable = false;
    config.decorations = false;
    config.always_on_top = true;
    config.skip_taskbar = true;
    config.transparent = true;
    config.visible = false;
  }
  return config;
}

Json monitor_json(const Monitor& m) {
  return {{"x", m.position.x},
          {"y", m.position.y},
          {"width", m.size.width},
          {"height", m.size.height},
          {"scale", m.scale_factor}};
}

// The tasks of "hold", waiting for "release".
struct {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::size_t peak_workers = 0;
} flood;

// Commands of the test page.
bool handle_command(App& app, Invoke& call) {
  if (call.command == "echo") {
    call.resolver.resolve(call.args);
  } else if (call.command == "answer_later") {
    // spawn() takes a copyable task; the resolver travels in a shared box.
    auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
    (void)app->spawn([resolver] { resolver->resolve(Json{{"thread", "worker"}}); });
  } else if (call.command == "hold") {
    // Waits on a worker until "release": a flood of these shows how many
    // workers run at once.
    auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
    auto spawned = app->spawn([resolver] {
      {
        std::unique_lock lock(flood.mutex);
        flood.peak_workers = std::max(flood.peak_workers, quenda::testing::threads_named("worker").size());
        flood.released.wait_for(lock, std::chrono::seconds(60), [] { return flood.open; });
      }
      resolver->resolve(nullptr);
    });
    if (!spawned) resolver->reject(spawned.error().message());
  } else if (call.command == "release") {
    {
      std::lock_guard lock(flood.mutex);
      flood.open = true;
    }
    flood.released.notify_all();
    call.resolver.resolve(nullptr);
  } else if (call.command == "peak_workers") {
    std::lock_guard lock(flood.mutex);
    call.resolver.resolve(flood.peak_workers);
  } else if (call.command == "emit") {
    const std::string name = call.args.value("event", "");
    const Json payload = call.args.value("payload", Json());
    // From another thread, as the engine and the meter do.
    std::thread([app, name, payload] { (void)app->emit_to("main", name, payload); }).join();
    call.resolver.resolve(nullptr);
  } else if (call.command == "report") {
    Json report = call.args;
    if (option("scenario") == "place") {
      WindowPtr window = app->window("main");
      auto scale = window->scale_factor();
      report["scale"] = scale ? *scale : -1.0;
      report["visible"] = window->is_visible() ? *window->is_visible() : false;
      Json monitors = Json::array();
      if (auto list = app->monitors()) {
        for (const auto& m : *list) monitors.push_back(monitor_json(m));
      }
      report["monitors"] = monitors;
      auto primary = app->primary_monitor();
      report["primary"] = primary && primary->has_value() ? monitor_json(**primary) : Json();
    }
    say("REPORT " + report.dump());
    call.resolver.resolve(nullptr);
    if (option("scenario") == "page") app->exit(0);
  } else {
    return false;
  }
  return true;
}

// Set in set-up; the window-event handler gets no App of its own.
std::optional<App> probe_app;
WindowPtr closing_window;  // kept beyond the window's life: it must fail, not crash

Result<void> setup(App& app) {
  probe_app = app;
  const std::string scenario = option("scenario");
  if (scenario == "setup-fails") return Error("boom", Error("cause"));
  if (scenario == "page" || scenario == "place" || scenario == "focus" || scenario == "close") {
    QUENDA_TRY_ASSIGN(WindowPtr window, app->create_window(probe_window(scenario)));
    if (scenario == "place") {
      QUENDA_TRY(window->set_position({std::stoi(option("x")), std::stoi(option("y"))}));
      QUENDA_TRY(window->show());
    }
    if (scenario == "close") closing_window = window;
  }
  if (scenario == "open") {
    say("OPEN " + error_text(app->open_url(option("uri"))));
    app->exit(0);
  }
  say("READY");
  return {};
}

int closes = 0;

void on_window_event(Window& window, WindowEvent& e) {
  if (auto* focus = std::get_if<Focused>(&e)) {
    event({{"window", window.label()}, {"focused", focus->focused}});
  } else if (auto* close = std::get_if<CloseRequested>(&e)) {
    ++closes;
    close->prevent_close = closes == 1;  // the first request is refused
    event({{"window", window.label()}, {"close_requested", closes}});
    if (closes == 1) {
      (*probe_app)->post([] {
        auto visible = closing_window->is_visible();
        say("AFTER-REFUSED-CLOSE visible=" + std::string(visible && *visible ? "true" : "false"));
      });
    }
  } else if (std::holds_alternative<Destroyed>(e)) {
    event({{"window", window.label()}, {"destroyed", true}});
    (*probe_app)->post([] {
      say("AFTER-DESTROY lookup=" + std::string((*probe_app)->window("main") ? "found" : "none") +
          " show=" + error_text(closing_window->show()));
      (*probe_app)->exit(0);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) continue;
    const auto eq = arg.find('=');
    options[arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : arg.substr(eq + 1);
  }
  const std::string scenario = option("scenario");

  Context context;
  context.identifier = option("id", "org.quenda.Probe");
  context.product_name = "Probe";
  context.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src ipc: http://ipc.localhost http://probe.localhost";
  probe_page(context);

  Builder builder;
  if (flag("single-instance")) {
    builder.single_instance([](App& app, std::vector<std::string> args, std::string cwd) {
      event({{"second_instance", args}, {"cwd", cwd}});
      app->exit(0);
    });
  }
  if (flag("link-opener")) builder.link_opener();
  builder.setup(setup).on_window_event(on_window_event).invoke_handler(handle_command);

  auto runner = gtk::build(builder, std::move(context), argc, argv);
  if (!runner) {
    say("BUILD-FAILED " + runner.error().full());
    return 3;
  }
  (*runner)->run([scenario](App& app, const RunEvent& e) {
    if (std::holds_alternative<Ready>(e)) {
      event({{"run", "ready"}});
      if (scenario == "exit") (void)app->spawn([app] { app->exit(7); });
    } else if (auto* asked = std::get_if<ExitRequested>(&e)) {
      event({{"run", "exit_requested"}, {"code", asked->code}});
    } else if (std::holds_alternative<Exit>(e)) {
      const bool posted = app->post([] {});
      event({{"run", "exit"}, {"post_after_end", posted}});
    }
  });
}

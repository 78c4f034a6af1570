// popover_stage: the popover page in the application's own window on the real
// desktop (GTK + WebKitGTK), with a scripted backend in place of the engine.
//
// Everything the user sees is the application's: the page embedded the way the
// program embeds it, the window built by popover_window_config, the start-up
// object built from the built-in catalogs, and the window placed by
// place_popover. Only the answers to the page's commands and the events it
// receives come from here, so that a script can put the card in any state and
// take a picture of it (tools/page-screenshots-webkit).
//
//   popover_stage --language=en|es [--status=<Status JSON>] [--microphones=<JSON array>]
//                 [--tray=<x>,<y>,<width>,<height>]
// --tray: the tray icon's rectangle in physical pixels, as a click on it
// reports it; the card goes beside it. Without it the card goes where it goes
// without a tray, the bottom-right corner of the primary monitor's work area,
// where the window's transparent insets reach past the screen's edges.
//
// Standard output, one line each:
//   SHOWN <x> <y> <width> <height>  the window is placed and shown (physical pixels)
//   ASKED <command> <args JSON>     the page invoked a command
//   FOCUSED true|false              the window gained or lost the focus
//   DONE <n>                        the n-th line of standard input was carried out
//   BAD <n> <why>                   the n-th line was not understood (nothing done)
// Standard input, one step a line, carried out in order on the UI thread:
//   status <Status JSON>      the answer to "status" from now on, and a "status" event
//   level <dB>                a "level" event
//   microphones <JSON array>  the answer to "microphones" from now on
//   quit                      ends the program (so does the end of the input)
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.hpp"
#include "popover/popover.hpp"
#include "quenda/desktop/desktop.hpp"
#include "quenda/desktop/gtk_backend.hpp"
#include "quenda_app_add_page_assets.hpp"
#include "setup/setup.hpp"

namespace {

using quenda::Error;
using quenda::Result;
using quenda::desktop::App;
using quenda::desktop::Invoke;
using quenda::desktop::Json;

// Only the UI thread prints, so lines never interleave.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What the page is told. UI thread only.
struct Scenario {
  Json status = Json{{"running", false},
                     {"turningOn", false},
                     {"issue", nullptr},
                     {"microphone", nullptr},
                     {"preferred", nullptr}};
  Json microphones = Json::array();
};
Scenario scenario;

bool answer_command(App&, Invoke& call) {
  say("ASKED " + call.command + " " + call.args.dump());
  if (call.command == "status") {
    call.resolver.resolve(scenario.status);
  } else if (call.command == "microphones") {
    call.resolver.resolve(scenario.microphones);
  } else {
    // "toggle", "hide", "select_microphone", the two links: noted, nothing else.
    call.resolver.resolve(nullptr);
  }
  return true;
}

// One line of standard input; an error says why it was not carried out.
Result<void> carry_out(const App& app, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "quit") {
    app->exit(0);
    return {};
  }
  if (verb != "status" && verb != "level" && verb != "microphones") {
    return Error("unknown step " + verb);
  }
  Json value = Json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error("not JSON: " + rest);
  const std::string label(quenda::app::popover::kWindowLabel);
  if (verb == "status") {
    if (!value.is_object()) return Error("a Status is an object");
    scenario.status = value;
    return app->emit_to(label, "status", value);
  }
  if (verb == "level") {
    if (!value.is_number()) return Error("a level is a number");
    return app->emit_to(label, "level", value);
  }
  if (!value.is_array()) return Error("the microphones are an array");
  scenario.microphones = value;
  return {};
}

// Reads standard input on its own thread and hands each line to the UI thread.
void read_steps(App app) {
  int n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    ++n;
    app->post([app, line, n] {
      auto done = carry_out(app, line);
      say(done ? "DONE " + std::to_string(n) : "BAD " + std::to_string(n) + " " + done.error().full());
    });
  }
  app->post([app] { app->exit(0); });
}

Result<void> setup(App& app, const std::string& language,
                   const std::optional<quenda::app::popover::TrayRect>& tray) {
  namespace popover = quenda::app::popover;
  const std::vector<std::string> languages{language};
  QUENDA_TRY_ASSIGN(auto window,
                    app->create_window(popover::popover_window_config(
                        quenda::app::i18n::startup_script(quenda::app::i18n::make_catalogs(languages)))));

  // Where place_popover puts the window, for the script to crop.
  std::optional<quenda::desktop::PhysicalPosition> at;
  double scale = 1.0;
  if (auto monitor = popover::popover_monitor(app, tray)) {
    at = popover::popover_position(*monitor, tray);
    scale = monitor->scale_factor;
  }
  popover::place_popover(app, *window, tray);
  if (!at) return Error("no primary monitor: the window was not placed");
  say("SHOWN " + std::to_string(at->x) + " " + std::to_string(at->y) + " " +
      std::to_string(std::lround(popover::kWindowWidth * scale)) + " " +
      std::to_string(std::lround(popover::kWindowHeight * scale)));

  std::thread(read_steps, app).detach();
  return {};
}

std::optional<Json> json_option(const std::string& text, const char* name) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    std::fprintf(stderr, "popover_stage: --%s is not JSON\n", name);
    return std::nullopt;
  }
  return value;
}

// "x,y,width,height" in physical pixels, taken as usable whatever its size.
std::optional<quenda::app::popover::TrayRect> tray_option(const std::string& text) {
  quenda::app::popover::TrayRect rect;
  char end = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf%c", &rect.x, &rect.y, &rect.width, &rect.height, &end) !=
      4) {
    std::fprintf(stderr, "popover_stage: --tray is x,y,width,height\n");
    return std::nullopt;
  }
  rect.usable = true;
  return rect;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) {
      std::fprintf(stderr, "popover_stage: unknown argument %s\n", arg.c_str());
      return 2;
    }
    options[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  const std::string language = options.contains("language") ? options["language"] : "en";
  if (language != "en" && language != "es") {
    std::fprintf(stderr, "popover_stage: --language is en or es\n");
    return 2;
  }
  if (options.contains("status")) {
    auto status = json_option(options["status"], "status");
    if (!status || !status->is_object()) return 2;
    scenario.status = *status;
  }
  if (options.contains("microphones")) {
    auto names = json_option(options["microphones"], "microphones");
    if (!names || !names->is_array()) return 2;
    scenario.microphones = *names;
  }

  std::optional<quenda::app::popover::TrayRect> tray;
  if (options.contains("tray")) {
    tray = tray_option(options["tray"]);
    if (!tray) return 2;
  }

  // The program's own context: identity, policy and the page's files.
  quenda::desktop::Context context = quenda::app::base_context();
  quenda::app::add_page_assets(context);

  quenda::desktop::Builder builder;
  builder.setup([language, tray](App& app) { return setup(app, language, tray); })
      .on_window_event([](quenda::desktop::Window&, quenda::desktop::WindowEvent& event) {
        if (auto* focus = std::get_if<quenda::desktop::Focused>(&event))
          say(std::string("FOCUSED ") + (focus->focused ? "true" : "false"));
      })
      .invoke_handler(answer_command);
  // The GTK application's own arguments only: ours are not for it.
  char* gtk_argv[] = {argv[0], nullptr};
  auto runner = quenda::desktop::gtk::build(builder, std::move(context), 1, gtk_argv);
  if (!runner) {
    std::fprintf(stderr, "popover_stage: %s\n", runner.error().full().c_str());
    return 3;
  }
  (*runner)->run([](App&, const quenda::desktop::RunEvent&) {});
}

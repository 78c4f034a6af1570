#include "app_session.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace quenda::app_testing {

namespace {

// The sound server's devices: a fake microphone and nothing else.
const char* const kSoundModules =
    "load-module module-null-sink sink_name=micfeed format=s16le rate=48000 channels=1 "
    "sink_properties='device.description=\"Mic Feed\"'\n"
    "load-module module-remap-source master=micfeed.monitor source_name=fakemic "
    "source_properties='device.description=\"Fake Microphone\"'\n"
    "set-default-source fakemic\n";

}  // namespace

ScreenRect expected_card(const std::optional<ScreenRect>& icon) {
  const double width = kCardWidth, height = kCardHeight, margin = 8, gap = 6;
  const double right = kScreenWidth, bottom = kScreenHeight;
  // The anchor: the icon, or the bottom-right corner of the work area.
  const double ax = icon ? icon->x : right, ay = icon ? icon->y : bottom;
  const double half = icon ? icon->width / 2.0 : 0, ah = icon ? icon->height : 0;
  const double x = std::clamp(ax + half - width / 2, margin, right - margin - width);
  const double y =
      bottom / 2 > ay + ah / 2 ? std::max(ay + ah + gap, 0.0) : std::min(ay - gap - height, bottom - height);
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), kCardWidth, kCardHeight};
}

ScreenRect window_of_card(const ScreenRect& card) {
  return {card.x - kCardInsetLeft, card.y - kCardInsetTop, kWindowWidth, kWindowHeight};
}

std::string card_mismatch(Desktop& desktop, const ScreenRect& card, std::chrono::milliseconds patience) {
  struct Spot {
    const char* what;
    int x, y;
    Rgb want;
  };
  const ScreenRect window = window_of_card(card);
  // Inside the card, spots the page leaves empty: left of the power ring,
  // under the text, the bottom-right corner (inside its rounding).
  std::vector<Spot> spots{
      {"card, left of the ring", card.x + 8, card.y + 78, kCardSurface},
      {"card, below the text", card.x + 180, card.y + 150, kCardSurface},
      {"card, bottom right", card.x + card.width - 8, card.y + card.height - 8, kCardSurface},
      {"window, left of the card", card.x - 20, card.y + 78, kTransparent},
      {"window, above the card", card.x + 180, card.y - 12, kTransparent},
      {"window, right of the card", card.x + card.width + 20, card.y + 78, kTransparent},
      {"window, below the card", card.x + 180, card.y + card.height + 30, kTransparent},
      {"left of the window", window.x - 4, window.y + 100, kDesktop},
      {"above the window", window.x + 220, window.y - 4, kDesktop},
      {"below the window", window.x + 220, window.y + window.height + 4, kDesktop},
  };
  // Only what is on the screen, and off the tray host's panel.
  std::erase_if(spots, [](const Spot& s) {
    return s.x < 0 || s.y < 0 || s.x >= kScreenWidth || s.y >= kScreenHeight - 32;
  });
  std::string found = "no screenshot";
  poll_until(
      [&] {
        const auto shot = desktop.screen().capture();
        if (!shot) return false;
        found.clear();
        for (const auto& s : spots) {
          const Rgb got = shot->at(s.x, s.y);
          // The surface is near black: a tight tolerance keeps it apart from
          // a see-through pixel.
          if (!near(got, s.want, 5)) {
            found += std::string(s.what) + " at " + std::to_string(s.x) + "," + std::to_string(s.y) + " is " +
                     str(got) + ", not " + str(s.want) + "\n";
          }
        }
        return found.empty();
      },
      patience);
  return found;
}

int run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log) {
  auto process = ChildProcess::spawn(argv, log, env);
  if (!process) return -1;
  if (!poll_until([&] { return !process->running(); }, kPatience)) return -1;
  const int status = process->exit_status();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Program ------------------------------------------------------------------------------

Program::Program(const std::vector<std::string>& env, const std::string& log_path) : log_path_(log_path) {
  process_ = ChildProcess::spawn({QUENDA_PROGRAM}, log_path, env);
}

std::vector<Json> Program::statuses() const {
  std::vector<Json> out;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("status ")) continue;
    Json status = Json::parse(line.substr(7), nullptr, /*allow_exceptions=*/false);
    if (!status.is_discarded()) out.push_back(std::move(status));
  }
  return out;
}

bool Program::wait_for_running(bool on, std::chrono::milliseconds patience) {
  return poll_until(
      [&] {
        const auto all = statuses();
        return !all.empty() && all.back().value("running", !on) == on;
      },
      patience);
}

std::optional<int> Program::wait_for_exit(std::chrono::milliseconds patience) {
  if (!process_) return std::nullopt;
  if (!poll_until([&] { return !process_->running(); }, patience)) {
    process_->stop(SIGKILL);
    return std::nullopt;
  }
  const int status = process_->exit_status();
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// ---- Desktop ------------------------------------------------------------------------------

std::unique_ptr<Desktop> Desktop::start(Panel panel, std::string* why) {
  std::unique_ptr<Desktop> desktop(new Desktop);
  if (desktop->dir_.path().empty()) {
    *why = "cannot create a temporary folder";
    return nullptr;
  }
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
    ::mkdir((desktop->dir_ / sub).c_str(), 0700);
  }
  desktop->x_ = XServer::start(kScreenWidth, kScreenHeight, why);
  if (!desktop->x_) return nullptr;
  desktop->screen_ = std::make_unique<XScreen>(desktop->x_->display());
  desktop->focus_client_ = std::make_unique<desktop::testing::XClient>(desktop->x_->display());
  if (!desktop->screen_->connected() || !desktop->focus_client_->connected()) {
    *why = "cannot connect to " + desktop->x_->display();
    return nullptr;
  }
  desktop->bus_ = SessionBus::start(why);
  if (!desktop->bus_) return nullptr;
  desktop->sound_ = PulseServer::start(kSoundModules, why);
  if (!desktop->sound_) return nullptr;

  if (panel == Panel::status_notifier) {
    desktop->watcher_ = PanelWatcher::start(desktop->bus_->address(), why);
    if (!desktop->watcher_) return nullptr;
  } else {
    desktop->tray_host_ =
        ChildProcess::spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                             "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
                            desktop->dir_ / "trayer.log", {"DISPLAY=" + desktop->x_->display()});
    if (!desktop->tray_host_ ||
        !poll_until([&] { return desktop->screen_->tray_host_present(); }, kPatience)) {
      *why = "the tray host did not take the system tray:\n" + read_file(desktop->dir_ / "trayer.log");
      return nullptr;
    }
  }
  return desktop;
}

std::vector<std::string> Desktop::program_env() const {
  return {
      "DISPLAY=" + x_->display(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
      "PULSE_SERVER=" + sound_->address(),
      "PULSE_CLIENTCONFIG=" + sound_->dir() + "/client.conf",
      // The audio layer's backend: PipeWire's own on the private daemon with
      // QUENDA_SOUND_SERVER=pipewire-native, else PulseAudio's, whichever
      // daemon the machine runs.
      std::string("QUENDA_AUDIO_BACKEND=") + (audio::testing::native_pipewire() ? "pipewire" : "pulseaudio"),
      audio::testing::native_pipewire() ? "PIPEWIRE_RUNTIME_DIR=" + sound_->dir() + "/runtime"
                                        : std::string("PIPEWIRE_RUNTIME_DIR"),
      "PIPEWIRE_REMOTE",
      "HOME=" + dir_ / "home",
      "XDG_DATA_HOME=" + dir_ / "data",
      "XDG_CONFIG_HOME=" + dir_ / "config",
      "XDG_CACHE_HOME=" + dir_ / "cache",
      "XDG_RUNTIME_DIR=" + dir_ / "runtime",
      "NO_AT_BRIDGE=1",
      "LANGUAGE=en",
      "QUENDA_LOG_STATUS=1",
      "WAYLAND_DISPLAY",
      "GDK_SCALE",
      "GDK_BACKEND",
  };
}

std::unique_ptr<Program> Desktop::launch(const std::string& name) {
  return std::make_unique<Program>(program_env(), dir_ / (name + ".log"));
}

std::optional<XWindow> Desktop::tray_icon() {
  return screen_->find([](const XWindow& w) {
    return w.instance == "quenda-main" && w.viewable && w.rect.width > 1 && w.rect.height > 1;
  });
}

std::optional<XWindow> Desktop::wait_for_tray_icon(Program& program) {
  std::optional<XWindow> icon;
  poll_until([&] { return (icon = tray_icon()).has_value() || !program.running(); }, kPatience);
  return icon;
}

std::optional<XWindow> Desktop::settled_tray_icon() {
  std::optional<XWindow> icon;
  auto since = Clock::now();
  auto same = [](const std::optional<XWindow>& a, const std::optional<XWindow>& b) {
    return a && b && a->rect.x == b->rect.x && a->rect.y == b->rect.y && a->rect.width == b->rect.width &&
           a->rect.height == b->rect.height;
  };
  poll_until(
      [&] {
        auto now = tray_icon();
        if (!same(now, icon)) {
          icon = now;
          since = Clock::now();
        }
        return icon && Clock::now() - since >= 500ms;
      },
      kPatience);
  return icon;
}

std::optional<XWindow> Desktop::popover() {
  return screen_->find([](const XWindow& w) { return w.title == "Quenda" && w.instance == "quenda"; });
}

bool Desktop::popover_shown() {
  const auto window = popover();
  return window && window->viewable;
}

std::optional<XWindow> Desktop::popup_menu() {
  return screen_->find([](const XWindow& w) {
    return w.viewable && w.instance == "quenda" && w.type == "_NET_WM_WINDOW_TYPE_POPUP_MENU";
  });
}

bool Desktop::click(int x, int y, int button) {
  return run_tool(
             {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)},
             {"DISPLAY=" + x_->display()}, dir_ / "xdotool.log") == 0;
}

bool Desktop::keys(const std::vector<std::string>& names) {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "100"};
  argv.insert(argv.end(), names.begin(), names.end());
  return run_tool(argv, {"DISPLAY=" + x_->display()}, dir_ / "xdotool.log") == 0;
}

void Desktop::focus_elsewhere() { focus_client_->focus_other_window(); }

std::vector<std::string> Desktop::cable_parts() {
  std::string listing;
  // On PipeWire's backend, the modules too: a cable made of modules (whose
  // source has the node's name) is not the node.
  sound_->run(audio::testing::native_pipewire() ? "pactl list modules short; pactl list sources short"
                                                : "pactl list modules short",
              &listing);
  std::vector<std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("quenda_cable") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string Desktop::source_name(const std::string& prefix) {
  std::string listing;
  sound_->run("pactl list sources", &listing);
  std::istringstream lines(listing);
  std::string name;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("\tName: ")) name = line.substr(7);
    if (line.starts_with("\tDescription: " + prefix)) return name;
  }
  return "";
}

bool Desktop::quit_from_tray_menu(const ScreenRect& icon) {
  // With the tray at the bottom, the popover's see-through lower margin lies
  // over the icon: while it is shown, a click there reaches the page, which
  // hides it. The click is then made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!click(icon.centre_x(), icon.centre_y(), 3)) return false;
    if (poll_until([&] { return popup_menu().has_value(); }, 5s)) {
      // Up from no selection picks the last item.
      return keys({"Up", "Return"});
    }
  }
  return false;
}

}  // namespace quenda::app_testing

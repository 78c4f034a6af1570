/*
 * Runs the real program on a private desktop and checks it from outside. Desktop::start brings up
 * an X server, a session bus, a sound server and, on request, a panel and a window manager, and
 * gives up with a reason when a part fails. launch then runs the program in an environment that
 * leads to these parts. Its state is read from the status lines in its log, its windows from the X
 * server and its card from screenshots, while input goes through xdotool. Other processes answer
 * in their own time, so the waits are polls with a bound.
 */
#include "app_session.hpp"

#include <sys/stat.h>

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quenda::app_testing {

namespace {

// The sound server's devices: a fake microphone and nothing else.
const std::string kSoundModules =
    "load-module module-null-sink sink_name=micfeed format=s16le rate=48000 channels=1 "
    "sink_properties='device.description=\"Mic Feed\"'\n"
    "load-module module-remap-source master=micfeed.monitor source_name=fakemic "
    "source_properties='device.description=\"Fake Microphone\"'\n"
    "set-default-source fakemic\n";

}  // namespace

// Computes the card's place without asking the program. Take a card of 300 x 200, an area of 1000
// x 700 at 0,0 and an icon of 24 x 24 at 900,704. Centred on the icon, x would be 900 + 12 - 150 =
// 762, which the right margin cuts to 1000 - 8 - 300 = 692. The icon is in the lower half, so y is
// the smaller of 704 - 6 - 200 = 498 and 700 - 200 = 500, thus 498.
ScreenRect expected_card(const std::optional<ScreenRect>& icon, const ScreenRect& area) {
  const double width = kCardWidth, height = kCardHeight, margin = 8, gap = 6;
  const double right = area.x + area.width, bottom = area.y + area.height;
  // The anchor: the icon, or the bottom-right corner of the work area.
  const double ax = icon ? icon->x : right, ay = icon ? icon->y : bottom;
  // Without an icon both are 0, so the anchor is a bare point and the formulas below serve either
  // case.
  const double half = icon ? icon->width / 2.0 : 0, ah = icon ? icon->height : 0;
  const double low = area.x + margin;
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined. In an area too narrow for the card the left margin wins.
  const double x = std::clamp(ax + half - width / 2, low, std::max(right - margin - width, low));
  const double y = area.y + area.height / 2.0 > ay + ah / 2 ? std::max(ay + ah + gap, double(area.y))
                                                            : std::min(ay - gap - height, bottom - height);
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), kCardWidth, kCardHeight};
}

ScreenRect window_of_card(const ScreenRect& card) {
  return {card.x - kCardInsetLeft, card.y - kCardInsetTop, kWindowWidth, kWindowHeight};
}

// Returns an empty text as soon as a screenshot agrees, otherwise a line for each spot that is off
// in the last one taken; "no screenshot" means that no capture succeeded. Spots in the card, in
// the window around it and just outside the window are compared, so a shifted card or window
// shows.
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
  // Only what is on the screen, and off the panel.
  const ScreenRect area = desktop.work_area();
  // The panel covers the lowest 32 pixels even when no window manager has taken them out of the
  // work area, so the smaller of the two edges counts.
  const int panel_top = std::min(kScreenHeight - 32, area.y + area.height);
  std::erase_if(spots,
                [&](const Spot& s) { return s.x < 0 || s.y < 0 || s.x >= kScreenWidth || s.y >= panel_top; });
  std::string found = "no screenshot";
  poll_until(
      [&] {
        const auto shot = desktop.screen().capture();
        if (!shot) return false;
        // Starts afresh for each screenshot: the page may still be drawing, and faults of an
        // earlier picture must not count against a later one.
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

// -1 stands for a tool that could not be started or did not end within kPatience; otherwise the
// result is the tool's own exit code.
int run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log) {
  auto process = ChildProcess::spawn(argv, log, env);
  if (!process) return -1;
  if (!poll_until([&] { return !process->running(); }, kPatience)) return -1;
  return process->exit_code();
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
    // substr(7) drops "status ", which is 7 characters long. The last line may still be half
    // written; parsing it without exceptions gives a discarded value, which is skipped, and a
    // later call sees the complete line.
    Json status = Json::parse(line.substr(7), nullptr, /*allow_exceptions=*/false);
    if (!status.is_discarded()) out.push_back(std::move(status));
  }
  return out;
}

bool Program::wait_for_running(bool on, std::chrono::milliseconds patience) {
  return poll_until(
      [&] {
        const auto all = statuses();
        // The latest status alone decides, and with none yet the wait goes on, also for off. A
        // status without "running" falls back to !on and so does not match.
        return !all.empty() && all.back().value("running", !on) == on;
      },
      patience);
}

// No value covers a program that did not start, one that was killed here after the patience ran
// out, and a negative exit code; a value is therefore an exit code of 0 or more.
std::optional<int> Program::wait_for_exit(std::chrono::milliseconds patience) {
  if (!process_) return std::nullopt;
  if (!poll_until([&] { return !process_->running(); }, patience)) {
    process_->stop(SIGKILL);
    return std::nullopt;
  }
  const int code = process_->exit_code();
  if (code < 0) return std::nullopt;
  return code;
}

// ---- Desktop ------------------------------------------------------------------------------

std::string name(WindowManager wm) {
  switch (wm) {
    case WindowManager::none:
      return "no window manager";
    case WindowManager::openbox:
      return "openbox";
    case WindowManager::xfwm4:
      return "xfwm4";
  }
  return "?";
}

namespace {

// Services the bus starts on demand (xfce's settings daemon) see these
// instead of the test's own environment.
bool set_activation_environment(const std::string& address, const std::vector<std::string>& env,
                                std::string* why) {
  GError* error = nullptr;
  // Connects by address, because GLib's shared session bus would come from the test's own
  // environment. The message-bus flag makes GDBus send the Hello call that a bus expects before
  // others.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GVariant* reply = nullptr;
  if (bus != nullptr) {
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{ss}"));
    for (const auto& entry : env) {
      const auto eq = entry.find('=');
      // Entries without '=' carry no value and are left out. The split is at the first '=', so
      // "A=b=c" becomes "A" with "b=c".
      if (eq != std::string::npos) {
        g_variant_builder_add(&values, "{ss}", entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
      }
    }
    // g_variant_new takes over the builder's contents and returns a floating reference, which the
    // call consumes, so neither is released here. The call waits at most 5000 ms.
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                        g_variant_new("(a{ss})", &values), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                        5000, nullptr, &error);
    g_object_unref(bus);
  }
  // A null reply covers both a failed connection and a failed call; either leaves its reason in
  // error, which has to be freed.
  if (reply == nullptr) {
    *why = std::string("cannot set the bus's activation environment: ") +
           (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Whether `name` has an owner on the bus at `address`.
bool bus_name_owned(const std::string& address, const char* name) {
  // A failure counts as "no owner", which lets a polling caller such as start_xfce_panel simply
  // ask again.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  // g_variant_get writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// xfce4-panel's settings: one panel along the bottom, 32 pixels high (as
// trayer's), a transparent separator that takes the free space, then the
// systray plugin.
const char* const kXfcePanelSettings = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
)xml";

}  // namespace

// The order matters: the bus's environment names the display, and the panels need what was started
// before them. On failure the reason goes to why, which must not be null, and the unique_ptr lets
// go of what is already up.
std::unique_ptr<Desktop> Desktop::start(Panel panel, std::string* why, WindowManager wm,
                                        const std::string& sound_modules) {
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
  // Must come before the first service the bus starts on demand, since a running one keeps the
  // environment it was started with. session_env reads x_ and bus_, both set by now; program_env
  // also needs sound_.
  if (!set_activation_environment(desktop->bus_->address(), desktop->session_env(), why)) return nullptr;
  desktop->sound_ = PulseServer::start(kSoundModules + sound_modules, why);
  if (!desktop->sound_) return nullptr;

  // The panel before the window manager, which takes the panel's strut out
  // of the work area as it starts (a panel that starts while the manager
  // does may not be managed at all).
  const bool manager = wm != WindowManager::none;
  switch (panel) {
    case Panel::status_notifier:
      if (!desktop->start_panel_watcher(why)) return nullptr;
      break;
    case Panel::xembed:
      if (!desktop->start_tray_host(why, manager)) return nullptr;
      break;
    case Panel::xfce:
      if (!desktop->start_xfce_panel(why)) return nullptr;
      break;
    case Panel::none:
      break;
  }
  if (manager && !desktop->start_window_manager(wm, why)) return nullptr;
  const bool strut = manager && (panel == Panel::xembed || panel == Panel::xfce);
  // The window manager updates the work area in its own time. Waiting here keeps later readers of
  // work_area, such as card_mismatch, from getting the full screen height.
  if (strut && !poll_until([&] { return desktop->work_area().height < kScreenHeight; }, kPatience)) {
    *why = name(wm) + " did not take the panel's strut out of the work area";
    return nullptr;
  }
  return desktop;
}

// Call it with a real window manager: WindowManager::none would fall into the else branch and
// start xfwm4.
bool Desktop::start_window_manager(WindowManager wm, std::string* why) {
  const std::string log = dir_ / "window-manager.log";
  std::vector<std::string> argv;
  if (wm == WindowManager::openbox) argv = {"openbox", "--sm-disable"};
  else argv = {"xfwm4", "--compositor=off", "--sm-client-disable"};
  window_manager_ = ChildProcess::spawn(argv, log, session_env());
  if (!window_manager_ || !poll_until([&] { return screen_->window_manager_present(); }, kPatience)) {
    *why = name(wm) + " did not start:\n" + read_file(log);
    return false;
  }
  return true;
}

bool Desktop::start_tray_host(std::string* why, bool reserve_strut) {
  const std::string reserve = reserve_strut ? "true" : "false";
  // The height of 32 agrees with the xfce panel's size and with the strip that card_mismatch
  // leaves out; change them together.
  tray_host_ =
      ChildProcess::spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                           "--height", "32", "--SetDockType", reserve, "--SetPartialStrut", reserve},
                          dir_ / "trayer.log", {"DISPLAY=" + x_->display()});
  if (tray_host_ && poll_until([&] { return screen_->tray_host_present(); }, kPatience)) return true;
  *why = "the tray host did not take the system tray:\n" + read_file(dir_ / "trayer.log");
  return false;
}

bool Desktop::start_panel_watcher(std::string* why) {
  watcher_ = PanelWatcher::start(bus_->address(), why);
  return watcher_ != nullptr;
}

bool Desktop::start_xfce_panel(std::string* why) {
  // Lies below the XDG_CONFIG_HOME of session_env, where the settings daemon looks for the panel's
  // channel. The file has to be there before the panel starts, or the panel comes up with other
  // settings.
  const std::string folder = dir_ / "config/xfce4/xfconf/xfce-perchannel-xml";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/xfce4-panel.xml") << kXfcePanelSettings;
  const std::string log = dir_ / "xfce4-panel.log";
  // The panel is started before the window manager, and without this option it would wait for one.
  tray_host_ = ChildProcess::spawn({"xfce4-panel", "--disable-wm-check"}, log, session_env());
  // Up: the systray hosts both kinds of icon.
  const bool up = tray_host_ && poll_until(
                                    [&] {
                                      // The first is the tray for XEmbed icons, the second the bus
                                      // name for icons of the StatusNotifier kind; one can be
                                      // there before the other.
                                      return screen_->tray_host_present() &&
                                             bus_name_owned(bus_->address(), "org.kde.StatusNotifierWatcher");
                                    },
                                    kPatience);
  if (!up) *why = "xfce4-panel did not come up:\n" + read_file(log);
  return up;
}

// Without a published work area, as with no window manager, the whole screen counts.
ScreenRect Desktop::work_area() { return screen_->work_area().value_or(kScreen); }

// The X server and the bus must be up. The slash binds tighter than the plus, so "HOME=" is put
// before the finished path. The entries without '=' give a name and no value;
// set_activation_environment skips them.
std::vector<std::string> Desktop::session_env() const {
  return {
      "DISPLAY=" + x_->display(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
      "HOME=" + dir_ / "home",
      "XDG_DATA_HOME=" + dir_ / "data",
      "XDG_CONFIG_HOME=" + dir_ / "config",
      "XDG_CACHE_HOME=" + dir_ / "cache",
      "XDG_RUNTIME_DIR=" + dir_ / "runtime",
      "NO_AT_BRIDGE=1",
      "SESSION_MANAGER",
      "WAYLAND_DISPLAY",
      "GDK_SCALE",
      "GDK_BACKEND",
  };
}

std::vector<std::string> Desktop::program_env() const {
  auto env = session_env();
  // QUENDA_LOG_STATUS makes the program write the status lines that Program::statuses reads;
  // without it wait_for_running would run out of patience.
  env.insert(env.end(),
             {
                 "PULSE_SERVER=" + sound_->address(),
                 "PULSE_CLIENTCONFIG=" + sound_->dir() + "/client.conf",
                 // The audio layer's backend: PipeWire's own on the private daemon with
                 // QUENDA_SOUND_SERVER=pipewire-native, else PulseAudio's, whichever
                 // daemon the machine runs.
                 std::string("QUENDA_AUDIO_BACKEND=") +
                     (audio::testing::native_pipewire() ? "pipewire" : "pulseaudio"),
                 audio::testing::native_pipewire() ? "PIPEWIRE_RUNTIME_DIR=" + sound_->dir() + "/runtime"
                                                   : std::string("PIPEWIRE_RUNTIME_DIR"),
                 "PIPEWIRE_REMOTE",
                 "LANGUAGE=en",
                 "QUENDA_LOG_STATUS=1",
             });
  return env;
}

std::unique_ptr<Program> Desktop::launch(const std::string& name, const std::vector<std::string>& env) {
  auto merged = program_env();
  const auto key = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  // Drops the default of the same name before the changes are appended, so that the two do not
  // compete: "LANGUAGE=de" takes the place of "LANGUAGE=en". An entry without '=' counts as a name
  // in full.
  for (const auto& change : env)
    std::erase_if(merged, [&](const std::string& entry) { return key(entry) == key(change); });
  merged.insert(merged.end(), env.begin(), env.end());
  return std::make_unique<Program>(merged, dir_ / (name + ".log"));
}

std::optional<XWindow> Desktop::tray_icon() {
  return screen_->find([](const XWindow& w) {
    return w.instance == "quenda-main" && w.viewable && w.rect.width > 1 && w.rect.height > 1;
  });
}

std::optional<XWindow> Desktop::wait_for_tray_icon(Program& program) {
  std::optional<XWindow> icon;
  // Also stops when the program ends, so that a crash shows at once and not after kPatience; icon
  // holds what the last look found.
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
        // An icon first seen at 0 ms and moved at 300 ms is accepted from 800 ms on. If it keeps
        // moving until kPatience is over, the place last seen is returned.
        return icon && Clock::now() - since >= 500ms;
      },
      kPatience);
  return icon;
}

// Finds the window hidden or shown; popover_shown and popover_focused add the check that it is
// viewable.
std::optional<XWindow> Desktop::popover() {
  // By its type too: GDK's hidden leader window bears the program's name as
  // well.
  return screen_->find([](const XWindow& w) {
    return w.title == "Quenda" && w.instance == "quenda" && w.type == "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU";
  });
}

bool Desktop::popover_shown() {
  const auto window = popover();
  return window && window->viewable;
}

bool Desktop::popover_focused() {
  const auto window = popover();
  return window && window->viewable && screen_->focus_within(window->id);
}

// Finds the icon by its colour in the strip below the work area rather than by a window. If the
// work area reaches down to the bottom of the screen there are no rows to search, and the result
// is no value.
std::optional<ScreenRect> Desktop::panel_icon() {
  const auto shot = screen_->capture();
  if (!shot) return std::nullopt;
  const int top = work_area().y + work_area().height;
  // The bounds start inside out, so the first matching pixel sets the four of them, and a search
  // without a match leaves negative extents, which the size check turns down.
  int left = kScreenWidth, right = -1, upper = kScreenHeight, lower = -1;
  for (int y = top; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      if (!near(shot->at(x, y), kCardSurface, 5)) continue;
      left = std::min(left, x), right = std::max(right, x);
      upper = std::min(upper, y), lower = std::max(lower, y);
    }
  }
  // A few stray pixels are no icon.
  if (right - left < 8 || lower - upper < 8) return std::nullopt;
  return ScreenRect{left, upper, right - left + 1, lower - upper + 1};
}

std::optional<XWindow> Desktop::popup_menu() {
  return screen_->find(
      [](const XWindow& w) { return w.viewable && w.type == "_NET_WM_WINDOW_TYPE_POPUP_MENU"; });
}

// A single xdotool run moves and then clicks. True says that xdotool ended with 0, not that a
// window acted on the click.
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
    // The node's line has no mark: it goes with the program's connection.
    const bool node =
        audio::testing::native_pipewire() && line.find("\tquenda_cable_output\t") != std::string::npos;
    // Tabs separate the columns of the short listing, so the node's name is matched as a whole
    // column and not as part of a longer name. An empty result means that the listing shows no
    // part of the cable.
    if (node || line.find("quenda.cable.owner=") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string Desktop::source_name(const std::string& prefix) {
  std::string listing;
  sound_->run("pactl list sources", &listing);
  std::istringstream lines(listing);
  std::string name;
  for (std::string line; std::getline(lines, line);) {
    // pactl prints a source's name before its description, so the name kept is that of the source
    // whose description matches. "\tName: " is 7 characters long. With the prefix "Fake Mic" the
    // answer is "fakemic".
    if (line.starts_with("\tName: ")) name = line.substr(7);
    if (line.starts_with("\tDescription: " + prefix)) return name;
  }
  return "";
}

// True says that the keys were sent; whether the program ended is for wait_for_exit to tell. When
// no menu appears, five attempts with 5 s of waiting make about 25 s before the answer is false.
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

// Test helper for the functional tests of the real `quenda` program: a
// private desktop for one test and the program running on it.
//
// A Desktop is what a user's session offers, all of it private to the test
// and stopped when the object goes (and with the test process, through the
// parent-death signal, when a test crashes):
// - an X display (Xvfb, 1280 x 800, a white root window, scale 1);
// - a window manager (openbox or xfwm4), or none: the work area is then the
//   whole screen;
// - a session bus (dbus-daemon);
// - a sound server (pulseaudio, or PipeWire's pulse server as
//   QUENDA_SOUND_SERVER says) whose only device is a fake microphone,
//   "Fake Microphone", fed by what is played into the sink "micfeed"; the
//   program makes the cable itself;
// - a panel: an XEmbed tray host (trayer, at the bottom right, reserving its
//   strut under a window manager), a StatusNotifierWatcher on the bus
//   (PanelWatcher), which the program prefers, xfce4-panel along the bottom
//   with its systray plugin alone at its right end (a StatusNotifierWatcher
//   and an XEmbed host at once; its settings daemon, started by the bus, keeps
//   to the desktop's folders), or no tray at all.
// The program sees only these (DISPLAY, DBUS_SESSION_BUS_ADDRESS,
// PULSE_SERVER), a home and data folder of its own, English texts, and
// QUENDA_LOG_STATUS, so that every Status it reports is a line of its log.
//
// Waits poll with generous bounds; only the 2 s and 3 s bounds that the
// program promises are asserted, by the tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel_watcher.hpp"
#include "quenda/audio/testing/pulse_server.hpp"
#include "x_client.hpp"
#include "x_screen.hpp"
#include "x_session.hpp"

namespace quenda::app_testing {

using namespace std::chrono_literals;
using audio::testing::PulseServer;
using desktop::testing::poll_until;
using desktop::testing::read_file;
using desktop::testing::SessionBus;
using desktop::testing::TempDir;
using desktop::testing::XServer;
using Json = nlohmann::json;
using quenda::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// How long a start of WebKit, a sound server or the program's engine may take
// on a loaded two-core machine.
constexpr auto kPatience = 90s;
// What a test adds to a span it measures (its polling, X and bus round trips,
// starting xdotool, reaping the process) on a loaded two-core machine. A
// sanitizer build runs the program several times slower: there the margin
// grows with it, as the promised bounds are a release build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kMargin = 10s;
#else
constexpr auto kMargin = 2s;
#endif

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// The popover: its window and the card the page draws in it (logical pixels,
// which are physical ones here), and the page's power button measured from
// the card's top-left corner.
constexpr int kWindowWidth = 440;
constexpr int kWindowHeight = 236;
constexpr int kCardWidth = 360;
constexpr int kCardHeight = 156;
constexpr int kCardInsetLeft = 40;
constexpr int kCardInsetTop = 24;
constexpr int kPowerButtonX = 60;
constexpr int kPowerButtonY = 95;

// Colours of the page and the tray icon.
constexpr Rgb kCardSurface{0x14, 0x14, 0x13};
constexpr Rgb kTransparent{0, 0, 0};  // no compositor: a see-through pixel is black
constexpr Rgb kDesktop{255, 255, 255};
constexpr Rgb kPowerOff{0x1e, 0x1d, 0x1b};
constexpr Rgb kLime{0xc8, 0xf0, 0x5a};  // the power button and the icon's dot when on
constexpr Rgb kIconDotOff{0xa6, 0xa1, 0x96};

// The whole screen.
constexpr ScreenRect kScreen{0, 0, kScreenWidth, kScreenHeight};

// Where the card should be for a tray icon at `icon` (none: no rectangle
// known), by the placement rules, in the work area `area` of this screen.
ScreenRect expected_card(const std::optional<ScreenRect>& icon, const ScreenRect& area = kScreen);
// The window that holds that card.
ScreenRect window_of_card(const ScreenRect& card);

class Desktop;

// Looks at the screen until the card is drawn at `card` (its surface inside,
// see-through pixels around it within the window, the desktop beyond the
// window) or `patience` has passed: "" then, else what the last look found.
std::string card_mismatch(Desktop& desktop, const ScreenRect& card,
                          std::chrono::milliseconds patience = kPatience);

// Runs a program to its end (at most kPatience); its exit code, or -1.
int run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log);

// One run of the program, its standard output and error in one log.
class Program {
 public:
  Program(const std::vector<std::string>& env, const std::string& log_path);

  std::string log() const { return read_file(log_path_); }
  bool running() { return process_ && process_->running(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Every Status the program reported, oldest first.
  std::vector<Json> statuses() const;
  // Waits until the last Status reported has `running` == `on` (false when
  // it did not happen within `patience`).
  bool wait_for_running(bool on, std::chrono::milliseconds patience = kPatience);

  // Waits for the end; the exit code, or none when it did not end within
  // `patience` (it is then killed) or ended by a signal.
  std::optional<int> wait_for_exit(std::chrono::milliseconds patience = kPatience);

 private:
  std::string log_path_;
  std::unique_ptr<ChildProcess> process_;
};

enum class Panel { xembed, status_notifier, xfce, none };
enum class WindowManager { none, openbox, xfwm4 };
std::string name(WindowManager wm);

class Desktop {
 public:
  // `sound_modules`: more devices for the sound server, in its startup
  // script's syntax.
  static std::unique_ptr<Desktop> start(Panel panel, std::string* why, WindowManager wm = WindowManager::none,
                                        const std::string& sound_modules = "");

  // Starts the program; `name` names its log. `env` changes its environment:
  // "NAME=value" sets, "NAME" alone unsets.
  std::unique_ptr<Program> launch(const std::string& name, const std::vector<std::string>& env = {});

  const std::string& display() const { return x_->display(); }
  XScreen& screen() { return *screen_; }
  PanelWatcher& watcher() { return *watcher_; }
  PulseServer& sound() { return *sound_; }
  const TempDir& dir() const { return dir_; }

  // The work area: the window manager's, else the whole screen.
  ScreenRect work_area();

  // Starts the XEmbed tray host (trayer) on a desktop that has none yet; with
  // `reserve_strut`, as a dock that reserves its strut.
  bool start_tray_host(std::string* why, bool reserve_strut = false);
  // Starts the StatusNotifierWatcher (PanelWatcher) on a desktop that has
  // none yet.
  bool start_panel_watcher(std::string* why);

  // The XEmbed icon once the tray host has embedded and sized it.
  std::optional<XWindow> tray_icon();
  // Waits for it (or for `program`'s end).
  std::optional<XWindow> wait_for_tray_icon(Program& program);
  // The icon once the tray host has done laying it out: embedding, it gives
  // the icon a first size and then grows its panel, which moves the icon.
  // Its rectangle has then stayed the same for half a second.
  std::optional<XWindow> settled_tray_icon();
  // The popover window, shown or not.
  std::optional<XWindow> popover();
  bool popover_shown();
  // Whether the keyboard focus is in the popover.
  bool popover_focused();
  // Where xfce4-panel draws the program's StatusNotifierItem: the icon's dark
  // square, found by its colour below the work area.
  std::optional<ScreenRect> panel_icon();
  // A tray menu on screen (the program's own, or a panel's).
  std::optional<XWindow> popup_menu();

  // Pointer and keyboard, as a user's (xdotool): true when the tool ran.
  bool click(int x, int y, int button = 1);
  bool keys(const std::vector<std::string>& names);
  // Another window takes the input focus.
  void focus_elsewhere();

  // What the sound server has of the cable the program made: the lines of
  // `pactl list modules short` of its modules, which carry its mark
  // (PulseAudio's backend); with QUENDA_SOUND_SERVER=pipewire-native, those
  // and the line of `pactl list sources short` of its own node (PipeWire's
  // backend).
  std::vector<std::string> cable_parts();
  // How many lines cable_parts() has while the cable is there: the null sink
  // and the source over its monitor, or the one node.
  static std::size_t made_cable_parts() { return audio::testing::native_pipewire() ? 1 : 2; }
  // The name of the first source whose description begins with `prefix`, or "".
  std::string source_name(const std::string& prefix);

  // The tray menu's last item, "Quit Quenda", chosen as a user does (a right
  // click on the icon, then the keyboard). True once chosen.
  bool quit_from_tray_menu(const ScreenRect& icon);

 private:
  Desktop() = default;
  // What every program of the desktop sees: its display, bus and folders.
  std::vector<std::string> session_env() const;
  std::vector<std::string> program_env() const;
  bool start_window_manager(WindowManager wm, std::string* why);
  bool start_xfce_panel(std::string* why);

  TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<PulseServer> sound_;
  std::unique_ptr<XScreen> screen_;
  std::unique_ptr<desktop::testing::XClient> focus_client_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::unique_ptr<ChildProcess> tray_host_;
  std::unique_ptr<PanelWatcher> watcher_;
};

}  // namespace quenda::app_testing

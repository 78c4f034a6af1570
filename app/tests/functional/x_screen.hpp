// Test helper: what a user sees on a private X display, read from outside
// the program: its windows (by class, title and type, with their place on
// the screen and whether they are shown), the screen's pixels, and which
// client owns the system tray. Xlib's macros stay inside x_screen.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda::app_testing {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

struct XWindow {
  unsigned long id = 0;
  ScreenRect rect;  // root coordinates
  bool viewable = false;
  bool override_redirect = false;
  std::string title;     // WM_NAME
  std::string instance;  // WM_CLASS, first part
  std::string type;      // _NET_WM_WINDOW_TYPE, e.g. "_NET_WM_WINDOW_TYPE_POPUP_MENU"
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The screen's pixels at one moment.
class Screenshot {
 public:
  Screenshot(int width, int height, std::vector<Rgb> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}
  int width() const { return width_; }
  int height() const { return height_; }
  // Black outside the screen.
  Rgb at(int x, int y) const;
  // How many pixels of `area` are within `tolerance` of `colour` per channel.
  int count(const ScreenRect& area, Rgb colour, int tolerance) const;

 private:
  int width_, height_;
  std::vector<Rgb> pixels_;
};

bool near(Rgb a, Rgb b, int tolerance);
std::string str(Rgb c);

class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  bool connected() const;
  // Every window of the screen, parents before their children.
  std::vector<XWindow> windows();
  std::optional<XWindow> find(const std::function<bool(const XWindow&)>& match);
  std::optional<Screenshot> capture();
  // Whether some client owns the system tray selection of screen 0.
  bool tray_host_present();
  // The work area a window manager announces (_NET_WORKAREA of the first
  // desktop), or none without one.
  std::optional<ScreenRect> work_area();
  // Whether a window manager runs (_NET_SUPPORTING_WM_CHECK names a window).
  bool window_manager_present();
  // Whether the keyboard focus is on `window` or inside it.
  bool focus_within(unsigned long window);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenda::app_testing

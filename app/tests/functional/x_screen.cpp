/*
 * Reads an X display through Xlib as an outside client and turns the answers into plain values for
 * tests. XScreen opens one connection that its methods share: windows() walks the window tree
 * through collect() and window_type(), find() searches that list, and capture() converts an image
 * of the root window into a Screenshot by way of channel(). Call connected() first, since the
 * other queries pass the connection to Xlib without testing it.
 */
#include "x_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace quenda::app_testing {

namespace {

// Windows come and go while they are read (menus, tooltips): a request about
// one that is gone fails, which Xlib's default handler would turn into the
// end of the test process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Scales one colour channel to 0..255, whatever its width in the pixel. With mask 0x7E0 and a
// channel value of 32, shift is 5 and top is 63, so the result is 32 * 255 / 63 = 129.
int channel(unsigned long pixel, unsigned long mask) {
  // An empty mask has no set bit for the loop below to stop at.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long top = mask >> shift;
  return static_cast<int>(value * 255 / top);
}

std::string window_type(Display* display, ::Window window) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  std::string out;
  // Length 1 asks for the first atom alone, so a window that lists several types reports just that
  // one.
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_ATOM, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count > 0 && format == 32) {
    char* name = XGetAtomName(display, *reinterpret_cast<Atom*>(data));
    if (name != nullptr) {
      out = name;
      XFree(name);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Adds the window itself before recursing, which is what puts parents first in out. Siblings keep
// XQueryTree's order, bottom of the stack first.
void collect(Display* display, ::Window root, ::Window window, std::vector<XWindow>& out) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  XWindow info;
  info.id = window;
  ::Window child = 0;
  // The x and y in attributes are relative to the parent, so the window's own origin is translated
  // to the root instead.
  XTranslateCoordinates(display, window, root, 0, 0, &info.rect.x, &info.rect.y, &child);
  info.rect.width = attributes.width;
  info.rect.height = attributes.height;
  info.viewable = attributes.map_state == IsViewable;
  info.override_redirect = attributes.override_redirect != 0;
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    info.title = name;
    XFree(name);
  }
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_name != nullptr) info.instance = hint.res_name;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  info.type = window_type(display, window);
  out.push_back(info);

  ::Window up = 0, *children = nullptr, unused = 0;
  unsigned count = 0;
  if (!XQueryTree(display, window, &unused, &up, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(display, root, children[i], out);
  if (children != nullptr) XFree(children);
}

}  // namespace

Rgb Screenshot::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  return pixels_[static_cast<std::size_t>(y) * width_ + x];
}

// Pixels of area beyond the screen read as black through at(), so they count too when colour is
// within tolerance of black.
int Screenshot::count(const ScreenRect& area, Rgb colour, int tolerance) const {
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) n += near(at(x, y), colour, tolerance);
  return n;
}

// The limit is inclusive and applies to each channel by itself: with tolerance 3, 10 and 13 are
// near, 10 and 14 are not.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string str(Rgb c) {
  // Appended piece by piece: GCC 12's -Wrestrict misfires at -O3 on
  // `"(" + temporary`.
  std::string s = "(";
  s += std::to_string(c.r);
  s += ',';
  s += std::to_string(c.g);
  s += ',';
  s += std::to_string(c.b);
  s += ')';
  return s;
}

struct XScreen::State {
  Display* display = nullptr;
};

XScreen::XScreen(const std::string& display) : state_(std::make_unique<State>()) {
  // The handler is process-wide, so it also covers other Xlib connections in the test process.
  XSetErrorHandler(ignore_errors);
  state_->display = XOpenDisplay(display.c_str());
}

XScreen::~XScreen() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XScreen::connected() const { return state_->display != nullptr; }

std::vector<XWindow> XScreen::windows() {
  std::vector<XWindow> out;
  Display* display = state_->display;
  XGrabServer(display);  // one consistent picture of the tree
  const ::Window root = DefaultRootWindow(display);
  collect(display, root, root, out);
  XUngrabServer(display);
  // The ungrab may still sit in Xlib's output buffer. XSync sends it; until then the grab keeps
  // other clients blocked.
  XSync(display, False);
  return out;
}

// Because windows() lists parents first, a parent is returned when both it and its child match.
std::optional<XWindow> XScreen::find(const std::function<bool(const XWindow&)>& match) {
  for (auto& window : windows())
    if (match(window)) return window;
  return std::nullopt;
}

std::optional<Screenshot> XScreen::capture() {
  Display* display = state_->display;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::vector<Rgb> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Same row-by-row index as Screenshot::at(). The masks belong to image, so it can be
      // destroyed only after the loop.
      pixels[static_cast<std::size_t>(y) * width + x] = {
          channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)};
    }
  }
  XDestroyImage(image);
  return Screenshot(width, height, std::move(pixels));
}

bool XScreen::tray_host_present() {
  Display* display = state_->display;
  return XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != 0;
}

namespace {

// The first `count` 32-bit values of a property of the root window, or fewer.
std::vector<long> root_cardinals(Display* display, const char* name, Atom type, long count) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, count,
                         False, type, &actual, &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands back format 32 data as C longs, 8 bytes each on 64-bit Linux, so a cast to a
    // 32-bit type would misread it.
    const auto* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + items);
  }
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

std::optional<ScreenRect> XScreen::work_area() {
  const auto area = root_cardinals(state_->display, "_NET_WORKAREA", XA_CARDINAL, 4);
  if (area.size() < 4) return std::nullopt;
  return ScreenRect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                    static_cast<int>(area[3])};
}

bool XScreen::window_manager_present() {
  const auto check = root_cardinals(state_->display, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
  return !check.empty() && check[0] != 0;
}

bool XScreen::focus_within(unsigned long window) {
  Display* display = state_->display;
  ::Window focus = 0;
  int revert_to = 0;
  XGetInputFocus(display, &focus, &revert_to);
  // Up from the focus window to the root (PointerRoot and None have no parent).
  while (focus != None && focus != PointerRoot) {
    // Tested before the root check below, so passing the root itself as window gives true for
    // focus on any window under it.
    if (focus == window) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // No server grab is held here, so a window can vanish during the climb; the failed query then
    // ends it.
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (focus == root) return false;
    focus = parent;
  }
  return false;
}

}  // namespace quenda::app_testing

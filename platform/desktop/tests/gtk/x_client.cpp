/*
 * Finds and manipulates windows through an X connection of its own, opened in the constructor and
 * closed in the destructor. Opening can fail, so callers check connected() first; the other
 * methods hand the display to Xlib untested. A search by title yields a window id, which
 * send_close_request then takes.
 */
#include "x_client.hpp"

#include <X11/Xlib.h>

#include <thread>

namespace quenda::desktop::testing {

struct XClient::State {
  Display* display = nullptr;
};

namespace {

// Depth first, testing a window before its children, so an outer window wins over a nested one
// with the same title.
std::optional<::Window> find(Display* display, ::Window parent, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, parent, &name) && name != nullptr) {
    const bool match = title == name;
    // Xlib allocated the name, so it is compared first and then freed on both outcomes.
    XFree(name);
    if (match) return parent;
  }
  ::Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

XClient::XClient(const std::string& display) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XClient::connected() const { return state_->display != nullptr; }

std::optional<unsigned long> XClient::wait_for_window(const std::string& title,
                                                      std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // With zero or negative patience the loop body may never run, and the result is empty even if
  // the window exists.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto w = find(state_->display, DefaultRootWindow(state_->display), title)) return *w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool XClient::has_window(const std::string& title) {
  return find(state_->display, DefaultRootWindow(state_->display), title).has_value();
}

void XClient::send_close_request(unsigned long window) {
  Display* display = state_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the payload from data.l, as longs.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

void XClient::focus_other_window() {
  Display* display = state_->display;
  const ::Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 600, 450, 50, 50, 0, 0, 0);
  // Selected before mapping; otherwise MapNotify might not be delivered and the loop below would
  // block forever.
  XSelectInput(display, other, StructureNotifyMask);
  XMapWindow(display, other);
  for (XEvent e; XNextEvent(display, &e), e.type != MapNotify;) {
  }
  // The X server rejects focus on a window that is not viewable, hence the wait above.
  XSetInputFocus(display, other, RevertToParent, CurrentTime);
  // Returns only after the server has processed the focus request.
  XSync(display, False);
}

}  // namespace quenda::desktop::testing

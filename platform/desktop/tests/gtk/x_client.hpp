// Test helper: an X11 client that does to a window what a window manager
// would (find it by title, ask it to close, move the focus away). Xlib's
// macros stay inside x_client.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quenda::desktop::testing {

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool connected() const;
  // The window whose WM_NAME is `title`, searched until it exists.
  std::optional<unsigned long> wait_for_window(const std::string& title, std::chrono::seconds patience);
  bool has_window(const std::string& title);
  // WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager's close button sends.
  void send_close_request(unsigned long window);
  // Maps a small window of this client's and gives it the input focus.
  void focus_other_window();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenda::desktop::testing

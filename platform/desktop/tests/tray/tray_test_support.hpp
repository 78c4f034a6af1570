// Test support for the tray tests: private servers (a session bus, an X
// display with or without a tray host), running the GLib main loop until
// something happened, D-Bus calls that keep the loop running while they wait,
// and a recorder of tray and menu events.
//
// The tray code under test runs on this thread's default main context, so a
// test never blocks that context while it waits for the tray: every wait
// iterates it (pump_until), and every bus call is made asynchronously and
// waited for the same way.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/desktop/desktop.hpp"
#include "tray.hpp"
#include "x_session.hpp"

namespace quenda::desktop::gtk::testing {

using namespace std::chrono_literals;
using quenda::testing::ChildProcess;

// Iterates the default main context until `done()` holds or `timeout` passed;
// returns `done()`.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Iterates the default main context for `duration` (for "nothing happened"
// checks, after which the test asserts on what was recorded).
inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

// Runs a program to its end; its exit status (or -1).
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  gint status = -1;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                    &status, nullptr)) {
    return -1;
  }
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// A private session bus for one test (SessionBus, x_session.hpp) and the
// connections made to it.
class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> start(std::string* why) {
    auto bus = desktop::testing::SessionBus::start(why);
    if (!bus) return nullptr;
    return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(bus)));
  }

  ~PrivateBus() {
    for (GDBusConnection* connection : connections_) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // A new connection to the bus, owned by this object. Its method calls and
  // signals are dispatched on this thread's default main context.
  GDBusConnection* connect() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
      g_error_free(error);
      return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    connections_.push_back(connection);
    return connection;
  }

 private:
  explicit PrivateBus(std::unique_ptr<desktop::testing::SessionBus> bus) : bus_(std::move(bus)) {}
  std::unique_ptr<desktop::testing::SessionBus> bus_;
  std::vector<GDBusConnection*> connections_;
};

// A private X display (XServer, x_session.hpp: 1280 x 800), with GTK
// initialised on it: once per process, since a process keeps one display for
// its whole life. An XEmbed tray host can be started on it.
class PrivateDisplay {
 public:
  static std::unique_ptr<PrivateDisplay> start(std::string* why) {
    auto server = desktop::testing::XServer::start(1280, 800, why);
    if (!server) return nullptr;
    const std::string name = server->display();
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay(std::move(server), name));
    ::setenv("DISPLAY", display->name_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    ::unsetenv("WAYLAND_DISPLAY");
    if (!gtk_init_check(nullptr, nullptr)) {
      *why = "GTK cannot open " + display->name_;
      return nullptr;
    }
    return display;
  }

  ~PrivateDisplay() {
    // GDK is not told: it would end the process on the lost connection, but it
    // only looks once the main loop runs again, and this is the end.
    server_.reset();
  }

  const std::string& name() const { return name_; }

  // Starts a tray host (trayer, a panel of its own at the bottom right) and
  // waits until it owns the system tray selection.
  static std::unique_ptr<ChildProcess> start_tray_host(std::string* why) {
    // Its chatter (warnings about running as root) is dropped.
    auto host =
        ChildProcess::spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                             "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
                            "/dev/null");
    if (!host) {
      *why = "cannot start trayer";
      return nullptr;
    }
    if (!pump_until([] { return tray_host_present(); })) {
      *why = "the tray host did not take the system tray selection";
      return nullptr;
    }
    return host;
  }

  // Whether some client owns the system tray selection of screen 0
  // (tray_test_x11.cpp: Xlib's names clash with GoogleTest's).
  static bool tray_host_present();

  // Moves the pointer to (x, y) and clicks `button` `count` times, 80 ms apart.
  static int click(int x, int y, int button, int count = 1) {
    return run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                        std::to_string(count), "--delay", "80", std::to_string(button)});
  }

  static int move_pointer(int x, int y) {
    return run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  }

 private:
  PrivateDisplay(std::unique_ptr<desktop::testing::XServer> server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  std::unique_ptr<desktop::testing::XServer> server_;
  std::string name_;
};

// The process's display, and a tray host on it when asked for: a test
// program registers one with ::testing::AddGlobalTestEnvironment.
class DisplayEnvironment : public ::testing::Environment {
 public:
  explicit DisplayEnvironment(bool with_tray_host) : with_tray_host_(with_tray_host) {}
  void SetUp() override {
    std::string why;
    display_ = PrivateDisplay::start(&why);
    ASSERT_TRUE(display_) << why;
    if (with_tray_host_) {
      host_ = PrivateDisplay::start_tray_host(&why);
      ASSERT_TRUE(host_) << why;
    }
  }
  void TearDown() override {
    host_.reset();
    display_.reset();
  }

 private:
  bool with_tray_host_;
  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<ChildProcess> host_;
};

// Collects what reaches a tray's handlers.
struct Recorder {
  std::vector<TrayEvent> tray_events;
  std::vector<std::string> menu_events;

  // A builder for tray `id` whose handlers record here.
  TrayBuilder builder(std::string id = "main") {
    TrayBuilder b;
    b.id = std::move(id);
    b.on_tray_event = [this](App&, const TrayEvent& event) { tray_events.push_back(event); };
    b.on_menu_event = [this](App&, const std::string& item) { menu_events.push_back(item); };
    return b;
  }

  template <class Event>
  std::vector<Event> all() const {
    std::vector<Event> out;
    for (const auto& event : tray_events) {
      if (const auto* e = std::get_if<Event>(&event)) out.push_back(*e);
    }
    return out;
  }
};

// An RGBA test image whose pixels are all different.
inline Image test_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  Image image{width, height, {}};
  image.rgba.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    image.rgba[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return image;
}

// A menu like the application's, plus a disabled item whose text holds an
// underscore: about, toggle, open, a separator, spare (disabled), quit.
struct TestMenu {
  MenuItemPtr about, toggle, open, spare, quit;
  MenuPtr menu;
};
inline TestMenu make_test_menu() {
  TestMenu m;
  m.about = make_menu_item("about", "About Quenda", true).value();
  m.toggle = make_menu_item("toggle", "Turn on", true).value();
  m.open = make_menu_item("open", "Show full view", true).value();
  m.spare = make_menu_item("spare", "Not_now", false).value();
  m.quit = make_menu_item("quit", "Quit Quenda", true).value();
  m.menu = make_menu({m.about, m.toggle, m.open, Separator{}, m.spare, m.quit}).value();
  return m;
}

}  // namespace quenda::desktop::gtk::testing

// Test helpers: a private X server (Xvfb) and a private session bus
// (dbus-daemon) for one test, each in a fresh temporary folder, stopped and
// removed by their destructors. Both die with the test process too (parent-
// death signal), so a crashing test leaves nothing running.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "quenda/testing/child_process.hpp"

namespace quenda::desktop::testing {

using quenda::testing::ChildProcess;
using quenda::testing::program_on_path;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks `done` every 20 ms until it holds or `patience` has passed; returns
// its last answer.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/quenda-desktop-XXXXXX";
    path_ = ::mkdtemp(templ) != nullptr ? templ : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Xvfb on a display number it picks itself (-displayfd), so that tests
// running side by side never collide.
class XServer {
 public:
  static std::unique_ptr<XServer> start(int width, int height, std::string* why) {
    std::unique_ptr<XServer> server(new XServer);
    if (server->dir_.path().empty()) {
      *why = "cannot create a temporary folder";
      return nullptr;
    }
    const std::string log = server->dir_ / "xvfb.log";
    // -displayfd 1: the display number is written to standard output, which
    // goes to the log. -wr: a white root window, so that what a window leaves
    // transparent (black without a compositor) differs from the desktop.
    server->process_ =
        ChildProcess::spawn({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-wr", "-noreset", "-screen", "0",
                             std::to_string(width) + "x" + std::to_string(height) + "x24"},
                            log);
    if (!server->process_) {
      *why = "cannot start Xvfb";
      return nullptr;
    }
    // Up (a display number in the log) or gone.
    poll_until(
        [&] {
          std::istringstream lines(read_file(log));
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
              server->display_ = ":" + line;
              return true;
            }
          }
          return !server->process_->running();
        },
        std::chrono::seconds(20));
    if (!server->display_.empty()) return server;
    *why = "Xvfb did not come up:\n" + read_file(log);
    return nullptr;
  }

  const std::string& display() const { return display_; }

 private:
  XServer() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

// A session bus of its own, listening on a socket in its folder.
class SessionBus {
 public:
  static std::unique_ptr<SessionBus> start(std::string* why) {
    std::unique_ptr<SessionBus> bus(new SessionBus);
    const std::string socket = bus->dir_ / "bus";
    bus->address_ = "unix:path=" + socket;
    bus->process_ = ChildProcess::spawn(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog", "--address=" + bus->address_},
        bus->dir_ / "dbus.log");
    if (!bus->process_) {
      *why = "cannot start dbus-daemon";
      return nullptr;
    }
    // The socket's file appears when the daemon binds it, a moment before it
    // listens; a client that connects in between is refused. So only a
    // connection that goes through says the bus is up.
    auto listening = [&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      socket.copy(where.sun_path, sizeof where.sun_path - 1);
      const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
      ::close(fd);
      return up;
    };
    poll_until([&] { return listening() || !bus->process_->running(); }, std::chrono::seconds(20));
    if (listening()) return bus;
    *why = "dbus-daemon did not come up:\n" + read_file(bus->dir_ / "dbus.log");
    return nullptr;
  }

  const std::string& address() const { return address_; }

 private:
  SessionBus() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

}  // namespace quenda::desktop::testing

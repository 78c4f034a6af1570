// Test helper: a private PulseAudio server for one test.
//
// Starts `pulseaudio` with no session bus, no default configuration and a
// generated startup script in a fresh temporary directory (socket, runtime,
// state and home all inside it), and points this process's libpulse at it
// through PULSE_SERVER (plus a client configuration that forbids
// autospawning a server of its own). The destructor stops the server and
// removes the directory; the server also dies with this process (parent-death
// signal), so a crashing test leaves nothing behind.
//
// Works as root: pulseaudio warns that it is not meant to run as root and
// then runs anyway.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quenda/testing/child_process.hpp"

namespace quenda::audio::testing {

using quenda::testing::ChildProcess;
using quenda::testing::program_on_path;

class PulseServer {
 public:
  // Lines of the startup script after the native protocol module; "{dir}" is
  // replaced by the server's directory.
  static std::unique_ptr<PulseServer> start(const std::string& modules, std::string* why) {
    char templ[] = "/tmp/quenda-pulse-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      *why = "cannot create a temporary directory";
      return nullptr;
    }
    std::unique_ptr<PulseServer> server(new PulseServer(templ));
    if (!server->launch(modules, why)) return nullptr;
    return server;
  }

  ~PulseServer() {
    if (process_) process_->stop();
    process_.reset();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& dir() const { return dir_; }
  // The address clients use ("unix:<dir>/native").
  const std::string& address() const { return address_; }
  ChildProcess& process() { return *process_; }
  std::string log() const { return read_file(dir_ + "/server.log"); }

  // Runs a shell command against this server; returns its exit code and puts
  // its standard output into `out` when given.
  int run(const std::string& command, std::string* out = nullptr) const {
    const std::string out_path = dir_ + "/cmd.out";
    const std::string full = command + " >" + out_path + " 2>>" + dir_ + "/cmd.err";
    const int rc = std::system(full.c_str());
    if (out != nullptr) *out = read_file(out_path);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Loads a module with pactl; returns its index, or -1.
  int load_module(const std::string& args) const {
    std::string out;
    if (run("pactl load-module " + args, &out) != 0) return -1;
    return std::atoi(out.c_str());
  }
  bool unload_module(int index) const {
    return run("pactl unload-module " + std::to_string(index)) == 0;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  explicit PulseServer(std::string dir)
      : dir_(std::move(dir)), address_("unix:" + dir_ + "/native") {}

  bool launch(const std::string& modules, std::string* why) {
    for (const char* sub : {"/runtime", "/home", "/state"})
      ::mkdir((dir_ + sub).c_str(), 0700);
    {
      std::ofstream client(dir_ + "/client.conf");
      client << "autospawn = no\n";
    }
    {
      std::string body = modules;
      for (std::size_t at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}"))
        body.replace(at, 5, dir_);
      std::ofstream script(dir_ + "/server.pa");
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_
             << "/native\n"
             << body << "\n";
    }
    const std::vector<std::string> env = {
        "HOME=" + dir_ + "/home",
        "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
        "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
        "PULSE_STATE_PATH=" + dir_ + "/state",
        "XDG_CONFIG_HOME=" + dir_ + "/home",
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
    };
    process_ = ChildProcess::spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
         "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
         "-F", dir_ + "/server.pa"},
        dir_ + "/server.log", env);
    if (!process_) {
      *why = "cannot fork";
      return false;
    }
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->running()) {
        *why = "pulseaudio exited early:\n" + log();
        return false;
      }
      if (::access((dir_ + "/native").c_str(), F_OK) == 0 && run("pactl info") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "pulseaudio did not come up:\n" + log();
    return false;
  }

  std::string dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quenda::audio::testing

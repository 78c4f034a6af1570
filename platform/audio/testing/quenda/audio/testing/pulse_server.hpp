// Test helper: a private sound server speaking the PulseAudio protocol for
// one test: PulseAudio itself, or PipeWire with its PulseAudio server, as
// QUENDA_SOUND_SERVER says ("pulseaudio", the default, or "pipewire"; ctest
// registers the end-to-end tests once for each).
//
// PulseAudio: starts `pulseaudio` with no session bus, no default
// configuration and a generated startup script in a fresh temporary
// directory (socket, runtime, state and home all inside it).
//
// PipeWire: starts a private session bus (dbus-daemon), `pipewire`,
// `wireplumber` and PipeWire's PulseAudio server (`pipewire` with
// tools/lib/pipewire/pulse-server.conf) with their runtime, configuration,
// state and home in a fresh temporary directory, then carries out the
// startup script's lines with pactl (its PulseAudio server reads no
// startup script). The session manager watches none of the machine's
// devices (tools/lib/pipewire/wireplumber).
//
// Either way this process's libpulse is pointed at the server through
// PULSE_SERVER (plus a client configuration that forbids autospawning a
// server of its own). The destructor stops the servers and removes the
// directory; they also die with this process (parent-death signal), so a
// crashing test leaves nothing behind.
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

enum class SoundServer { pulseaudio, pipewire };

// The server QUENDA_SOUND_SERVER names; PulseAudio when it is unset or empty.
// "pipewire-native" is PipeWire too, for tests whose own clients speak
// PipeWire's protocol (native_pipewire()).
inline SoundServer sound_server() {
  const char* v = std::getenv("QUENDA_SOUND_SERVER");
  const std::string name = v != nullptr ? v : "";
  return name == "pipewire" || name == "pipewire-native" ? SoundServer::pipewire : SoundServer::pulseaudio;
}

// Whether the code under test should use the audio layer's PipeWire backend
// (QUENDA_SOUND_SERVER=pipewire-native) rather than the PulseAudio one.
inline bool native_pipewire() {
  const char* v = std::getenv("QUENDA_SOUND_SERVER");
  return v != nullptr && std::string(v) == "pipewire-native";
}

inline const char* sound_server_name(SoundServer s) {
  return s == SoundServer::pipewire ? "pipewire" : "pulseaudio";
}

// Empty when the programs the chosen server and its tests need are on PATH;
// else what is missing, for a test to skip with.
inline std::string sound_server_missing() {
  std::vector<std::string> needed = {"pactl", "paplay", "parecord"};
  if (sound_server() == SoundServer::pipewire) {
    for (const char* p : {"pipewire", "wireplumber", "pw-metadata", "pw-cli", "pw-record", "dbus-daemon"})
      needed.push_back(p);
  } else {
    needed.push_back("pulseaudio");
  }
  std::string missing;
  for (const auto& p : needed)
    if (!program_on_path(p)) missing += (missing.empty() ? "" : ", ") + p;
  if (missing.empty()) return {};
  return std::string(sound_server_name(sound_server())) + " is not installed (missing " + missing +
         "; tools/install-deps " + (sound_server() == SoundServer::pipewire ? "pipewire" : "audio") + ")";
}

class PulseServer {
 public:
  // Lines of the startup script after the native protocol module, in
  // PulseAudio's startup-script syntax; "{dir}" is replaced by the server's
  // directory. The server is the one sound_server() names.
  static std::unique_ptr<PulseServer> start(const std::string& modules, std::string* why) {
    char templ[] = "/tmp/quenda-pulse-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      *why = "cannot create a temporary directory";
      return nullptr;
    }
    std::unique_ptr<PulseServer> server(new PulseServer(templ, sound_server()));
    server->modules_ = modules;
    const bool up =
        server->kind_ == SoundServer::pipewire ? server->launch_pipewire(why) : server->launch(modules, why);
    if (!up) return nullptr;
    return server;
  }

  ~PulseServer() {
    // The PulseAudio server first, the session bus last.
    if (process_) process_->stop();
    process_.reset();
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) (*it)->stop();
    helpers_.clear();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& dir() const { return dir_; }
  SoundServer kind() const { return kind_; }
  // The address clients use ("unix:<dir>/native" for PulseAudio).
  const std::string& address() const { return address_; }
  // PipeWire's own socket (PipeWireOptions::remote), for native clients.
  std::string pipewire_socket() const { return dir_ + "/runtime/pipewire-0"; }
  // Runs a PipeWire command-line tool (pw-cli, pw-metadata, ...) against
  // this server; as run().
  int run_pw(const std::string& command, std::string* out = nullptr) const {
    return run("PIPEWIRE_RUNTIME_DIR=" + shell_word(dir_ + "/runtime") + " " + command, out);
  }
  // PipeWire's daemon (null for PulseAudio): stopping it is the whole graph
  // going away for native clients.
  ChildProcess* pipewire_daemon() { return kind_ == SoundServer::pipewire ? helpers_.at(1).get() : nullptr; }
  // The process that serves the PulseAudio protocol (pulseaudio, or
  // PipeWire's PulseAudio server): killing it is the server going away for
  // clients.
  ChildProcess& process() { return *process_; }
  std::string log() const {
    if (kind_ == SoundServer::pulseaudio) return read_file(dir_ + "/server.log");
    std::string all;
    for (const char* name : {"dbus", "pipewire", "wireplumber", "pipewire-pulse"})
      all += std::string("--- ") + name + "\n" + read_file(dir_ + "/" + name + ".log");
    return all;
  }

  // The server goes away, as a crash or a user's stop does: its
  // PulseAudio-protocol process ends (with PipeWire, the daemon and its
  // session manager stay). Clients see their connections break.
  void stop() {
    if (process_) process_->stop();
    process_.reset();
  }
  // The whole server dies at once, as a crash or `kill -9` takes it: the
  // PulseAudio-protocol process, and with PipeWire also its daemon and
  // session manager (the session bus stays). Every client, native or not,
  // sees its connection break.
  void kill() {
    if (process_) process_->stop(SIGKILL);
    process_.reset();
    if (kind_ == SoundServer::pipewire)
      for (std::size_t i = helpers_.size(); i-- > 1;) helpers_[i]->stop(SIGKILL);
  }
  // Starts it again at the same address, with the same startup script (so
  // with the same devices, and nothing a client loaded since); with
  // PipeWire, its daemon and session manager too if they were killed.
  bool restart(std::string* why) {
    stop();
    if (kind_ == SoundServer::pulseaudio) return launch(modules_, why);
    if (!pipewire_daemon()->running()) {
      helpers_.resize(1);  // the session bus
      if (!launch_pipewire_daemon(why)) return false;
    }
    return launch_pipewire_pulse(why);
  }

  // Runs a shell command against this server; returns its exit code and puts
  // its standard output into `out` when given.
  int run(const std::string& command, std::string* out = nullptr) const {
    const std::string out_path = dir_ + "/cmd.out";
    const std::string full = command + " >" + out_path + " 2>>" + dir_ + "/cmd.err";
    const int rc = std::system(full.c_str());
    if (out != nullptr) *out = read_file(out_path);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Makes the source (`kind` "source") or sink ("sink") of that name the
  // default, also before it exists, as PulseAudio's own command does.
  // PipeWire's pulse server only takes an existing device (and makes a
  // module's devices a moment after loading it), so there the name goes
  // into PipeWire's metadata, which its session manager follows.
  bool set_default(const std::string& kind, const std::string& name) const {
    if (kind_ == SoundServer::pulseaudio)
      return run("pactl set-default-" + kind + " " + shell_word(name)) == 0;
    const std::string key =
        kind == "source" ? "default.configured.audio.source" : "default.configured.audio.sink";
    return run_pw("pw-metadata -n default 0 " + key + " " + shell_word("{ \"name\": \"" + name + "\" }") +
                  " Spa:String:JSON") == 0;
  }

  // Loads a module with pactl; returns its index, or -1.
  int load_module(const std::string& args) const {
    std::string out;
    if (run("pactl load-module " + args, &out) != 0) return -1;
    return std::atoi(out.c_str());
  }
  bool unload_module(int index) const { return run("pactl unload-module " + std::to_string(index)) == 0; }

  // `text` as one word for the shell, whatever quotes it holds.
  static std::string shell_word(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  PulseServer(std::string dir, SoundServer kind)
      : dir_(std::move(dir)),
        kind_(kind),
        address_(kind == SoundServer::pipewire ? "unix:" + dir_ + "/runtime/pulse/native"
                                               : "unix:" + dir_ + "/native") {}

  // Waits up to 20 s for `ready`; false (with `why` and the logs) when
  // `watched` exits first or the time runs out.
  template <class Ready>
  bool wait_for(ChildProcess& watched, const char* what, Ready ready, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!watched.running()) {
        *why = std::string(what) + " exited early:\n" + log();
        return false;
      }
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = std::string(what) + " did not come up:\n" + log();
    return false;
  }

  // The environment of PipeWire's processes: everything in the directory.
  std::vector<std::string> pipewire_env() const {
    return {
        "HOME=" + dir_ + "/home",
        "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
        "XDG_CONFIG_HOME=" + dir_ + "/config",
        "XDG_STATE_HOME=" + dir_ + "/state",
        "XDG_DATA_HOME=" + dir_ + "/data",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus",
        "PULSE_SERVER",
        "PIPEWIRE_REMOTE",
    };
  }

  // One of PipeWire's processes, kept among the helpers; null when it
  // cannot be forked.
  ChildProcess* spawn_helper(const std::vector<std::string>& argv, const std::string& name) {
    auto p = ChildProcess::spawn(argv, dir_ + "/" + name + ".log", pipewire_env());
    if (!p) return nullptr;
    helpers_.push_back(std::move(p));
    return helpers_.back().get();
  }

  bool launch_pipewire(std::string* why) {
    for (const char* sub : {"/runtime", "/home", "/config", "/state", "/data"})
      ::mkdir((dir_ + sub).c_str(), 0700);
    const std::string config = QUENDA_PIPEWIRE_CONFIG_DIR;
    std::error_code copied;
    std::filesystem::copy(config + "/wireplumber", dir_ + "/config/wireplumber",
                          std::filesystem::copy_options::recursive, copied);
    if (copied) return (*why = "cannot copy " + config + "/wireplumber: " + copied.message()), false;
    {
      std::ofstream client(dir_ + "/client.conf");
      client << "autospawn = no\n";
    }
    const std::string bus = "unix:path=" + dir_ + "/bus";
    ChildProcess* dbus =
        spawn_helper({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, "dbus");
    if (dbus == nullptr) return (*why = "cannot fork"), false;
    if (!wait_for(
            *dbus, "dbus-daemon", [&] { return ::access((dir_ + "/bus").c_str(), F_OK) == 0; }, why))
      return false;
    return launch_pipewire_daemon(why) && launch_pipewire_pulse(why);
  }

  // PipeWire's daemon and its session manager, once the session bus runs.
  bool launch_pipewire_daemon(std::string* why) {
    // A killed daemon leaves its socket behind.
    ::unlink((dir_ + "/runtime/pipewire-0").c_str());
    ChildProcess* pipewire = spawn_helper({"pipewire"}, "pipewire");
    if (pipewire == nullptr) return (*why = "cannot fork"), false;
    if (!wait_for(
            *pipewire, "pipewire",
            [&] { return ::access((dir_ + "/runtime/pipewire-0").c_str(), F_OK) == 0; }, why))
      return false;
    if (spawn_helper({"wireplumber"}, "wireplumber") == nullptr) return (*why = "cannot fork"), false;
    return true;
  }

  // PipeWire's PulseAudio server, once the daemon and its session manager
  // run, and the startup script's lines.
  bool launch_pipewire_pulse(std::string* why) {
    const std::string config = QUENDA_PIPEWIRE_CONFIG_DIR;
    const std::vector<std::string> env = pipewire_env();
    process_ = ChildProcess::spawn({"pipewire", "-c", config + "/pulse-server.conf"},
                                   dir_ + "/pipewire-pulse.log", env);
    if (!process_) return (*why = "cannot fork"), false;
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    if (!wait_for(
            *process_, "PipeWire's PulseAudio server",
            [&] {
              return ::access((dir_ + "/runtime/pulse/native").c_str(), F_OK) == 0 && run("pactl info") == 0;
            },
            why))
      return false;
    // The startup script, a line at a time: the arguments of a module are
    // handed to pactl as one word, so quoted values with spaces survive.
    std::string body = modules_;
    for (std::size_t at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}"))
      body.replace(at, 5, dir_);
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      line = line.substr(first);
      std::string command = "pactl " + line;
      if (line.rfind("set-default-source ", 0) == 0 || line.rfind("set-default-sink ", 0) == 0) {
        if (!set_default(line.substr(12, line.find(' ') - 12), line.substr(line.find(' ') + 1))) {
          *why = "pipewire refused \"" + line + "\": " + read_file(dir_ + "/cmd.err") + "\n" + log();
          return false;
        }
        continue;
      }
      if (line.rfind("load-module ", 0) == 0) {
        const auto name_end = line.find(' ', 12);
        command = "pactl load-module " + line.substr(12, name_end - 12);
        if (name_end != std::string::npos) command += " " + shell_word(line.substr(name_end + 1));
      }
      if (run(command) != 0) {
        *why = "PipeWire's PulseAudio server refused \"" + line + "\": " + read_file(dir_ + "/cmd.err") +
               "\n" + log();
        return false;
      }
    }
    return true;
  }

  bool launch(const std::string& modules, std::string* why) {
    for (const char* sub : {"/runtime", "/home", "/state"}) ::mkdir((dir_ + sub).c_str(), 0700);
    {
      std::ofstream client(dir_ + "/client.conf");
      client << "autospawn = no\n";
    }
    {
      std::string body = modules;
      for (std::size_t at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}"))
        body.replace(at, 5, dir_);
      std::ofstream script(dir_ + "/server.pa");
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_ << "/native\n"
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
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--use-pid-file=no",
         "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", dir_ + "/server.pa"},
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
  SoundServer kind_;
  std::string address_;
  std::string modules_;  // the startup script
  std::unique_ptr<ChildProcess> process_;
  // PipeWire's session bus, pipewire and wireplumber, in start order.
  std::vector<std::unique_ptr<ChildProcess>> helpers_;
};

}  // namespace quenda::audio::testing

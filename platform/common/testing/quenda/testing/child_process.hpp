// Test helper: child processes for tests that run programs (servers, the
// program under test) and the PATH lookup that tells whether a test can run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenda::testing {

// True when an executable of that name is on PATH.
inline bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A child process started with fork/exec; killed (SIGTERM, then SIGKILL) and
// reaped when destroyed unless it ended before.
class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH) with stdout and stderr appended to
  // `log_path`, in the folder `cwd` when one is given. Entries of `extra_env`
  // ("NAME=value") replace the inherited ones; "NAME" alone removes NAME. The
  // child dies with the calling thread.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::string& log_path,
                                             const std::vector<std::string>& extra_env = {},
                                             const std::string& cwd = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before fork: only async-signal-safe calls are
    // made in the child, as other threads of this process may hold locks.
    std::vector<std::string> env_strings;
    for (const auto& x : extra_env)
      if (x.find('=') != std::string::npos) env_strings.push_back(x);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& x : extra_env) overridden |= x == key || x.compare(0, key.size() + 1, key + "=") == 0;
      if (!overridden) env_strings.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (null_in >= 0) ::dup2(null_in, 0);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
  }

  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Still running?
  bool running() { return pid_ > 0 && !reap(WNOHANG); }

  // Waits without limit for the exit; then as exit_code().
  int wait() {
    if (pid_ > 0) reap(0);
    return exit_code();
  }

  // Sends `signal`, waits up to `grace` for the exit, then kills.
  void stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    reap(0);
  }

  // The status waitpid gave once the child ended; -1 before.
  int exit_status() const { return exit_status_; }

  // The code the child exited with; -1 while it runs or when a signal ended it.
  int exit_code() const {
    return exit_status_ >= 0 && WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
  }

  // The child's peak resident memory in KiB once it ended; -1 before.
  long peak_resident_kib() const { return peak_resident_kib_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  // Collects the child once it ended (`options` WNOHANG) or when it ends (0):
  // its status and its peak resident memory. False while it still runs; a
  // child that cannot be waited for counts as ended, with no status.
  bool reap(int options) {
    int status = 0;
    struct rusage usage {};
    pid_t got = 0;
    do {
      got = ::wait4(pid_, &status, options, &usage);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got == pid_) {
      exit_status_ = status;
      peak_resident_kib_ = usage.ru_maxrss;
    }
    pid_ = -1;
    return true;
  }

  pid_t pid_;
  int exit_status_ = -1;
  long peak_resident_kib_ = -1;
};

}  // namespace quenda::testing

// Test helper: how much resident memory a piece of code takes at its peak.
//
// The code runs in a forked child, so that a fault that allocates gigabytes
// costs the child, not the test binary, and the child's peak resident set
// (VmHWM) is the code's own: a forked child starts with its peak at its
// current size. Call it from a single-threaded test: only the calling thread
// exists in the child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace quenda::testing {

struct MeasuredRun {
  bool exited = false;           // false: the child died of a signal (a crash)
  int exit_code = -1;            // what `body` returned, when it exited
  int64_t peak_growth_kib = -1;  // peak resident memory above the start, in KiB
};

namespace peak_memory_detail {
// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB, or -1.
inline int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size()));
  return -1;
}
}  // namespace peak_memory_detail

// Runs `body` (returning an int exit code) in a child process and reports
// its exit and the growth of the peak resident set while it ran.
template <class F>
MeasuredRun run_measuring_peak_memory(F&& body) {
  int fds[2];
  MeasuredRun run;
  if (::pipe(fds) != 0) return run;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::close(fds[0]);
    // Resets the peak to the current size where the kernel allows it.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const int64_t start = peak_memory_detail::status_kib("VmRSS");
    const int code = body();
    const int64_t result[2] = {code, peak_memory_detail::status_kib("VmHWM") - start};
    (void)!::write(fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t result[2] = {-1, -1};
  const bool got = ::read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exited = got && WIFEXITED(status);
  if (run.exited) {
    run.exit_code = static_cast<int>(result[0]);
    run.peak_growth_kib = result[1];
  }
  return run;
}

}  // namespace quenda::testing

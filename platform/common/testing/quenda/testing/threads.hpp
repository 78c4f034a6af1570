// This process's threads, by name, as /proc lists them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quenda::testing {

// The ids of this process's threads whose name is `name`.
inline std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) out.push_back(std::stoi(task.path().filename()));
  }
  return out;
}

}  // namespace quenda::testing

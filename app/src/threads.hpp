// Starting the shell's detached threads.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "quenda/common/panic.hpp"

namespace quenda::shell {

// Starts `body` on a new thread and lets it run detached. A thread that
// cannot be created is a broken invariant: panics with `what`, then the
// system's error.
template <class F>
void spawn_detached(const std::string& what, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    panic(what + ": " + e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
  }
}

}  // namespace quenda::shell

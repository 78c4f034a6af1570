// Starting threads, and the text of a system error such as a failed start.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "quenda/common/panic.hpp"

namespace quenda::rt {

// The system's message for `code` followed by its number, as every report of
// a system error reads: "Resource temporarily unavailable (os error 11)".
inline std::string os_error_text(const std::error_code& code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

// Starts `body` on a new thread. A thread that cannot be created is a broken
// invariant: panics with `what`, ": " and the system's error.
template <class F>
std::thread spawn_or_panic(const std::string& what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    panic(what + ": " + os_error_text(e.code()));
  }
}

// As spawn_or_panic, and lets the thread run detached.
template <class F>
void spawn_detached(const std::string& what, F&& body) {
  spawn_or_panic(what, std::forward<F>(body)).detach();
}

}  // namespace quenda::rt

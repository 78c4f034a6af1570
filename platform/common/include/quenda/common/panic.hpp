// Broken invariants.
//
// A broken invariant is fatal to the thread that meets it, not to the whole
// process: `panic` throws a `Panic`, which is deliberately not derived from
// std::exception so that ordinary error handling never swallows it. Thread
// entry points run their body through `run_thread_body`, which prints the
// message to stderr and ends the thread. On a thread without that wrapper
// (the main thread) the uncaught Panic terminates the process.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quenda {

class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

// Checks an invariant; on failure panics with `message`.
inline void ensure(bool condition, std::string_view message) {
  if (!condition) [[unlikely]]
    panic(std::string(message));
}

// Runs `body` on the current thread. A Panic thrown by it is reported on
// stderr as "thread '<name>' panicked: <message>" and the function returns
// false; otherwise it returns true.
template <class F>
bool run_thread_body(std::string_view thread_name, F&& body);

void report_panic(std::string_view thread_name, const Panic& p);

template <class F>
bool run_thread_body(std::string_view thread_name, F&& body) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const Panic& p) {
    report_panic(thread_name, p);
    return false;
  }
}

}  // namespace quenda

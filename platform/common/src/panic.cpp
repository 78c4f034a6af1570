/*
 * Raises a Panic and prints the report for a caught one.
 */
#include "quenda/common/panic.hpp"

#include <cstdio>
#include <string>

namespace quenda {

void panic(std::string message) { throw Panic(std::move(message)); }

void report_panic(std::string_view thread_name, const Panic& p) {
  std::string line = "thread '";
  line.append(thread_name);
  line += "' panicked: ";
  line += p.message();
  line += '\n';
  // One write for the whole line, so other threads' stdio output cannot split it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quenda

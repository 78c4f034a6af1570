/*
 * Scans the embedded table for an exact name; the text lookup goes through the byte lookup and so
 * shares its panic.
 */
#include "resources/resources.hpp"

#include <string>

#include "quenda/common/panic.hpp"

namespace quenda::app::resources {

std::span<const std::uint8_t> embedded_file(std::string_view name) {
  for (const auto& file : embedded_files()) {
    if (file.name == name) return file.bytes;
  }
  panic("no embedded file " + std::string(name));
}

std::string_view embedded_text(std::string_view name) {
  auto bytes = embedded_file(name);
  // Views the bytes in place, without copying or adding a terminating zero.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quenda::app::resources

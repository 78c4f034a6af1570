// Files compiled into the program: the translation catalogs and the tray
// images. The table is generated at build time by app/cmake/embed_files.cmake.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quenda::resources {

struct EmbeddedFile {
  std::string_view name;  // e.g. "i18n/en.json"
  std::span<const std::uint8_t> bytes;
};

// Every embedded file, in build order.
std::span<const EmbeddedFile> embedded_files();

// The bytes of the file named `name`. A name that is not embedded is a
// broken build: it panics.
std::span<const std::uint8_t> embedded_file(std::string_view name);

// The same bytes read as text.
std::string_view embedded_text(std::string_view name);

}  // namespace quenda::resources

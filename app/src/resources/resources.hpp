// Files compiled into the program: the translation catalogs and the tray
// images (quenda_embed_files in app/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "quenda/common/embedded_file.hpp"

namespace quenda::app::resources {

using quenda::EmbeddedFile;

// Every embedded file, in the order app/CMakeLists.txt lists them; generated.
std::span<const EmbeddedFile> embedded_files();

// The bytes of the file named `name`. A name that is not embedded is a
// broken build: it panics.
std::span<const std::uint8_t> embedded_file(std::string_view name);

// The same bytes read as text.
std::string_view embedded_text(std::string_view name);

}  // namespace quenda::app::resources

// A file compiled into the program (quenda_embed_files, cmake/QuendaEmbed.cmake):
// read-only bytes with static lifetime.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quenda {

struct EmbeddedFile {
  std::string_view name;  // the key it was embedded under, e.g. "i18n/en.json"
  std::span<const std::uint8_t> bytes;
};

}  // namespace quenda

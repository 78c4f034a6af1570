/*
 * Decodes one code point at a time and returns the byte offset of the first that fails to decode.
 */
#include "quenda/common/utf8.hpp"
#include "quenda/ini/ini.hpp"

namespace quenda::ini {

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto code_point = utf8::decode(text, i);
    if (!code_point) return i;
    i += code_point->length;
  }
  return std::nullopt;
}

}  // namespace quenda::ini

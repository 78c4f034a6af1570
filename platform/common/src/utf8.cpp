/*
 * Decodes by taking the length and the first bits from the lead byte, then six bits from each
 * continuation byte; find_invalid walks a text by the lengths that decode returns.
 */
#include "quenda/common/utf8.hpp"

namespace quenda::utf8 {

std::optional<CodePoint> decode(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t least;  // the smallest value its length may carry: no overlong forms
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // With `pos` inside `text` the subtraction cannot wrap, and the loop below never reads past the
  // end.
  if (length > text.size() - pos) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

std::optional<std::size_t> find_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto code_point = decode(text, i);
    if (!code_point) return i;
    i += code_point->length;
  }
  return std::nullopt;
}

}  // namespace quenda::utf8

// UTF-8 decoding, one code point at a time, and validation.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenda::utf8 {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its sequence, 1 to 4
};

// The code point whose sequence starts at byte `pos` of `text`, or nothing
// when the bytes there are not a valid sequence: a stray continuation byte, a
// cut-off sequence, an overlong form, a surrogate or a value above U+10FFFF.
// `pos` must be inside `text`.
std::optional<CodePoint> decode(std::string_view text, std::size_t pos);

// The byte offset of the first invalid sequence, or nothing when the whole
// text is valid UTF-8.
std::optional<std::size_t> find_invalid(std::string_view text);

}  // namespace quenda::utf8

// Which device names belong to virtual devices, and the Unicode lower-casing
// that test needs.
#include <algorithm>
#include <array>
#include <cstdint>

#include "virtual_mic/virtual_cable_names.hpp"

namespace quenda::engine {

namespace {

struct LowerEntry {
  char32_t from;
  std::array<char32_t, 3> to;  // 0-padded
};

// Full lower-case mappings, sorted by code point. Context-dependent mappings
// (the final form of capital sigma) use their ordinary form: those never turn
// a letter into, or out of, the ASCII keywords this file looks for.
constexpr LowerEntry kLower[] = {
#include "virtual_cable_lowercase_table.inc"
};

// Decodes one code point at `i`; false for a byte that does not start a
// valid, shortest-form UTF-8 sequence.
bool decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    length = 1;
    return true;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  length = n;
  return true;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    std::size_t length;
    if (!decode(utf8, i, cp, length)) {
      out.push_back(utf8[i]);
      ++i;
      continue;
    }
    i += length;
    if (cp >= U'A' && cp <= U'Z') {
      out.push_back(static_cast<char>(cp - U'A' + U'a'));
      continue;
    }
    const auto* end = std::end(kLower);
    const auto* hit = std::lower_bound(std::begin(kLower), end, cp,
                                       [](const LowerEntry& e, char32_t c) { return e.from < c; });
    if (hit == end || hit->from != cp) {
      encode(cp, out);
      continue;
    }
    for (char32_t c : hit->to) {
      if (c == 0) break;
      encode(c, out);
    }
  }
  return out;
}

bool is_virtual_device_name(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (std::string_view keyword : {"blackhole", "cable", "quenda"})
    if (lower.find(keyword) != std::string::npos) return true;
  return false;
}

}  // namespace quenda::engine

// Which device names belong to virtual devices, and the Unicode lower-casing
// that test needs.
#include <algorithm>
#include <array>
#include <cstdint>

#include "quenda/common/utf8.hpp"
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

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decode(text, i);
    if (!decoded) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const char32_t cp = decoded->value;
    i += decoded->length;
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

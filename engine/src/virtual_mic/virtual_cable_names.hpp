// Which device names belong to virtual devices: those are never offered or
// used as a microphone.
#pragma once

#include <string>
#include <string_view>

namespace quenda::engine {

// True when the Unicode lower-case form of the whole name contains
// "blackhole", "cable" or "quenda".
bool is_virtual_device_name(std::string_view name);

// The full Unicode lower-case mapping of UTF-8 text (multi-code-point
// results included, e.g. U+0130 becomes "i" plus a combining dot). Bytes
// that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view utf8);

}  // namespace quenda::engine

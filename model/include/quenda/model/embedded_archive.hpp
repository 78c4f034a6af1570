// The model archive (gzip-compressed tar) built into the executable:
// read-only bytes with static lifetime.
#pragma once

#include <cstdint>
#include <span>

namespace quenda::model {

std::span<const std::uint8_t> embedded_archive();

}  // namespace quenda::model

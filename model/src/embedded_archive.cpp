#include "quenda/model/embedded_archive.hpp"

// Defined by the generated embedded_archive.S around the archive's bytes.
extern "C" const std::uint8_t quenda_model_archive_begin[];
extern "C" const std::uint8_t quenda_model_archive_end[];

namespace quenda::model {

std::span<const std::uint8_t> embedded_archive() {
  return {quenda_model_archive_begin,
          static_cast<std::size_t>(quenda_model_archive_end - quenda_model_archive_begin)};
}

}  // namespace quenda::model

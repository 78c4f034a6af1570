// Feeds arbitrary bytes to the model archive reader. Errors are expected
// results; so are stops on broken invariants (a member path that is not
// UTF-8, a version.txt that is not UTF-8), which end only the loading
// thread. Anything else, a crash or a sanitizer report, is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quenda/common/panic.hpp"
#include "quenda/denoiser/model_bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto bundle = quenda::denoiser::ModelBundle::from_archive_bytes(std::span(data, size));
    if (bundle.ok()) {
      // Touch what was read so that a bad size would be noticed.
      volatile std::size_t total = bundle->enc.size() + bundle->erb_dec.size() + bundle->df_dec.size() +
                                   bundle->config.sections().size();
      (void)total;
    }
  } catch (const quenda::Panic&) {
  }
  return 0;
}

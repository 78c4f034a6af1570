// Feeds arbitrary bytes to the audio file reader (libsndfile behind our
// memory source, channel-0 extraction and length checks), reading the
// samples in blocks of several sizes. Error values are the expected outcome
// for garbage; a crash, a sanitizer report, memory beyond libFuzzer's limits
// (a header may claim four gigabytes of data) or a sample count that differs
// from the frame count the reader announced is a finding. The library itself
// is not built with the fuzzer's instrumentation, so coverage guides the
// search through our code only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wav_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::size_t block : {1u, 333u, 48000u}) {
    auto reader = quenda::wav::AudioFileReader::from_bytes(bytes);
    if (!reader.ok()) return 0;
    std::vector<float> buffer(block);
    std::uint64_t total = 0;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n.ok()) break;
      if (*n == 0) {
        if (total != reader->frames()) __builtin_trap();
        break;
      }
      total += *n;
      if (block == 1 && total > 4096) break;  // one-sample reads are slow; the start is what differs
    }
  }
  auto whole = quenda::wav::parse(bytes);
  (void)whole;
  return 0;
}

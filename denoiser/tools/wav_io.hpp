// Minimal WAV reading and writing for the offline tools.
//
// Reading accepts RIFF/WAVE files with chunks in any order, PCM integer
// samples of 16, 24 or 32 bits and IEEE float samples of 32 bits, in plain or
// WAVE_FORMAT_EXTENSIBLE form, with any channel count; it keeps channel 0.
// Writing produces 32-bit float mono files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenda/common/error.hpp"

namespace quenda::wav {

struct MonoAudio {
  uint32_t sample_rate_hz = 0;
  uint16_t channels = 0;         // channel count of the file that was read
  uint16_t bits_per_sample = 0;  // of the file that was read
  std::vector<float> samples;    // channel 0, as floats in [-1, 1)
};

// Parses a whole WAV file held in memory.
Result<MonoAudio> parse(std::span<const uint8_t> bytes);
// Reads and parses the file at `path`.
Result<MonoAudio> read_file(const std::string& path);

// Encodes mono 32-bit float samples as a WAV file.
std::vector<uint8_t> encode_float_mono(std::span<const float> samples, uint32_t sample_rate_hz);
// Writes the samples to `path` atomically: the data goes to a temporary file
// beside it that is renamed into place only when complete, so a failure
// leaves no partial file behind.
Result<void> write_float_mono(const std::string& path, std::span<const float> samples,
                              uint32_t sample_rate_hz);

}  // namespace quenda::wav

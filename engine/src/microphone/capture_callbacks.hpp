// The capture stream's data callbacks: microphone buffers in, channel 0 of
// every frame as float into the CaptureSink.
//
// They run on the capture stream's device thread, never lock and never
// allocate: their scratch block is made by `create`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/capture_sink.hpp"

namespace quenda::engine {

// Frames converted per chunk of a device buffer (scratch size of a callback).
inline constexpr std::size_t kCallbackChunkFrames = 8192;

// State of the capture stream's data callback.
struct CaptureCallback {
  // `channels` is the stream's channel count; 0 is taken as 1.
  static CaptureCallback create(CaptureSink sink, std::size_t channels);

  CaptureSink sink;
  std::vector<float> scratch;  // kCallbackChunkFrames floats
  std::size_t channels;
};

// Data callbacks for the three sample formats. `data` is the device buffer:
// frames of `channels` interleaved samples (a trailing partial frame is
// ignored). Converted to float: f32 unchanged, i16 as x / 32768, i32 as
// x / 2147483648.
void capture_f32(CaptureCallback& state, std::span<const float> data) noexcept;
void capture_i16(CaptureCallback& state, std::span<const std::int16_t> data) noexcept;
void capture_i32(CaptureCallback& state, std::span<const std::int32_t> data) noexcept;

}  // namespace quenda::engine

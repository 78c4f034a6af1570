/*
 * Reduces interleaved device buffers to mono float chunks for the sink. The three format callbacks
 * differ only in the conversion they hand to one shared template, which fills the state's scratch
 * block and pushes it before the next chunk overwrites it. Build the state with `create`: the loop
 * relies on its scratch size and nonzero channel count.
 */
#include <algorithm>

#include "microphone/capture_callbacks.hpp"

namespace quenda::engine {

CaptureCallback CaptureCallback::create(CaptureSink sink, std::size_t channels) {
  return CaptureCallback{std::move(sink), std::vector<float>(kCallbackChunkFrames, 0.0f),
                         std::max<std::size_t>(channels, 1)};
}

namespace {

// Walks the interleaved buffer in chunks of at most kCallbackChunkFrames
// frames, keeps channel 0 of each frame and hands each chunk to the sink.
template <class T, class Convert>
void capture_channel0(CaptureCallback& state, std::span<const T> data, Convert convert) {
  const std::size_t channels = state.channels;
  // A whole number of frames, so every chunk starts on channel 0. With 2 channels a 20000-sample
  // buffer splits into 16384 and 3616 samples, pushed as 8192 and 1808 frames.
  const std::size_t chunk_samples = kCallbackChunkFrames * channels;
  float* scratch = state.scratch.data();
  for (std::size_t offset = 0; offset < data.size(); offset += chunk_samples) {
    const std::size_t len = std::min(chunk_samples, data.size() - offset);
    const std::size_t frames = len / channels;
    const T* chunk = data.data() + offset;
    for (std::size_t j = 0; j < frames; ++j) scratch[j] = convert(chunk[j * channels]);
    state.sink.push(std::span<const float>(scratch, frames), 1);
  }
}

}  // namespace

void capture_f32(CaptureCallback& state, std::span<const float> data) noexcept {
  capture_channel0(state, data, [](float x) { return x; });
}

void capture_i16(CaptureCallback& state, std::span<const std::int16_t> data) noexcept {
  capture_channel0(state, data, [](std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; });
}

void capture_i32(CaptureCallback& state, std::span<const std::int32_t> data) noexcept {
  // The cast rounds to float precision, so the largest input becomes 2^31 and maps to exactly 1.0.
  capture_channel0(state, data, [](std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; });
}

}  // namespace quenda::engine

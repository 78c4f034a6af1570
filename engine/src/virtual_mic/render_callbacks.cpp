#include <algorithm>
#include <cmath>
#include <limits>

#include "virtual_mic/render_callbacks.hpp"

namespace quenda::engine {

RenderCallback RenderCallback::create(RenderSource source, std::size_t channels) {
  return RenderCallback{std::move(source), std::vector<float>(kCallbackChunkFrames, 0.0f),
                        std::max<std::size_t>(channels, 1)};
}

std::int16_t render_sample_i16(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::int32_t render_sample_i32(float x) noexcept {
  const float v = x * 2147483648.0f;
  if (std::isnan(v)) return 0;
  // 2147483520 is the largest float below 2^31; anything above saturates.
  if (v > 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

namespace {

// Pulls one chunk of frames at a time into the scratch block and spreads
// each sample over all channels of its frame.
template <class T, class Convert>
void render_all_channels(RenderCallback& state, std::span<T> data, Convert convert) {
  const std::size_t channels = state.channels;
  const std::size_t chunk_samples = kCallbackChunkFrames * channels;
  for (std::size_t offset = 0; offset < data.size(); offset += chunk_samples) {
    const std::size_t len = std::min(chunk_samples, data.size() - offset);
    const std::size_t frames = len / channels;
    std::span<float> pulled(state.scratch.data(), frames);
    state.source.pull(pulled);
    T* chunk = data.data() + offset;
    for (std::size_t j = 0; j < frames; ++j) {
      const T v = convert(pulled[j]);
      for (std::size_t c = 0; c < channels; ++c) chunk[j * channels + c] = v;
    }
    // A trailing partial frame gets silence rather than stale buffer contents.
    std::fill(chunk + frames * channels, chunk + len, T{});
  }
}

}  // namespace

void render_f32(RenderCallback& state, std::span<float> data) noexcept {
  render_all_channels(state, data, [](float x) { return x; });
}

void render_i16(RenderCallback& state, std::span<std::int16_t> data) noexcept {
  render_all_channels(state, data, render_sample_i16);
}

void render_i32(RenderCallback& state, std::span<std::int32_t> data) noexcept {
  render_all_channels(state, data, render_sample_i32);
}

}  // namespace quenda::engine

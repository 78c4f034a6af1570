// The render stream's data callbacks: the RenderSource's samples out to the
// virtual cable, in the cable's sample format and on all its channels, and
// the error callback of both streams.
//
// The data callbacks run on the render stream's device thread, never lock and
// never allocate: their scratch block is made by `create`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "microphone/capture_callbacks.hpp"  // kCallbackChunkFrames
#include "pipeline/render_source.hpp"

namespace quenda::engine {

// State of the render stream's data callback.
struct RenderCallback {
  // `channels` is the stream's channel count; 0 is taken as 1.
  static RenderCallback create(RenderSource source, std::size_t channels);

  RenderSource source;
  std::vector<float> scratch;  // kCallbackChunkFrames floats
  std::size_t channels;
};

// Data callbacks for the three sample formats: fill `data` (frames of
// `channels` interleaved samples) completely, each pulled sample copied to
// every channel of its frame. Conversions from float x: f32 unchanged; i16
// x * 32768 clamped to [-32768, 32767] and truncated, NaN giving 0; i32
// x * 2^31 (in float) saturated to the int32 range and truncated, NaN giving 0.
void render_f32(RenderCallback& state, std::span<float> data) noexcept;
void render_i16(RenderCallback& state, std::span<std::int16_t> data) noexcept;
void render_i32(RenderCallback& state, std::span<std::int32_t> data) noexcept;

// Sample conversions of the render callbacks, exposed for tests.
std::int16_t render_sample_i16(float x) noexcept;
std::int32_t render_sample_i32(float x) noexcept;

// Error callback of both streams: flags the path as failed so the engine
// thread's device watch restarts it. The error itself carries nothing the
// engine acts on.
inline void on_stream_error(std::atomic<bool>& failed) noexcept {
  failed.store(true, std::memory_order_relaxed);
}

}  // namespace quenda::engine

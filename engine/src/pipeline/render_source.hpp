// Playback side of the audio path: the output ring to the virtual cable, with
// priming, catch-up and drift control.
//
// `RenderSource::pull` runs on the render stream's device thread. It plays
// silence until enough denoised audio is buffered (priming), discards a large
// surplus at once (catch-up), and otherwise nudges its resampling step by at
// most +-0.1 % so that the lowest fill seen over each 4800 consumed samples
// settles near a set point: the model clock (microphone) and the cable clock
// never agree exactly, and without this the ring would slowly run dry or
// overflow. All of it runs in 64-bit floating point. Nothing here locks or
// allocates after `create`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "quenda/engine/audio_stats.hpp"
#include "pipeline/capture_sink.hpp"
#include "pipeline/resampler.hpp"
#include "quenda/engine/sample_ring.hpp"

namespace quenda::engine {

class RenderSource {
 public:
  // Consumed samples after which the correction is recomputed (100 ms at
  // 48 kHz).
  static constexpr double kCorrectionWindow = 4800.0;
  // Correction per sample of distance from the set point, and its bound.
  static constexpr double kCorrectionGain = 1e-5;
  static constexpr double kMaxCorrection = 0.001;
  // Surplus above the high mark tolerated before catch-up drops it (50 ms).
  static constexpr double kCatchUpSlack = 2400.0;
  // Margin of the set point above one request's worth of input: the
  // playback resampler's 12-sample delay line plus scheduling slack.
  static constexpr double kFillMargin = 144.0;

  // Always builds a resampler, with cutoff min(cable / model, 1); the step is
  // model / cable. `hop_size` is the denoiser's hop, the granularity in which
  // the ring fills.
  static RenderSource create(double model_rate_hz, double cable_rate_hz, std::size_t hop_size,
                             SampleConsumer output, std::shared_ptr<AudioStats> stats);

  // Fills `out` (one sample per frame) from the output ring.
  void pull(std::span<float> out) noexcept;

  bool priming() const noexcept { return priming_; }
  bool targets_set() const noexcept { return targets_set_; }
  double high_mark() const noexcept { return high_mark_; }
  double setpoint() const noexcept { return setpoint_; }
  double correction() const noexcept { return correction_; }
  double step() const noexcept { return step_; }
  const Resampler& resampler() const noexcept { return resampler_; }

 private:
  RenderSource(Resampler resampler, SampleConsumer output, std::shared_ptr<AudioStats> stats,
               double step, double latency_base);

  double high_mark_ = 0.0;
  double setpoint_ = 0.0;
  bool targets_set_ = false;
  Resampler resampler_;
  SampleConsumer output_;
  std::shared_ptr<AudioStats> stats_;
  double step_;
  double latency_base_;
  double correction_ = 0.0;
  double min_fill_ = std::numeric_limits<double>::max();
  double consumed_ = 0.0;
  bool priming_ = true;
};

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

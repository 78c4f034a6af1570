// Capture side of the audio path: microphone buffers in, model-rate mono
// samples into the input ring.
//
// The capture callbacks run on the capture stream's device thread. They keep
// channel 0 of every frame, convert it to float, resample it to the model rate
// when the microphone runs at another rate, push it into the input ring, raise
// the path's input peak and wake the denoiser thread. They never lock and
// never allocate: every buffer they use is made by `create`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenda/engine/audio_stats.hpp"
#include "pipeline/resampler.hpp"
#include "quenda/engine/sample_ring.hpp"
#include "quenda/rt/parker.hpp"

namespace quenda::engine {

// Frames converted per chunk of a device buffer (scratch size of a callback).
inline constexpr std::size_t kCallbackChunkFrames = 8192;

class CaptureSink {
 public:
  // A resampler is built only when the rates differ (|mic / model - 1| >
  // 1e-9; a rate quotient that is not a number counts as equal), with cutoff
  // min(model / mic, 1). The step is mic / model in either case.
  static CaptureSink create(double mic_rate_hz, double model_rate_hz, SampleProducer input,
                            std::shared_ptr<rt::Parker> denoiser_waker,
                            std::shared_ptr<AudioStats> stats);

  // Takes every stride-th sample of `samples` (stride 0 acts as 1), pushes it,
  // or its resampled outputs, into the input ring, counting each sample that
  // does not fit as an overrun; raises the stats' peak to the largest raw
  // magnitude (capped at 1, an infinite one counting as 1, NaN ignored); and
  // always wakes the denoiser thread, also for an empty call.
  void push(std::span<const float> samples, std::size_t stride = 1) noexcept;

  bool resampling() const noexcept { return resampler_.has_value(); }
  double step() const noexcept { return step_; }
  const std::optional<Resampler>& resampler() const noexcept { return resampler_; }

 private:
  CaptureSink(std::optional<Resampler> resampler, SampleProducer input,
              std::shared_ptr<rt::Parker> waker, std::shared_ptr<AudioStats> stats, double step);

  void push_one(float x) noexcept {
    if (!input_.push(x)) stats_->overruns.fetch_add(1, std::memory_order_relaxed);
  }

  std::optional<Resampler> resampler_;
  SampleProducer input_;
  std::shared_ptr<rt::Parker> waker_;
  std::shared_ptr<AudioStats> stats_;
  double step_;
};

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

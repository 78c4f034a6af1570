// Capture side of the audio path: model-rate mono samples into the input ring.
//
// `CaptureSink::push` runs on the capture stream's device thread (from the
// capture callbacks, microphone/capture_callbacks.hpp). It resamples to the
// model rate when the microphone runs at another rate, pushes into the input
// ring, raises the path's input peak and wakes the denoiser thread. It never
// locks and never allocates: every buffer it uses is made by `create`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "pipeline/resampler.hpp"
#include "pipeline/sample_ring.hpp"
#include "quenda/engine/audio_stats.hpp"
#include "quenda/rt/parker.hpp"

namespace quenda::engine {

class CaptureSink {
 public:
  // A resampler is built only when the rates differ (|mic / model - 1| >
  // 1e-9; a rate quotient that is not a number counts as equal), with cutoff
  // min(model / mic, 1). The step is mic / model in either case.
  static CaptureSink create(double mic_rate_hz, double model_rate_hz, SampleProducer input,
                            std::shared_ptr<rt::Parker> denoiser_waker, std::shared_ptr<AudioStats> stats);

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
  CaptureSink(std::optional<Resampler> resampler, SampleProducer input, std::shared_ptr<rt::Parker> waker,
              std::shared_ptr<AudioStats> stats, double step);

  void push_one(float x) noexcept {
    if (!input_.push(x)) stats_->overruns.fetch_add(1, std::memory_order_relaxed);
  }

  std::optional<Resampler> resampler_;
  SampleProducer input_;
  std::shared_ptr<rt::Parker> waker_;
  std::shared_ptr<AudioStats> stats_;
  double step_;
};

}  // namespace quenda::engine

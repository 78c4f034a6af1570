// Playback side of the audio path: the output ring to the virtual cable, with
// priming, catch-up and drift control.
//
// `RenderSource::pull` runs on the render stream's device thread (from the
// render callbacks, virtual_mic/render_callbacks.hpp). It plays
// silence until enough denoised audio is buffered (priming), discards a large
// surplus at once (catch-up), and otherwise nudges its resampling step by at
// most +-0.1 % so that the lowest fill seen over each 4800 consumed samples
// settles near a set point: the model clock (microphone) and the cable clock
// never agree exactly, and without this the ring would slowly run dry or
// overflow. All of it runs in 64-bit floating point. Nothing here locks or
// allocates after `create`.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <span>

#include "pipeline/resampler.hpp"
#include "pipeline/sample_ring.hpp"
#include "quenda/engine/audio_stats.hpp"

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
  RenderSource(Resampler resampler, SampleConsumer output, std::shared_ptr<AudioStats> stats, double step,
               double latency_base);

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

}  // namespace quenda::engine

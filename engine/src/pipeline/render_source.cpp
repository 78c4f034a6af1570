/*
 * Feeds the render device from the output ring while holding the ring's fill near a target. Each
 * `pull` measures the fill, then either stays silent while priming, or drops a surplus, updates
 * the drift correction and resamples into the buffer. An empty ring sends it back to priming, so
 * playback resumes only after a fresh reserve has built up.
 */
#include <algorithm>
#include <cmath>

#include "pipeline/render_source.hpp"

namespace quenda::engine {

RenderSource::RenderSource(Resampler resampler, SampleConsumer output, std::shared_ptr<AudioStats> stats,
                           double step, double latency_base)
    : resampler_(std::move(resampler)),
      output_(std::move(output)),
      stats_(std::move(stats)),
      step_(step),
      latency_base_(latency_base) {}

RenderSource RenderSource::create(double model_rate_hz, double cable_rate_hz, std::size_t hop_size,
                                  SampleConsumer output, std::shared_ptr<AudioStats> stats) {
  return RenderSource(Resampler::create(std::fmin(cable_rate_hz / model_rate_hz, 1.0)), std::move(output),
                      std::move(stats), model_rate_hz / cable_rate_hz, static_cast<double>(hop_size));
}

void RenderSource::pull(std::span<float> out) noexcept {
  const double n = static_cast<double>(out.size());
  const double fill = static_cast<double>(output_.available());
  stats_->store_render_fill(fill);

  if (!targets_set_) {
    // Fixed by the first request: the device's request size does not change
    // while a stream runs.
    const double d = step_ * n;
    // With equal rates, 480-frame requests and a hop of 480, d is 480, the high mark 1584 and the
    // set point 624.
    high_mark_ = latency_base_ + d + d + kFillMargin;
    setpoint_ = d + kFillMargin;
    targets_set_ = true;
  }

  if (priming_) {
    if (fill < high_mark_) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    priming_ = false;
    // Restart the window, so that fills from before the pause do not steer the correction.
    min_fill_ = std::numeric_limits<double>::max();
    consumed_ = 0.0;
  }

  if (fill > high_mark_ + kCatchUpSlack) {
    // With a high mark of 1584, a fill of 5000 exceeds the 3984 limit; 3416 samples go and 1584
    // stay. The whole drop counts as one overrun.
    output_.skip(static_cast<std::size_t>(fill - high_mark_));
    stats_->overruns.fetch_add(1, std::memory_order_relaxed);
    min_fill_ = std::numeric_limits<double>::max();
    consumed_ = 0.0;
  }

  const double step = (1.0 + correction_) * step_;
  const double need = n * step;
  // The fill expected once this request has been served, which is the low point between two
  // refills.
  min_fill_ = std::min(min_fill_, fill - need);
  consumed_ = need + consumed_;
  if (consumed_ >= kCorrectionWindow) {
    // Steer by the lowest projected fill of the window: above the set point
    // consume a little faster, below it a little slower. Applies from the
    // next request on.
    correction_ = std::clamp((min_fill_ - setpoint_) * kCorrectionGain, -kMaxCorrection, kMaxCorrection);
    // A lowest fill 50 samples above the set point gives +0.0005; from 100 samples away the clamp
    // holds.
    min_fill_ = std::numeric_limits<double>::max();
    consumed_ = 0.0;
  }

  for (std::size_t i = 0; i < out.size(); ++i) {
    while (resampler_.phase() >= 1.0) {
      float x;
      if (!output_.pop(x)) {
        stats_->underruns.fetch_add(1, std::memory_order_relaxed);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0f);
        // The phase is still at least 1 here, so the first output after priming starts with a
        // feed.
        priming_ = true;
        return;
      }
      resampler_.feed(x);
    }
    out[i] = resampler_.interpolate(step);
  }
}

}  // namespace quenda::engine

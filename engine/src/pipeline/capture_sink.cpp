/*
 * Carries microphone samples into the denoiser's input ring at the model's rate. `create` settles
 * once whether a resampler sits in the path, and `push` then sends each sample through it or
 * straight to the ring. The peak is taken from the raw input, so resampling does not affect it.
 * The wake-up comes last, when the samples are already in the ring.
 */
#include <cmath>

#include "pipeline/capture_sink.hpp"

namespace quenda::engine {

CaptureSink::CaptureSink(std::optional<Resampler> resampler, SampleProducer input,
                         std::shared_ptr<rt::Parker> waker, std::shared_ptr<AudioStats> stats, double step)
    : resampler_(std::move(resampler)),
      input_(std::move(input)),
      waker_(std::move(waker)),
      stats_(std::move(stats)),
      step_(step) {}

CaptureSink CaptureSink::create(double mic_rate_hz, double model_rate_hz, SampleProducer input,
                                std::shared_ptr<rt::Parker> denoiser_waker,
                                std::shared_ptr<AudioStats> stats) {
  const double step = mic_rate_hz / model_rate_hz;
  std::optional<Resampler> resampler;
  // Written so that a NaN quotient fails the test and means "no resampler".
  if (std::fabs(step - 1.0) > 1e-9)
    resampler = Resampler::create(std::fmin(model_rate_hz / mic_rate_hz, 1.0));
  return CaptureSink(std::move(resampler), std::move(input), std::move(denoiser_waker), std::move(stats),
                     step);
}

void CaptureSink::push(std::span<const float> samples, std::size_t stride) noexcept {
  if (stride == 0) stride = 1;
  float peak = 0.0f;
  for (std::size_t i = 0; i < samples.size(); i += stride) {
    const float x = samples[i];
    if (resampler_) {
      Resampler& r = *resampler_;
      // One feed may yield no output or several. At step 2 the first feed takes the phase from 1
      // to 0 and one output raises it to 2; the next feed leaves 1 and yields nothing. At step 0.5
      // each feed yields two.
      r.feed(x);
      while (r.phase() < 1.0) push_one(r.interpolate(step_));
    } else {
      push_one(x);
    }
    const float magnitude = std::fabs(x);
    // A NaN magnitude fails the comparison and leaves the peak as it was.
    if (std::isnan(peak) || magnitude > peak) peak = magnitude;
  }
  const float v = (std::isinf(peak) || std::isnan(peak)) ? 1.0f : std::fmin(peak, 1.0f);
  stats_->raise_peak(v);
  // One wake-up per call: the denoiser thread checks for a full hop itself.
  waker_->unpark();
}

}  // namespace quenda::engine

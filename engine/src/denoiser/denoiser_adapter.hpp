// The engine's denoiser: the denoiser core's FrameDenoiser behind the
// HopProcessor interface that the denoiser thread runs.
//
// Built on the denoiser thread (loading the model takes long enough that it
// must never happen on the engine thread or a device thread) and used only
// there. Every path builds a new one, so each start begins with a freshly
// loaded model and fresh denoiser state.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "denoiser/denoise_loop.hpp"
#include "denoiser/denoiser_worker.hpp"  // AdapterFactory, default_adapter_factory
#include "quenda/common/error.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"

namespace quenda::engine {

// The settings the engine runs the denoiser with: one channel, no
// post-filter, no attenuation limit (100 dB), local-SNR bounds -15, 35 and
// 35 dB, channel gains combined by their maximum.
denoiser::DenoiseSettings engine_denoise_settings();

// Hops of silence run through a fresh denoiser before it reports ready, so
// the networks' first, slow steps (first-touch of their buffers) happen before
// the audio path plays rather than as a glitch at its start.
inline constexpr int kWarmUpHops = 8;

class DenoiserAdapter final : public HopProcessor {
 public:
  // Loads the built-in model archive, builds the denoiser with the engine's
  // settings and warms it up. An error carries the display text of the
  // denoiser's construction error. An archive that cannot be read (or a
  // configuration that breaks the denoiser's invariants) stops the calling
  // thread instead (quenda::Panic).
  // Returned behind the interface the denoiser thread uses.
  static Result<std::unique_ptr<HopProcessor>> create();

  // Wraps an already built denoiser and warms it up.
  static std::unique_ptr<HopProcessor> from_frame_denoiser(denoiser::FrameDenoiser frame_denoiser);

  double sample_rate() const override { return sample_rate_; }
  std::size_t hop_size() const override { return hop_size_; }

  // Denoises the first hop_size() samples of `input` into the first
  // hop_size() samples of `output`. A block shorter than a hop is a broken
  // invariant ("block matches the hop size"). The denoiser's per-hop errors
  // are dropped: `output` then keeps what it held, and the stream goes on.
  void process(std::span<const float> input, std::span<float> output) override;

 private:
  explicit DenoiserAdapter(denoiser::FrameDenoiser frame_denoiser);

  denoiser::FrameDenoiser frame_denoiser_;
  std::size_t hop_size_;
  double sample_rate_;
};

}  // namespace quenda::engine

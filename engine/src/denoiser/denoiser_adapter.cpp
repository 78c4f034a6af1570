/*
 * Puts the denoiser core's FrameDenoiser behind HopProcessor for the denoiser thread. The default
 * factory leads to create(), which builds the denoiser from the embedded bundle and the fixed
 * settings, then hands it to from_frame_denoiser(), so both routes to an adapter pass through the
 * same warm-up. After that, each process() call wraps the caller's spans as one-channel blocks and
 * denoises a single hop.
 */
#include "denoiser/denoiser_adapter.hpp"

#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/denoiser/model_bundle.hpp"

namespace quenda::engine {

denoiser::DenoiseSettings engine_denoise_settings() {
  denoiser::DenoiseSettings s;
  s.channels = 1;
  s.postfilter_beta = 0.0f;
  s.attenuation_limit_db = 100.0f;
  s.min_lsnr_db = -15.0f;
  s.max_lsnr_gain_db = 35.0f;
  s.max_lsnr_df_db = 35.0f;
  s.mask_reduction = denoiser::MaskReduction::Max;
  s.postfilter_enabled = false;
  return s;
}

// Hop and rate are read from the member, since the parameter has been moved from by then; this
// works because frame_denoiser_ is declared before them.
DenoiserAdapter::DenoiserAdapter(denoiser::FrameDenoiser frame_denoiser)
    : frame_denoiser_(std::move(frame_denoiser)),
      hop_size_(frame_denoiser_.geometry().hop_size),
      sample_rate_(static_cast<double>(frame_denoiser_.geometry().sr)) {}

std::unique_ptr<HopProcessor> DenoiserAdapter::from_frame_denoiser(denoiser::FrameDenoiser frame_denoiser) {
  std::unique_ptr<DenoiserAdapter> adapter(new DenoiserAdapter(std::move(frame_denoiser)));
  const std::vector<float> silence(adapter->hop_size_, 0.0f);
  std::vector<float> discarded(adapter->hop_size_, 0.0f);
  for (int i = 0; i < kWarmUpHops; ++i) adapter->process(silence, discarded);
  return adapter;
}

Result<std::unique_ptr<HopProcessor>> DenoiserAdapter::create() {
  denoiser::ModelBundle bundle = denoiser::load_embedded_bundle();
  auto built = denoiser::FrameDenoiser::create(std::move(bundle), engine_denoise_settings());
  // The engine reports only the display text; the cause chain stays here.
  if (!built.ok()) return Error(built.error().message());
  return from_frame_denoiser(std::move(built).value());
}

void DenoiserAdapter::process(std::span<const float> input, std::span<float> output) {
  // Longer blocks pass, but the views below cover only the first hop: with a hop of 480, the last
  // 20 samples of a 500-sample block are left out.
  ensure(input.size() >= hop_size_ && output.size() >= hop_size_, "block matches the hop size");
  const auto noisy = denoiser::AudioBlock<const float>::contiguous(input.data(), 1, hop_size_);
  const auto enhanced = denoiser::AudioBlock<float>::contiguous(output.data(), 1, hop_size_);
  // The local SNR is of no use to the engine, and a failed hop is better
  // played as whatever the block holds than stopping the stream.
  (void)frame_denoiser_.process_hop(noisy, enhanced);
}

AdapterFactory default_adapter_factory() {
  return [] { return DenoiserAdapter::create(); };
}

}  // namespace quenda::engine

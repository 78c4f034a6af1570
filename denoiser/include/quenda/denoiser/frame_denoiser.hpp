// The denoiser runner for one audio stream.
//
// A FrameDenoiser owns the three streaming networks, one spectral state per
// channel, the feature buffers and the two spectrum histories. It is built
// from a model archive (ModelBundle) and the caller's DenoiseSettings and is
// then fed one hop of audio per channel at a time through `process_hop`,
// which writes one hop of denoised audio and returns the frame's local SNR.
//
// The output lags the input by conv_lookahead * hop_size + fft_size - hop_size
// samples (1,440 with the built-in model): the gains computed for a frame are
// applied to the spectrum recorded conv_lookahead hops earlier, and
// overlap-add synthesis adds one more window overlap.
//
// Threading: a runner is used by one thread at a time (the engine's denoiser
// thread) and takes no locks. Everything the per-hop path needs is allocated
// by `create`; `process_hop` allocates nothing.
//
// Errors: construction and per-hop failures of the networks are error values;
// broken invariants of the model archive (a missing section or key, a size
// invariant) stop the calling thread (quenda::panic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenda/common/error.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/denoiser/model_geometry.hpp"
#include "quenda/denoiser/spectral.hpp"
#include "quenda/denoiser/streaming_networks.hpp"

namespace quenda::denoiser {

// What the caller asks of the denoiser. The defaults are the audio engine's
// settings: one channel, no post-filter, no attenuation limit, local-SNR
// bounds -15, 35 and 35 dB, channel gains combined by their maximum.
struct DenoiseSettings {
  uint64_t channels = 1;
  float postfilter_beta = 0.0f;
  // Largest attenuation in dB; the sign is ignored; 100 or more means none.
  float attenuation_limit_db = 100.0f;
  float min_lsnr_db = -15.0f;
  float max_lsnr_gain_db = 35.0f;
  float max_lsnr_df_db = 35.0f;
  MaskReduction mask_reduction = MaskReduction::Max;
  bool postfilter_enabled = false;
};

// A 2-D block of samples, [rows, cols]; element (r, c) is at
// data[r * row_stride + c * col_stride]. Rows must be contiguous
// (col_stride 1) where the denoiser reads or writes them.
template <class T>
struct AudioBlock {
  T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  // A row-major contiguous block.
  static AudioBlock contiguous(T* data, std::size_t rows, std::size_t cols) {
    return AudioBlock{data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  // Row r as a span; panics when the row is not contiguous.
  std::span<T> row(std::size_t r) const;
};

// A first-in first-out queue of spectra of one fixed size, oldest at the
// front, in storage allocated once: pushing copies into a recycled slot.
class SpectrumQueue {
 public:
  SpectrumQueue() = default;
  SpectrumQueue(std::size_t capacity, std::size_t spectrum_len);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  std::size_t spectrum_len() const { return spectrum_len_; }
  // Element i counted from the front (0 = oldest); panics out of range.
  std::span<Complex> at(std::size_t i);
  std::span<const Complex> at(std::size_t i) const;
  // Removes the front element, when there is one.
  void pop_front();
  // Appends a copy of `spectrum`; panics when full or on a size mismatch.
  void push_back(std::span<const Complex> spectrum);
  // Appends a zero spectrum.
  void push_back_zeros();
  void clear() { head_ = size_ = 0; }

 private:
  std::size_t slot(std::size_t i) const { return (head_ + i) % capacity_; }
  std::vector<Complex> storage_;
  std::size_t capacity_ = 0;
  std::size_t spectrum_len_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The result of one network step.
struct FrameInference {
  // Band gains [gain_rows, nb_erb]: gain_rows = channels, or 1 after a mask
  // reduction. Absent when the ERB stage did not apply (local SNR above
  // max_lsnr_gain_db).
  std::optional<std::span<const float>> gains;
  std::size_t gain_rows = 0;
  // The frame's local SNR in dB as the encoder gives it.
  float lsnr = 0.0f;
  // Deep-filter coefficients [channels, nb_df, df_order, 2]; absent when the
  // deep-filter stage did not apply. The spans point into the networks'
  // output buffers and stay valid until the next step.
  std::optional<std::span<const float>> coefs;
};

// Which stages apply to a frame of local SNR `lsnr`. A NaN passes every test;
// values equal to a threshold pass.
struct Stages {
  bool erb_gains = false;    // stage 1
  bool deep_filter = false;  // stage 2
};
Stages stages_for(float lsnr, float min_lsnr_db, float max_lsnr_gain_db, float max_lsnr_df_db);

// Replaces bins 0 .. nb_df-1 of every channel of `spectrum` ([channels,
// bin_count] complex) by the sum over taps t of tap_history[t] * coefs[c][f][t]
// (oldest stored spectrum with tap 0), over at most df_order taps. Errors when
// `spectrum` or `coefs` do not have the sizes those dimensions give.
Result<void> apply_deep_filter(const SpectrumQueue& tap_history, std::span<const float> coefs,
                               std::size_t nb_df, std::size_t df_order, std::size_t bin_count,
                               std::span<Complex> spectrum);

// Applies one frame's band gains ([gain_rows, nb_erb], row-major) to the
// target spectrum ([channels, bin_count]) with the band layout `erb_widths`.
// Gains with fewer rows than the input has channels (a mask reduced to one
// row) go to every channel, the values taken in row-major order; otherwise
// channel c gets row c, pairing channels and rows until either runs out.
void apply_frame_gains(std::span<const std::size_t> erb_widths, std::span<Complex> target,
                       std::size_t bin_count, std::span<const float> gains, std::size_t gain_rows,
                       std::size_t input_rows);

// Time spent per stage of hop processing, accumulated over hops, for
// benchmarks. The front end is the analysis, the two features and the
// synthesis; `total` covers whole `process_hop` calls.
struct HopProfile {
  uint64_t hops = 0;
  double front_end_s = 0.0;
  double encoder_s = 0.0;
  double erb_decoder_s = 0.0;
  double df_decoder_s = 0.0;
  double total_s = 0.0;
};

class FrameDenoiser {
 public:
  // Reads the model's geometry from its configuration, builds and starts the
  // three networks, and returns a runner in its initial state: both spectrum
  // histories full of zero spectra, one fresh spectral state per channel,
  // zeroed feature buffers. The bundle is consumed.
  static Result<FrameDenoiser> create(ModelBundle bundle, const DenoiseSettings& settings);

  // Denoises one hop: row c of `noisy` ([rows, hop_size]) is the new hop of
  // channel c; row c of `enhanced` receives the output hop. Returns the
  // frame's local SNR in dB (-15 for a bypassed silent hop, 35 for the
  // pass-through of an attenuation limit of 0 dB) or a network error, in
  // which case `enhanced` is left as it was.
  Result<float> process_hop(AudioBlock<const float> noisy, AudioBlock<float> enhanced);

  // What the runner was built with. Never changes after construction.
  const ModelGeometry& geometry() const { return geometry_; }
  std::size_t channels() const { return static_cast<std::size_t>(settings_.channels); }
  // The linear weight of the noisy reference in the output: absent without
  // an attenuation limit, 1 for a limit of 0 dB (the input passes through).
  std::optional<float> attenuation_limit() const { return atten_limit_; }
  // Samples between a hop going in and the same audio coming out.
  std::size_t latency_samples() const {
    return geometry_.conv_lookahead * geometry_.hop_size + geometry_.fft_size - geometry_.hop_size;
  }
  // Quiet hops and hops without gains counted since the last hop with both
  // sound and gains; a silent hop with the count above five is bypassed.
  uint64_t quiet_frames() const { return quiet_frames_; }

  // When set, process_hop adds its stage timings to `profile`, which must
  // outlive its use (benchmarks only); nullptr stops that.
  void set_profile(HopProfile* profile) { profile_ = profile; }

 private:
  FrameDenoiser(const ModelGeometry& geometry, const DenoiseSettings& settings,
                std::optional<float> atten_limit, StreamingNetwork encoder, StreamingNetwork erb_decoder,
                StreamingNetwork df_decoder);

  // One network step on the spectrum in spec_buf_.
  Result<FrameInference> infer_frame();

  // The steps of process_hop, in order.
  // A run of more than five quiet hops is bypassed: writes silence and
  // returns true.
  bool bypass_silence(float mean_square, AudioBlock<float> enhanced);
  // Retires the oldest spectra, analyses the new hop into spec_buf_ and
  // records it in both histories.
  void record_hop(AudioBlock<const float> noisy);
  // The input, guarded sample by sample, as the output.
  void pass_through(AudioBlock<const float> noisy, AudioBlock<float> enhanced) const;
  // Applies the frame's gains to the spectrum recorded conv_lookahead hops
  // ago and copies it into spec_buf_.
  void gains_on_delayed_spectrum(const FrameInference& inference, std::size_t input_rows);
  // Post-filter and attenuation limit against the noisy reference.
  void mix_noisy_reference(float lsnr);
  // Overlap-add synthesis of spec_buf_ into the output hop.
  void synthesise(AudioBlock<float> enhanced);

  ModelGeometry geometry_;
  DenoiseSettings settings_;
  std::optional<float> atten_limit_;
  StreamingNetwork encoder_;
  StreamingNetwork erb_decoder_;
  StreamingNetwork df_decoder_;
  std::vector<ChannelSpectralState> channel_states_;  // one per channel
  // Spectra as analysed, [channels, bin_count] each: the gains go to the one
  // recorded conv_lookahead hops ago, the deep filter takes its taps from
  // the second.
  SpectrumQueue spec_delay_;   // df_order + conv_lookahead spectra
  SpectrumQueue tap_history_;  // max(lookahead, df_order) spectra
  uint64_t quiet_frames_ = 0;
  HopProfile* profile_ = nullptr;

  // Working storage of the per-hop path, sized once.
  std::vector<Complex> spec_buf_;  // [channels, bin_count]
  std::vector<float> erb_buf_;     // [channels, 1, 1, nb_erb]
  std::vector<Complex> cplx_buf_;  // [channels, 1, nb_df]
  std::vector<float> feat_spec_;   // [channels, 2, 1, nb_df]
  std::vector<float> zero_gains_;  // [channels, nb_erb]
};

}  // namespace quenda::denoiser

/*
 * Suppresses noise hop by hop with three networks. A hop is analysed into spec_buf_ and its
 * spectrum stored in two queues; the networks then yield band gains and filter coefficients, from
 * which spec_buf_ is rebuilt as the output spectrum and turned back into samples. spec_delay_
 * receives the gains in place, while tap_history_ stays noisy for the deep filter and the
 * reference mix. The order of the steps is fixed, because spec_buf_ first carries the noisy
 * spectrum and later the enhanced one, and the queue indices count back from the hop just
 * recorded.
 */
#include "quenda/denoiser/frame_denoiser.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "quenda/common/log.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/denoiser/config_values.hpp"
#include "quenda/denoiser/postprocess.hpp"

namespace quenda::denoiser {

namespace {

// Adds the time until its end to *slot, when profiling is on.
class StageTimer {
 public:
  StageTimer(HopProfile* profile, double HopProfile::*slot)
      : profile_(profile),
        slot_(slot),
        start_(profile ? std::chrono::steady_clock::now() : Clock::time_point{}) {}
  ~StageTimer() { stop(); }
  // Ends the stage before the end of the scope; later calls add nothing.
  void stop() {
    // Adds to the slot instead of assigning, so several stages can share one, as the front_end_s
    // timers of a hop do. Clearing profile_ afterwards turns the destructor's call into a no-op.
    if (profile_)
      profile_->*slot_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    profile_ = nullptr;
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  HopProfile* profile_;
  double HopProfile::*slot_;
  Clock::time_point start_;
};

}  // namespace

// ---------------------------------------------------------------------------
// AudioBlock, SpectrumQueue

template <class T>
std::span<T> AudioBlock<T>::row(std::size_t r) const {
  // The span steps from one element to the next, so the samples of a row must be adjacent. With
  // one column or none the stride does not matter.
  ensure(col_stride == 1 || cols <= 1, "audio rows must be contiguous");
  return std::span<T>(data + static_cast<std::ptrdiff_t>(r) * row_stride, cols);
}
template struct AudioBlock<float>;
template struct AudioBlock<const float>;

// A ring of whole spectra in one block that is allocated here, so pushing and popping during a hop
// only copies values and moves indices. Index 0 is the oldest spectrum and size_ - 1 the newest.
SpectrumQueue::SpectrumQueue(std::size_t capacity, std::size_t spectrum_len)
    : storage_(capacity * spectrum_len), capacity_(capacity), spectrum_len_(spectrum_len) {}

std::span<Complex> SpectrumQueue::at(std::size_t i) {
  ensure(i < size_, "spectrum queue has no such element");
  return std::span<Complex>(storage_.data() + slot(i) * spectrum_len_, spectrum_len_);
}

std::span<const Complex> SpectrumQueue::at(std::size_t i) const {
  ensure(i < size_, "spectrum queue has no such element");
  return std::span<const Complex>(storage_.data() + slot(i) * spectrum_len_, spectrum_len_);
}

// Only the head moves; the old values stay in storage until a push overwrites them. The early
// return also keeps a queue of capacity 0 from dividing by zero.
void SpectrumQueue::pop_front() {
  if (size_ == 0) return;
  head_ = (head_ + 1) % capacity_;
  --size_;
}

void SpectrumQueue::push_back(std::span<const Complex> spectrum) {
  ensure(size_ < capacity_, "spectrum queue is full");
  ensure(spectrum.size() == spectrum_len_, "spectrum of the wrong size");
  std::copy(spectrum.begin(), spectrum.end(),
            storage_.begin() + static_cast<std::ptrdiff_t>(slot(size_) * spectrum_len_));
  ++size_;
}

void SpectrumQueue::push_back_zeros() {
  ensure(size_ < capacity_, "spectrum queue is full");
  auto first = storage_.begin() + static_cast<std::ptrdiff_t>(slot(size_) * spectrum_len_);
  std::fill(first, first + static_cast<std::ptrdiff_t>(spectrum_len_), Complex(0.0f, 0.0f));
  ++size_;
}

// ---------------------------------------------------------------------------
// Free functions

Stages stages_for(float lsnr, float min_lsnr_db, float max_lsnr_gain_db, float max_lsnr_df_db) {
  // Written as negations so that a NaN passes every test.
  Stages s;
  // With limits of -10, 30 and 20 dB, an lsnr of -15 gets neither stage, 0 gets both, 25 gets the
  // gains only and 35 gets neither. A value equal to a limit is still inside.
  s.erb_gains = !(lsnr < min_lsnr_db) && !(lsnr > max_lsnr_gain_db);
  s.deep_filter = s.erb_gains && !(lsnr > max_lsnr_df_db);
  return s;
}

// Replaces the lowest nb_df bins of each channel with the sum over the taps of noisy bin times
// complex coefficient; the bins from nb_df up keep what the gains left there. spectrum must not
// overlap the history, since its low bins are zeroed before the taps are read. A size mismatch in
// spectrum or coefs returns an Error before anything is written.
Result<void> apply_deep_filter(const SpectrumQueue& tap_history, std::span<const float> coefs,
                               std::size_t nb_df, std::size_t df_order, std::size_t bin_count,
                               std::span<Complex> spectrum) {
  ensure(!tap_history.empty(), "deep-filter tap history is empty");
  ensure(bin_count != 0 && tap_history.spectrum_len() % bin_count == 0,
         "stored spectrum cannot be viewed as rows of bins");
  const std::size_t channels = tap_history.spectrum_len() / bin_count;
  if (spectrum.size() != channels * bin_count || nb_df > bin_count)
    return Error("spectrum cannot be viewed as " + std::to_string(channels) + " rows of " +
                 std::to_string(bin_count) + " complex bins");
  if (coefs.size() != channels * nb_df * df_order * 2)
    return Error("coefficients cannot be viewed as " + std::to_string(channels) + " x " +
                 std::to_string(nb_df) + " x " + std::to_string(df_order) + " complex values");

  for (std::size_t c = 0; c < channels; ++c)
    std::fill_n(spectrum.begin() + static_cast<std::ptrdiff_t>(c * bin_count), nb_df, Complex(0.0f, 0.0f));

  // Coefficient 0 belongs to the oldest stored spectrum. If the history is longer than df_order,
  // its newest entries are not used.
  const std::size_t taps = std::min(df_order, tap_history.size());
  for (std::size_t t = 0; t < taps; ++t) {
    std::span<const Complex> tap = tap_history.at(t);
    for (std::size_t c = 0; c < channels; ++c) {
      Complex* out = spectrum.data() + c * bin_count;
      const Complex* x = tap.data() + c * bin_count;
      // The coefficients lie as [channel][bin][tap][re, im], so this points at tap t of bin 0 and
      // the next bin is df_order * 2 floats further on. With df_order 5, tap 2 of bin 3 in channel
      // 0 starts at (3 * 5 + 2) * 2 = 34.
      const float* a = coefs.data() + (c * nb_df * df_order + t) * 2;
      for (std::size_t f = 0; f < nb_df; ++f) {
        const float are = a[f * df_order * 2];
        const float aim = a[f * df_order * 2 + 1];
        const float re = are * x[f].real() - aim * x[f].imag();
        const float im = are * x[f].imag() + aim * x[f].real();
        out[f] = Complex(out[f].real() + re, out[f].imag() + im);
      }
    }
  }
  return {};
}

// Fewer gain rows than input rows means that the gains were merged over the channels, so each
// target row gets the same ones, read from the start of gains. Otherwise the rows are paired one
// to one and surplus rows on either side are left out.
void apply_frame_gains(std::span<const std::size_t> erb_widths, std::span<Complex> target,
                       std::size_t bin_count, std::span<const float> gains, std::size_t gain_rows,
                       std::size_t input_rows) {
  const std::size_t target_rows = target.size() / bin_count;
  if (gain_rows < input_rows) {
    for (std::size_t c = 0; c < target_rows; ++c)
      apply_band_gains(erb_widths, target.subspan(c * bin_count, bin_count), gains);
    return;
  }
  // Reached with 0 only when there are no input rows either; it also protects the division below.
  if (gain_rows == 0) return;
  const std::size_t row_len = gains.size() / gain_rows;
  const std::size_t pairs = std::min(target_rows, gain_rows);
  for (std::size_t c = 0; c < pairs; ++c)
    apply_band_gains(erb_widths, target.subspan(c * bin_count, bin_count),
                     gains.subspan(c * row_len, row_len));
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// The linear attenuation floor for a limit in dB (sign ignored): none at 100
// dB or more, 1.0 (pass the input through) below 0.01 dB.
std::optional<float> attenuation_limit_weight(float limit_db) {
  const float a = std::fabs(limit_db);
  if (a >= 100.0f) return std::nullopt;
  if (a < 0.01f) {
    log::denoiser().warn("Attenuation limit too strong. No noise reduction will be performed");
    return 1.0f;
  }
  log::denoiser().info("Running with an attenuation limit of {:.0f} dB", a);
  // 20 dB gives 0.1, a tenth of the noisy amplitude. The smallest limit that gets here, 0.01 dB,
  // gives about 0.9988, so the exact 1.0 that process_hop compares with comes from the branch
  // above.
  return std::pow(10.0f, a / -20.0f);
}

constexpr uint64_t kMaxChannels = 16;  // the engine uses 1

// The deep-filter decoder's output against the configured filter: a
// mismatch would fail every hop.
Result<void> check_df_output(const ModelGeometry& g, uint64_t channels, const StreamingNetwork& df_decoder) {
  if (df_decoder.output_count() == 0) return Error("the deep-filter decoder has no output");
  // infer_frame takes the coefficients from the last output, so that is the one to check.
  const nn::Fact& coefs = df_decoder.output_fact(df_decoder.output_count() - 1);
  // A shape that is not concrete is let through; a mismatch then shows up in the reshape in
  // infer_frame.
  if (auto shape = coefs.concrete_shape(); shape.ok()) {
    const uint64_t want = channels * g.nb_df * g.df_order * 2;
    if (static_cast<uint64_t>(shape->volume()) != want)
      return Error("configuration values df_order = " + std::to_string(g.df_order) +
                   " and nb_df = " + std::to_string(g.nb_df) +
                   " do not match the deep-filter decoder's output [" + shape->to_string() + "]");
  }
  return {};
}

}  // namespace

FrameDenoiser::FrameDenoiser(const ModelGeometry& geometry, const DenoiseSettings& settings,
                             std::optional<float> atten_limit, StreamingNetwork encoder,
                             StreamingNetwork erb_decoder, StreamingNetwork df_decoder)
    : geometry_(geometry),
      settings_(settings),
      atten_limit_(atten_limit),
      encoder_(std::move(encoder)),
      erb_decoder_(std::move(erb_decoder)),
      df_decoder_(std::move(df_decoder)) {
  const std::size_t channels = this->channels();
  const std::size_t spectrum_len = channels * geometry_.bin_count();
  // Both queues are filled with silence up to their capacity, so that one pop and one push per hop
  // keep them full and a fixed index keeps meaning the same age. With df_order 5 and
  // conv_lookahead 2, spec_delay_ holds 7 spectra; the newest has index 6 and the gains go to
  // index 4, two hops older.
  const std::size_t delay_len = geometry_.df_order + geometry_.conv_lookahead;
  const std::size_t taps_len = std::max(geometry_.lookahead(), geometry_.df_order);
  spec_delay_ = SpectrumQueue(delay_len, spectrum_len);
  for (std::size_t i = 0; i < delay_len; ++i) spec_delay_.push_back_zeros();
  tap_history_ = SpectrumQueue(taps_len, spectrum_len);
  for (std::size_t i = 0; i < taps_len; ++i) tap_history_.push_back_zeros();

  channel_states_.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c)
    channel_states_.push_back(ChannelSpectralState::create(geometry_));

  spec_buf_.assign(spectrum_len, Complex(0.0f, 0.0f));
  erb_buf_.assign(channels * geometry_.nb_erb, 0.0f);
  cplx_buf_.assign(channels * geometry_.nb_df, Complex(0.0f, 0.0f));
  feat_spec_.assign(channels * 2 * geometry_.nb_df, 0.0f);
  // Handed out by infer_frame as the gains of a hop whose lsnr is below min_lsnr_db, which
  // silences its bands without running a decoder.
  zero_gains_.assign(channels * geometry_.nb_erb, 0.0f);
}

// The channel count is checked first because it sizes the networks and buffers, and the geometry
// is read next because the builds take their shapes from it. Each of these steps returns its Error
// at once, so a denoiser exists only if all of them succeeded.
Result<FrameDenoiser> FrameDenoiser::create(ModelBundle bundle, const DenoiseSettings& settings) {
  const ModelBundle model = std::move(bundle);
  const uint64_t channels = settings.channels;
  if (channels < 1 || channels > kMaxChannels)
    return Error("channel count " + std::to_string(channels) + " is out of range (1 to " +
                 std::to_string(kMaxChannels) + ")");
  QUENDA_TRY_ASSIGN(const ModelGeometry g, read_model_geometry(model.config));

  QUENDA_TRY_ASSIGN(nn::TypedModel enc_model, build_encoder(model.enc, g, channels));
  QUENDA_TRY_ASSIGN(nn::TypedModel erb_model,
                    build_erb_decoder(model.erb_dec, g, channels, settings.mask_reduction));
  QUENDA_TRY_ASSIGN(nn::TypedModel df_model, build_df_decoder(model.df_dec, g, channels));
  QUENDA_TRY_ASSIGN(StreamingNetwork encoder, StreamingNetwork::start(std::move(enc_model)));
  QUENDA_TRY_ASSIGN(StreamingNetwork erb_decoder, StreamingNetwork::start(std::move(erb_model)));
  QUENDA_TRY_ASSIGN(StreamingNetwork df_decoder, StreamingNetwork::start(std::move(df_model)));
  QUENDA_TRY(check_df_output(g, channels, df_decoder));
  const std::optional<float> atten_limit = attenuation_limit_weight(settings.attenuation_limit_db);

  // The model type is checked last so that a broken network or key is
  // reported before a wrong model type.
  const ini::Section& train = required_section(model.config, "train");
  const std::string model_type(required_value(train, "model"));
  if (model_type == "sorvane2")
    return Error("Sorvane2 models are deprecated. Please use version v0.3.1 for these models.");
  if (model_type != "sorvane3") return Error("Unsupported model type " + model_type);
  log::denoiser().info("Running with model type {} lookahead {}", model_type, g.lookahead());

  return FrameDenoiser(g, settings, atten_limit, std::move(encoder), std::move(erb_decoder),
                       std::move(df_decoder));
}

// ---------------------------------------------------------------------------
// One network step

Result<FrameInference> FrameDenoiser::infer_frame() {
  const std::size_t bin_count = geometry_.bin_count();
  const std::size_t nb_erb = geometry_.nb_erb;
  const std::size_t nb_df = geometry_.nb_df;
  const std::size_t channels = this->channels();
  const std::size_t rows = spec_buf_.size() / bin_count;
  const std::size_t n = std::min(rows, channel_states_.size());
  StageTimer features_timer(profile_, &HopProfile::front_end_s);
  for (std::size_t c = 0; c < n; ++c) {
    std::span<const Complex> spectrum(spec_buf_.data() + c * bin_count, bin_count);
    channel_states_[c].erb_feature(spectrum, geometry_.norm_alpha,
                                   std::span<float>(erb_buf_.data() + c * nb_erb, nb_erb));
    channel_states_[c].complex_feature(spectrum, geometry_.norm_alpha,
                                       std::span<Complex>(cplx_buf_.data() + c * nb_df, nb_df));
  }
  // feat_spec is the complex feature with its axes permuted to
  // [channels, 2, 1, nb_df]: all real parts, then all imaginary parts.
  for (std::size_t c = 0; c < channels; ++c) {
    // With nb_df 96, channel 1 has its real parts from index 192 and its imaginary parts from 288.
    float* re = feat_spec_.data() + c * 2 * nb_df;
    float* im = re + nb_df;
    for (std::size_t f = 0; f < nb_df; ++f) {
      re[f] = cplx_buf_[c * nb_df + f].real();
      im[f] = cplx_buf_[c * nb_df + f].imag();
    }
  }
  const auto ch = static_cast<int64_t>(channels);
  const nn::TensorView feat_erb =
      nn::TensorView::of_f32({ch, 1, 1, static_cast<int64_t>(nb_erb)}, erb_buf_.data());
  const nn::TensorView feat_spec =
      nn::TensorView::of_f32({ch, 2, 1, static_cast<int64_t>(nb_df)}, feat_spec_.data());
  features_timer.stop();
  StageTimer encoder_timer(profile_, &HopProfile::encoder_s);
  // These outputs stay valid while the decoders read them, as the encoder does not run again
  // within this call.
  QUENDA_TRY_ASSIGN(std::span<const nn::Tensor> enc, encoder_.run({feat_erb, feat_spec}));
  encoder_timer.stop();
  ensure(enc.size() >= 7, "the encoder yields seven outputs");
  const nn::Tensor& e0 = enc[0];
  const nn::Tensor& e1 = enc[1];
  const nn::Tensor& e2 = enc[2];
  const nn::Tensor& e3 = enc[3];
  const nn::Tensor& emb = enc[4];
  const nn::Tensor& c0 = enc[5];
  QUENDA_TRY_ASSIGN(std::span<const float> lsnr_values, enc[6].as_f32());
  if (lsnr_values.empty()) return Error("the lsnr output has no element");

  FrameInference out;
  out.lsnr = lsnr_values[0];
  const Stages stages =
      stages_for(out.lsnr, settings_.min_lsnr_db, settings_.max_lsnr_gain_db, settings_.max_lsnr_df_db);
  auto& logger = log::denoiser();
  if (logger.should_log(spdlog::level::trace)) {
    // Printed as "NaN" rather than the formatter's "nan".
    if (std::isnan(out.lsnr))
      logger.trace("Enhancing frame with lsnr {:>5} dB. Applying stage 1: {} and stage 2: {}.", "NaN",
                   stages.erb_gains, stages.deep_filter);
    else
      logger.trace("Enhancing frame with lsnr {:>5.1f} dB. Applying stage 1: {} and stage 2: {}.", out.lsnr,
                   stages.erb_gains, stages.deep_filter);
  }

  if (stages.erb_gains) {
    StageTimer timer(profile_, &HopProfile::erb_decoder_s);
    QUENDA_TRY_ASSIGN(std::span<const nn::Tensor> dec, erb_decoder_.run({emb, e3, e2, e1, e0}));
    ensure(!dec.empty(), "the ERB decoder yields an output");
    nn::TensorView m = dec.back();
    // Axis 1 is dropped twice to get from four axes to [rows, bands]; after the first removal the
    // following axis has moved into its place.
    QUENDA_TRY_ASSIGN(m, m.without_axis(1));
    QUENDA_TRY_ASSIGN(m, m.without_axis(1));
    QUENDA_TRY_ASSIGN(std::span<const float> gains, m.as_f32());
    if (m.shape().rank() != 2)
      return Error("gains of rank " + std::to_string(m.shape().rank()) + ", expected 2");
    out.gains = gains;
    out.gain_rows = static_cast<std::size_t>(m.shape()[0]);
  } else if (out.lsnr < settings_.min_lsnr_db) {
    out.gains = std::span<const float>(zero_gains_);
    out.gain_rows = channels;
  }

  if (stages.deep_filter) {
    StageTimer timer(profile_, &HopProfile::df_decoder_s);
    QUENDA_TRY_ASSIGN(std::span<const nn::Tensor> dec, df_decoder_.run({emb, c0}));
    ensure(!dec.empty(), "the DF decoder yields an output");
    QUENDA_TRY_ASSIGN(nn::TensorView coefs,
                      dec.back().view().reshaped({static_cast<int64_t>(rows), static_cast<int64_t>(nb_df),
                                                  static_cast<int64_t>(geometry_.df_order), 2}));
    QUENDA_TRY_ASSIGN(std::span<const float> values, coefs.as_f32());
    out.coefs = values;
  }
  return out;
}

// ---------------------------------------------------------------------------
// One hop

namespace {

struct Level {
  float mean_square = 0.0f;
  float max_abs = 0.0f;
};

// The largest magnitude in `values`, 0 for none; NaNs never win. A maximum
// does not depend on the order it is taken in, so it is taken over eight
// lanes at once, which the compiler turns into vector instructions.
float max_magnitude(std::span<const float> values) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes] = {};
  const std::size_t whole = values.size() / kLanes * kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float a = std::fabs(values[i + j]);
      lanes[j] = a > lanes[j] ? a : lanes[j];
    }
  float max_abs = 0.0f;
  for (float v : lanes) max_abs = v > max_abs ? v : max_abs;
  // Takes the samples that do not fill eight lanes: a hop of 441 leaves one.
  for (std::size_t i = whole; i < values.size(); ++i) {
    const float a = std::fabs(values[i]);
    max_abs = a > max_abs ? a : max_abs;
  }
  return max_abs;
}

// Mean square and largest magnitude of a hop. The sum keeps its order from
// sample to sample, so a hop near the silence threshold decides as before;
// the maximum is taken apart from it (carried beside the sum, it went
// through memory on every sample).
Level scan_level(const AudioBlock<const float>& noisy) {
  float sum_squares = 0.0f;
  float max_abs = 0.0f;
  for (std::size_t r = 0; r < noisy.rows; ++r) {
    const std::span<const float> row = noisy.row(r);
    for (float x : row) sum_squares += x * x;
    const float m = max_magnitude(row);
    max_abs = m > max_abs ? m : max_abs;
  }
  return Level{sum_squares / static_cast<float>(noisy.rows * noisy.cols), max_abs};
}

}  // namespace

// Handles one hop and returns its local SNR; -15 and 35 are fixed values for hops on which no
// network ran. The return for silence comes before record_hop, so overlaps, queues and networks
// stay as they were. The return for pass-through comes after it, so the queues and the analysis
// overlap keep moving with the input.
Result<float> FrameDenoiser::process_hop(AudioBlock<const float> noisy, AudioBlock<float> enhanced) {
  StageTimer total_timer(profile_, &HopProfile::total_s);
  if (profile_) profile_->hops += 1;
  const Level level = scan_level(noisy);
  if (bypass_silence(level.mean_square, enhanced)) return -15.0f;
  if (level.max_abs > 0.9999f) log::denoiser().warn("Possible clipping detected ({:.3f}).", level.max_abs);
  record_hop(noisy);
  // An attenuation limit of 0 dB passes the input through.
  if (atten_limit_ && *atten_limit_ == 1.0f) {
    pass_through(noisy, enhanced);
    return 35.0f;
  }
  QUENDA_TRY_ASSIGN(const FrameInference inference, infer_frame());
  // The gains must come before the deep filter. This call overwrites the whole of spec_buf_ with
  // the delayed spectrum, and the filter then replaces the low bins in it; the other way round the
  // filter's result would be lost.
  gains_on_delayed_spectrum(inference, noisy.rows);
  if (inference.coefs)
    QUENDA_TRY(apply_deep_filter(tap_history_, *inference.coefs, geometry_.nb_df, geometry_.df_order,
                                 geometry_.bin_count(), spec_buf_));
  mix_noisy_reference(inference.lsnr);
  synthesise(enhanced);
  return inference.lsnr;
}

// Counts hops with a mean square below 1e-7, an RMS of about 0.0003, and zeroes the output once
// the count exceeds 5. gains_on_delayed_spectrum changes the same counter: it clears it after
// applying gains and adds one when there are none.
bool FrameDenoiser::bypass_silence(float mean_square, AudioBlock<float> enhanced) {
  if (!(mean_square < 1e-7f)) {
    quiet_frames_ = 0;  // also for a NaN mean square
    return false;
  }
  quiet_frames_ += 1;
  if (quiet_frames_ <= 5) return false;
  for (std::size_t r = 0; r < enhanced.rows; ++r) {
    auto row = enhanced.row(r);
    std::fill(row.begin(), row.end(), 0.0f);
  }
  return true;
}

// Both queues are full between hops and push_back refuses a full queue, so the pops come first.
// From here until gains_on_delayed_spectrum overwrites it, spec_buf_ holds the new noisy spectrum
// that infer_frame reads.
void FrameDenoiser::record_hop(AudioBlock<const float> noisy) {
  spec_delay_.pop_front();
  tap_history_.pop_front();
  const std::size_t bin_count = geometry_.bin_count();
  const std::size_t spec_rows = spec_buf_.size() / bin_count;
  const std::size_t analysed = std::min({noisy.rows, spec_rows, channel_states_.size()});
  {
    StageTimer timer(profile_, &HopProfile::front_end_s);
    for (std::size_t c = 0; c < analysed; ++c)
      channel_states_[c].analysis(noisy.row(c),
                                  std::span<Complex>(spec_buf_.data() + c * bin_count, bin_count));
  }
  spec_delay_.push_back(spec_buf_);
  tap_history_.push_back(spec_buf_);
}

// A single input row is copied to each output row; otherwise the row counts must match. The
// samples go straight across, so the output has no delay from the transforms or the queues.
void FrameDenoiser::pass_through(AudioBlock<const float> noisy, AudioBlock<float> enhanced) const {
  ensure(noisy.cols == enhanced.cols && (noisy.rows == enhanced.rows || noisy.rows == 1),
         "the input cannot be assigned to the output");
  // The input as the analysis took it: a bad sample is not passed on.
  for (std::size_t r = 0; r < enhanced.rows; ++r) {
    auto src = noisy.row(noisy.rows == 1 ? 0 : r);
    auto dst = enhanced.row(r);
    std::transform(src.begin(), src.end(), dst.begin(), guard_sample);
  }
}

void FrameDenoiser::gains_on_delayed_spectrum(const FrameInference& inference, std::size_t input_rows) {
  // Gains go to the spectrum recorded conv_lookahead hops ago.
  ensure(geometry_.df_order >= 1, "spectrum delay has no target element");
  // Recorded spectra move one index towards the front per hop and so stand here for one hop only.
  // That matters because the gains are written in place and would otherwise add up.
  std::span<Complex> target = spec_delay_.at(geometry_.df_order - 1);
  if (!inference.gains) {
    quiet_frames_ += 1;
  } else {
    ensure(!channel_states_.empty(), "gains without channel states");
    apply_frame_gains(channel_states_[0].erb_widths(), target, geometry_.bin_count(), *inference.gains,
                      inference.gain_rows, input_rows);
    quiet_frames_ = 0;
  }
  // The later steps work on this copy, so the deep filter, post-filter and mix do not change the
  // queue.
  std::copy(target.begin(), target.end(), spec_buf_.begin());
}

void FrameDenoiser::mix_noisy_reference(float lsnr) {
  // The noisy reference: the spectrum as analysed `lookahead` hops ago.
  const std::size_t lookahead = geometry_.lookahead();
  const std::size_t taps_len = tap_history_.size();
  // Holds only if df_order is larger than lookahead(), since the history is as long as the larger
  // of the two.
  ensure(taps_len > lookahead, "tap history has no noisy reference");
  // With 5 stored spectra and a lookahead of 2 this is index 2, two hops before the newest at
  // index 4.
  std::span<const Complex> reference = tap_history_.at(taps_len - lookahead - 1);

  // The post-filter shares the ERB stage's local-SNR window.
  if (settings_.postfilter_enabled &&
      stages_for(lsnr, settings_.min_lsnr_db, settings_.max_lsnr_gain_db, settings_.max_lsnr_gain_db)
          .erb_gains)
    spectral_postfilter(reference, spec_buf_, settings_.postfilter_beta);

  // enhanced * (1 - limit) + limit * noisy reference.
  if (atten_limit_) {
    const float limit = *atten_limit_;
    // The scaling comes before the addition so that the noisy share is not scaled as well. A bin
    // suppressed to zero still comes out at limit times the reference, a tenth of it for a limit
    // of 20 dB.
    scale_by_attenuation(spec_buf_, limit);
    for (std::size_t i = 0; i < spec_buf_.size(); ++i)
      spec_buf_[i] = Complex(spec_buf_[i].real() + limit * reference[i].real(),
                             spec_buf_[i].imag() + limit * reference[i].imag());
  }
}

// Turns each channel's row of spec_buf_ into one hop of samples. It runs last, once the spectrum
// is final, because synthesis also adds the frame to the overlap that the next hop's output is
// built from.
void FrameDenoiser::synthesise(AudioBlock<float> enhanced) {
  const std::size_t bin_count = geometry_.bin_count();
  const std::size_t spec_rows = spec_buf_.size() / bin_count;
  const std::size_t synthesised = std::min({channel_states_.size(), spec_rows, enhanced.rows});
  StageTimer timer(profile_, &HopProfile::front_end_s);
  for (std::size_t c = 0; c < synthesised; ++c)
    channel_states_[c].synthesis(std::span<const Complex>(spec_buf_.data() + c * bin_count, bin_count),
                                 enhanced.row(c));
}

}  // namespace quenda::denoiser

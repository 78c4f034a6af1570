// Bad samples and absurd configurations: no non-finite output, no state that
// stays broken, no construction that crashes or allocates without bound.
//
// Map: sample guard and the spectral states' recovery; whole hops of bad
// samples through the built-in model (table); the attenuation pass-through;
// configuration bounds at construction (table).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/denoiser/spectral.hpp"
#include "quenda/ini/ini.hpp"
#include "quenda/testing/peak_memory.hpp"

namespace quenda::denoiser {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kHop = 480;

// The bundled sample recording (16-bit mono, 48 kHz) as floats, a whole
// number of hops.
std::vector<float> sample_recording() {
  std::ifstream in(std::string(QUENDA_SOURCE_DIR) + "/model/samples/noisy.wav", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t data = bytes.find("data");
  EXPECT_NE(data, std::string::npos);
  std::vector<float> out;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<uint8_t>(bytes[i]);
    const auto hi = static_cast<uint8_t>(bytes[i + 1]);
    out.push_back(static_cast<float>(static_cast<int16_t>(lo | (hi << 8))) / 32768.0f);
  }
  out.resize(out.size() / kHop * kHop);
  return out;
}

// The built-in model's front end.
constexpr ModelGeometry kBuiltInGeometry{
    .sr = 48000, .fft_size = 960, .hop_size = 480, .nb_erb = 32, .min_nb_erb_freqs = 2, .nb_df = 96};

FrameDenoiser make(const DenoiseSettings& settings = {}) {
  auto d = FrameDenoiser::create(load_embedded_bundle(), settings);
  if (!d.ok()) ADD_FAILURE() << d.error().full();
  return std::move(d).value();
}

std::vector<float> denoise(const std::vector<float>& input, const DenoiseSettings& settings = {}) {
  FrameDenoiser d = make(settings);
  std::vector<float> out(input.size(), 0.0f);
  for (std::size_t h = 0; h + kHop <= input.size(); h += kHop) {
    auto r = d.process_hop(AudioBlock<const float>::contiguous(input.data() + h, 1, kHop),
                           AudioBlock<float>::contiguous(out.data() + h, 1, kHop));
    EXPECT_TRUE(r.ok()) << "hop " << h / kHop;
  }
  return out;
}

// What the analysis should take for a sample, written out independently of
// the code under test: non-finite samples as 0, magnitudes clamped to 1e4.
float expected_guard(float x) { return std::isfinite(x) ? std::clamp(x, -1e4f, 1e4f) : 0.0f; }

std::size_t non_finite(const std::vector<float>& v) {
  std::size_t n = 0;
  for (float x : v) n += std::isfinite(x) ? 0 : 1;
  return n;
}

TEST(SampleGuard, PassesRealSamplesAndReplacesBadOnes) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {
      {0.0f, 0.0f},  {-0.5f, -0.5f},  {1.0f, 1.0f}, {9999.0f, 9999.0f}, {1e4f, 1e4f},  {-1e4f, -1e4f},
      {1e30f, 1e4f}, {-3e38f, -1e4f}, {kNaN, 0.0f}, {kInf, 0.0f},       {-kInf, 0.0f}, {1e-40f, 1e-40f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(guard_sample(c.in), c.out);
  }
}

// A running mean that ever holds a non-finite value starts over from its
// start values, and the features handed on are finite.
TEST(SpectralState, RunningMeansRecoverFromNonFiniteSpectra) {
  for (const Complex bad : {Complex(kNaN, 0.0f), Complex(kInf, 1.0f), Complex(-kInf, kNaN)}) {
    SCOPED_TRACE(::testing::Message() << bad);
    auto state = ChannelSpectralState::create(kBuiltInGeometry);
    const std::vector<float> erb_start(state.erb_mean_state().begin(), state.erb_mean_state().end());
    const std::vector<float> unit_start(state.spec_unit_state().begin(), state.spec_unit_state().end());

    std::vector<Complex> spectrum(481, Complex(0.01f, -0.02f));
    std::vector<float> erb(32);
    std::vector<Complex> cplx(96);
    // Move the means away from their start values first.
    for (int i = 0; i < 3; ++i) {
      state.erb_feature(spectrum, 0.99f, erb);
      state.complex_feature(spectrum, 0.99f, cplx);
    }
    spectrum[5] = bad;
    state.erb_feature(spectrum, 0.99f, erb);
    state.complex_feature(spectrum, 0.99f, cplx);
    EXPECT_EQ(std::vector<float>(state.erb_mean_state().begin(), state.erb_mean_state().end()), erb_start);
    EXPECT_EQ(std::vector<float>(state.spec_unit_state().begin(), state.spec_unit_state().end()), unit_start);
    for (float v : erb) EXPECT_TRUE(std::isfinite(v));
    for (Complex c : cplx) EXPECT_TRUE(std::isfinite(c.real()) && std::isfinite(c.imag()));
  }
}

TEST(SpectralState, SynthesisOfANonFiniteSpectrumIsSilentAndForgotten) {
  auto state = ChannelSpectralState::create(kBuiltInGeometry);
  std::vector<Complex> good(481, Complex(0.0f, 0.0f));
  good[10] = Complex(0.5f, 0.25f);
  std::vector<Complex> bad = good;
  bad[3] = Complex(kNaN, 0.0f);
  std::vector<float> out(480);
  state.synthesis(bad, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  for (float v : state.synthesis_overlap()) EXPECT_EQ(v, 0.0f);
  // The next good spectrum gives what a fresh state gives.
  auto fresh = ChannelSpectralState::create(kBuiltInGeometry);
  std::vector<float> want(480);
  fresh.synthesis(good, want);
  state.synthesis(good, out);
  EXPECT_EQ(out, want);
}

// One bad sample, or whole hops of them, in the sample recording. The guard
// turns non-finite samples into 0 and clamps absurd ones, so the output must
// equal the output of the input as guarded, bit for bit, and nothing in it
// may be non-finite. The level scan and gating still see the raw samples.
TEST(FrameDenoiserBadInput, OutputIsFiniteAndEqualsTheGuardedInputsOutput) {
  const std::vector<float> speech = sample_recording();
  struct Case {
    const char* name;
    std::size_t first, count;  // samples replaced
    float value;
  };
  const Case cases[] = {
      {"one NaN in speech", 60000, 1, kNaN},    {"one 1e30 in speech", 60000, 1, 1e30f},
      {"one -inf in speech", 90011, 1, -kInf},  {"a hop of NaN", 48000, kHop, kNaN},
      {"a second of +inf", 48000, 48000, kInf}, {"a second of -3e38", 48000, 48000, -3e38f},
      {"all NaN", 0, speech.size(), kNaN},      {"all +inf", 0, speech.size(), kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> bad = speech;
    std::vector<float> guarded = speech;
    for (std::size_t i = c.first; i < c.first + c.count; ++i) {
      bad[i] = c.value;
      guarded[i] = expected_guard(c.value);
    }
    const std::vector<float> out = denoise(bad);
    EXPECT_EQ(non_finite(out), 0u);
    EXPECT_EQ(out, denoise(guarded));
  }
}

// After a burst of the loudest samples the guard lets through, the running
// means and the networks settle back: the last second is the clean run's.
TEST(FrameDenoiserBadInput, RecoversAfterABurstAtTheClampingBound) {
  const std::vector<float> speech = sample_recording();
  std::vector<float> burst = speech;
  for (std::size_t i = 24000; i < 24000 + kHop; ++i) burst[i] = (i % 2 ? 1.0f : -1.0f) * kMaxSampleMagnitude;
  const std::vector<float> clean = denoise(speech);
  const std::vector<float> out = denoise(burst);
  EXPECT_EQ(non_finite(out), 0u);
  double err = 0.0, energy = 0.0;
  for (std::size_t i = speech.size() - 48000; i < speech.size(); ++i) {
    err += (out[i] - clean[i]) * (out[i] - clean[i]);
    energy += clean[i] * clean[i];
  }
  ASSERT_GT(energy, 0.0);
  EXPECT_LT(10.0 * std::log10(err / energy), -20.0) << "the last second differs from the clean run";
}

TEST(FrameDenoiserBadInput, PassThroughPassesTheGuardedInput) {
  DenoiseSettings s;
  s.attenuation_limit_db = 0.0f;
  std::vector<float> in = sample_recording();
  in.resize(4 * kHop);
  in[5] = kNaN;
  in[700] = kInf;
  in[900] = 1e20f;
  const std::vector<float> out = denoise(in, s);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], expected_guard(in[i])) << i;
}

// The built-in archive with one configuration line replaced.
ModelBundle bundle_with_line(const std::string& from, const std::string& to) {
  ModelBundle bundle = load_embedded_bundle();
  std::string text;
  for (const auto& section : bundle.config.sections()) {
    text += "[" + section.name() + "]\n";
    for (const auto& [k, v] : section.entries()) text += k + " = " + v + "\n";
  }
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  auto config = ini::parse(text);
  EXPECT_TRUE(config.ok());
  if (config.ok()) bundle.config = std::move(*config);
  return bundle;
}

// Values that would crash, exhaust memory or make every hop fail are each
// refused at construction with one line naming the value.
TEST(FrameDenoiserCreate, RefusesAbsurdConfigurationValues) {
  struct Case {
    const char* from;
    const char* to;
    const char* message;  // a piece of the error
  };
  const Case cases[] = {
      {"hop_size = 480", "hop_size = 0", "hop_size = 0 is out of range"},
      {"hop_size = 480", "hop_size = 1", "hop_size = 1 is out of range (48 to 8192 at 48000 Hz)"},
      {"sr = 48000", "sr = 0", "sr = 0 is out of range"},
      {"fft_size = 960", "fft_size = 1000000000", "fft_size = 1000000000 is out of range"},
      {"df_order = 5", "df_order = 0", "df_order = 0 is out of range"},
      {"df_order = 5", "df_order = 1000000000", "df_order = 1000000000 is out of range"},
      {"df_order = 5", "df_order = 2", "must be greater than the look-ahead of 2 frames"},
      {"df_order = 5", "df_order = 6", "do not match the deep-filter decoder's output"},
      {"df_lookahead = 2", "df_lookahead = 1000000000", "df_lookahead = 1000000000 is out of range"},
      {"conv_lookahead = 2", "conv_lookahead = 300000", "conv_lookahead = 300000 is out of range"},
      {"conv_lookahead = 2", "conv_lookahead = 18446744073709551615", "is out of range"},
      {"nb_erb = 32", "nb_erb = 1000000000", "nb_erb = 1000000000 is out of range"},
      {"nb_df = 96", "nb_df = 0", "nb_df = 0 is out of range"},
      {"min_nb_erb_freqs = 2", "min_nb_erb_freqs = 4000000000",
       "min_nb_erb_freqs = 4000000000 is out of range"},
      {"conv_ch = 64", "conv_ch = 0", "conv_ch = 0 is out of range"},
      {"norm_alpha = 0.99", "norm_tau = -1", "outside 0 to 1"},
      {"norm_alpha = 0.99", "norm_alpha = nan", "outside 0 to 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto d = FrameDenoiser::create(bundle_with_line(c.from, c.to), {});
    ASSERT_FALSE(d.ok());
    const std::string text = d.error().full();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
  for (uint64_t channels : {0u, 17u}) {
    DenoiseSettings s;
    s.channels = channels;
    auto d = FrameDenoiser::create(load_embedded_bundle(), s);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message().find("channel count"), std::string::npos) << d.error().message();
  }
}

// A look-ahead of 300,000 frames once took 2.2 GB before failing.
TEST(FrameDenoiserCreate, RefusingALongLookAheadCostsNoMemory) {
  ModelBundle bundle = bundle_with_line("conv_lookahead = 2", "conv_lookahead = 300000");
  auto peak = [](ModelBundle b) {
    return testing::run_measuring_peak_memory(
        [&] { return FrameDenoiser::create(std::move(b), {}).ok() ? 1 : 0; });
  };
  const auto good = peak(load_embedded_bundle());
  const auto bad = peak(std::move(bundle));
  ASSERT_TRUE(good.exited && bad.exited);
  EXPECT_EQ(bad.exit_code, 0);
  // No more than a valid construction takes, with slack for the allocator.
  EXPECT_LT(bad.peak_growth_kib, good.peak_growth_kib + 32 * 1024);
}

}  // namespace
}  // namespace quenda::denoiser

/*
 * Checks the spectral front end of one channel, largely against slow, direct references computed
 * in double. A state is created from a geometry; per hop, analysis turns samples into bins,
 * erb_feature and complex_feature derive normalised features from bins, and synthesis turns bins
 * back into samples. The state carries memory between hops, namely the overlap buffers of both
 * transforms and the running means of both features. Tests over several hops therefore advance
 * their own means or overlap-add buffer in step with it. Buffers of the wrong length panic, and
 * the per-hop calls must not allocate.
 */
#include "quenda/denoiser/spectral.hpp"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/common/panic.hpp"
#include "quenda/testing/count_allocations.hpp"
#include "quenda/testing/panic_message.hpp"

namespace quenda::denoiser {
namespace {

using quenda::testing::panic_message;

// A front end at 48 kHz; the defaults are the built-in model's.
ModelGeometry geometry(std::size_t fft_size = 960, std::size_t hop_size = 480, std::size_t nb_erb = 32,
                       std::size_t min_nb_erb_freqs = 2, std::size_t nb_df = 96) {
  return {.sr = 48000,
          .fft_size = fft_size,
          .hop_size = hop_size,
          .nb_erb = nb_erb,
          .min_nb_erb_freqs = min_nb_erb_freqs,
          .nb_df = nb_df};
}

std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amp, amp);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

std::vector<Complex> random_spectrum(std::size_t n, unsigned seed) {
  const auto re = noise(n, seed, 2.0f);
  const auto im = noise(n, seed + 1, 2.0f);
  std::vector<Complex> s(n);
  for (std::size_t k = 0; k < n; ++k) s[k] = Complex(re[k], im[k]);
  return s;
}

// Plain DFT / inverse DFT in double, as references for the windowed frames.
std::vector<std::complex<double>> dft(const std::vector<double>& x) {
  // A real input of n samples has n / 2 + 1 distinct bins; the rest mirror them. Taking k * t
  // modulo n keeps the angle within one turn, which preserves accuracy for large products.
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t t = 0; t < n; ++t)
      out[k] += x[t] * std::polar(1.0, -2.0 * std::numbers::pi * double(k * t % n) / double(n));
  return out;
}
std::vector<double> idft(const std::vector<Complex>& bins, std::size_t n) {
  // The half spectrum is extended by conjugate symmetry: for n = 16, bin 10 is the conjugate of
  // bin 6. Imaginary parts of DC and, for even n, of bin n / 2 are dropped, since a real signal
  // has none there. There is no division by n, because the analysis side already applies
  // window_norm.
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    double acc = 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::complex<double> c;
      c = k < bins.size() ? std::complex<double>(bins[k].real(), bins[k].imag())
                          : std::conj(std::complex<double>(bins[n - k].real(), bins[n - k].imag()));
      if (k == 0 || 2 * k == n) c = {c.real(), 0.0};
      acc += (c * std::polar(1.0, 2.0 * std::numbers::pi * double(k * t % n) / double(n))).real();
    }
    out[t] = acc;
  }
  return out;
}

TEST(ErbBandWidths, MatchesTheBuiltInModelLayout) {
  const std::vector<std::size_t> want = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                         7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  // Bins are 48000 / 960 = 50 Hz wide. The first 13 bands sit at the minimum of 2 bins, or 100 Hz,
  // and the last spans 67 bins; together they make 481.
  EXPECT_EQ(erb_band_widths(48000, 960, 32, 2), want);
}

TEST(ErbBandWidths, AlwaysCoverTheWholeSpectrum) {
  struct Case {
    std::size_t sr, fft, bands, min;
  };
  const Case cases[] = {{48000, 960, 32, 2}, {48000, 960, 32, 0},  {16000, 320, 32, 1}, {48000, 960, 64, 0},
                        {48000, 960, 64, 3}, {44100, 1024, 24, 2}, {8000, 16, 4, 1},    {48000, 960, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sr << "/" << c.fft << "/" << c.bands << "/" << c.min);
    const auto w = erb_band_widths(c.sr, c.fft, c.bands, c.min);
    ASSERT_EQ(w.size(), c.bands);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      sum += w[i];
      // The last band is exempt from the minimum; here only the total of fft / 2 + 1 bins
      // constrains it.
      if (i + 1 < w.size()) {
        EXPECT_GE(w[i], c.min) << "band " << i;
      }
    }
    EXPECT_EQ(sum, c.fft / 2 + 1);
  }
  EXPECT_TRUE(erb_band_widths(48000, 960, 0, 2).empty());
}

TEST(ChannelSpectralState, RefusesAWindowShorterThanTwoHops) {
  // Two hops of 480 need 960 samples, so 959 is one too short, and the default 960 sits right at
  // the bound and is accepted.
  EXPECT_EQ(panic_message([] { ChannelSpectralState::create(geometry(959, 480)); }),
            "assertion failed: hop_size * 2 <= fft_size");
  EXPECT_EQ(panic_message([] { ChannelSpectralState::create(geometry()); }), "<no panic>");
}

TEST(ChannelSpectralState, BuildsTheBuiltInModelState) {
  auto s = ChannelSpectralState::create(geometry());
  EXPECT_EQ(s.bin_count(), 481u);
  EXPECT_EQ(s.window_norm(), 1.0f / 960.0f);
  EXPECT_EQ(s.erb_widths().size(), 32u);
  EXPECT_EQ(s.analysis_overlap().size(), 480u);
  EXPECT_EQ(s.synthesis_overlap().size(), 480u);

  const auto w = s.window();
  ASSERT_EQ(w.size(), 960u);
  // The values fit w[i] = sin(pi/2 * sin^2(pi * (i + 0.5) / 960)). At i = 0 the inner sine is
  // about 0.001636 and its square 2.68e-6, which times pi/2 gives 4.2e-6; in the middle the result
  // rounds to 1.0f.
  EXPECT_NEAR(w[0], 4.2e-6f, 0.1e-6f);
  EXPECT_EQ(w[479], 1.0f);
  EXPECT_EQ(w[480], 1.0f);
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_EQ(w[i], w[959 - i]) << i;
    // A sample is multiplied by the window once in analysis and once in synthesis, so its weight
    // in a frame is w squared. The weights of the two frames that overlap on it must add up to 1
    // for the signal to come back at its own level.
    EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6f) << i;
  }
}

// A new state is ready for its first hop: the running means are on their
// start ramps, with no reset asked of the caller.
TEST(ChannelSpectralState, RunningMeansStartOnTheirRamps) {
  auto s = ChannelSpectralState::create(geometry());
  auto erb = s.erb_mean_state();
  ASSERT_EQ(erb.size(), 32u);
  EXPECT_EQ(erb[0], -60.0f);
  // The ramp is linear from -60 to -90: 32 bands have 31 steps between them, each -30 / 31 =
  // -0.96774.
  EXPECT_FLOAT_EQ(erb[1], -60.967743f);
  EXPECT_FLOAT_EQ(erb[31], -90.0f);
  auto unit = s.spec_unit_state();
  ASSERT_EQ(unit.size(), 96u);
  EXPECT_EQ(unit[0], 0.001f);
  // Here 95 steps lead from 0.001 down to 0.0001, so one step is about 9.47e-6.
  EXPECT_NEAR(unit[1], 0.00099053f, 1e-8f);
  EXPECT_NEAR(unit[95], 0.0001f, 1e-9f);
  // One band or one bin has no slope: it starts at the top value.
  auto one = ChannelSpectralState::create(geometry(960, 480, 1, 2, 1));
  ASSERT_EQ(one.erb_mean_state().size(), 1u);
  EXPECT_EQ(one.erb_mean_state()[0], -60.0f);
  ASSERT_EQ(one.spec_unit_state().size(), 1u);
  EXPECT_EQ(one.spec_unit_state()[0], 0.001f);
}

TEST(ChannelSpectralState, AnalysisThenSynthesisDelaysByOneWindowMinusHop) {
  const std::size_t hop = 480, fft = 960, hops = 12;
  auto s = ChannelSpectralState::create(geometry(fft, hop));
  const auto input = noise(hop * hops, 42);
  std::vector<Complex> spec(s.bin_count());
  std::vector<float> out(hop * hops);
  for (std::size_t h = 0; h < hops; ++h) {
    // Feeding the spectrum straight back exercises both overlap memories together. The 1 / 960
    // norm in analysis cancels the factor of 960 from the unscaled inverse, so the output needs no
    // gain correction.
    s.analysis(std::span(input).subspan(h * hop, hop), spec);
    s.synthesis(spec, std::span(out).subspan(h * hop, hop));
  }
  // The first hop only carries the transform's rounding residue of the
  // zero-filled analysis memory, far below the signal level.
  for (std::size_t i = 0; i < hop; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6f) << i;
  for (std::size_t i = hop; i < out.size(); ++i) EXPECT_NEAR(out[i], input[i - (fft - hop)], 2e-6f) << i;
}

// Analysis and synthesis follow plain windowed-frame STFT and overlap-add,
// also when the window covers more than two hops.
TEST(ChannelSpectralState, AnalysisAndSynthesisMatchWindowedFrameReference) {
  struct Case {
    std::size_t fft, hop;
  };
  // 12/4 and 15/5 have windows three hops long, where a sample lies in three frames; 15 is also an
  // odd length, which has no Nyquist bin.
  for (const auto c : {Case{12, 4}, Case{16, 8}, Case{15, 5}, Case{960, 480}}) {
    SCOPED_TRACE(::testing::Message() << c.fft << "/" << c.hop);
    const std::size_t hops = 6, l = c.fft - c.hop;
    auto s = ChannelSpectralState::create(geometry(c.fft, c.hop, 4, 1, 2));
    const auto w = s.window();
    const auto input = noise(c.hop * hops, 3);
    // These l zeros stand for the empty memory of a new state. With 12/4 the first frame is 8
    // zeros followed by the first 4 samples.
    std::vector<double> padded(l, 0.0);
    padded.insert(padded.end(), input.begin(), input.end());

    std::vector<double> ola((hops + 3) * c.hop + c.fft, 0.0);
    std::vector<Complex> spec(s.bin_count());
    std::vector<float> out(c.hop);
    for (std::size_t h = 0; h < hops; ++h) {
      s.analysis(std::span(input).subspan(h * c.hop, c.hop), spec);
      std::vector<double> frame(c.fft);
      for (std::size_t i = 0; i < c.fft; ++i) frame[i] = padded[h * c.hop + i] * w[i];
      const auto want = dft(frame);
      const double tol = 1e-6 * double(c.fft);
      for (std::size_t k = 0; k < spec.size(); ++k) {
        EXPECT_NEAR(spec[k].real(), want[k].real() * s.window_norm(), tol) << "hop " << h << " bin " << k;
        EXPECT_NEAR(spec[k].imag(), want[k].imag() * s.window_norm(), tol) << "hop " << h << " bin " << k;
      }

      // Synthesis gets its own random bins rather than those from analysis, so an error in one
      // half cannot be hidden by the other.
      const auto synth_in = random_spectrum(s.bin_count(), 100 + unsigned(h));
      s.synthesis(synth_in, out);
      const auto y = idft(synth_in, c.fft);
      // The whole frame is added, but only its first hop is compared: later frames start at (h +
      // 1) * hop or beyond, so those samples are complete while the rest still wait for more.
      for (std::size_t i = 0; i < c.fft; ++i) ola[h * c.hop + i] += y[i] * w[i];
      for (std::size_t i = 0; i < c.hop; ++i)
        EXPECT_NEAR(out[i], ola[h * c.hop + i], 1e-4 * double(c.fft)) << "hop " << h << " sample " << i;
    }
  }
}

TEST(ChannelSpectralState, SynthesisLeavesItsInputAloneAndIgnoresImaginaryDc) {
  auto a = ChannelSpectralState::create(geometry());
  auto b = ChannelSpectralState::create(geometry());
  auto spec = random_spectrum(481, 9);
  spec[0] = Complex(spec[0].real(), 0.0f);
  spec[480] = Complex(spec[480].real(), 0.0f);
  auto odd = spec;
  odd[0] = Complex(odd[0].real(), 3.5f);
  const auto odd_before = odd;
  std::vector<float> out_a(480), out_b(480);
  for (int hop = 0; hop < 3; ++hop) {
    a.synthesis(spec, out_a);
    b.synthesis(odd, out_b);
    // Equality over three hops shows that the imaginary part of DC does not leak through the
    // overlap memory either. The Nyquist bin is real in both inputs, so DC is the one difference.
    EXPECT_EQ(out_a, out_b) << "hop " << hop;
  }
  EXPECT_EQ(odd, odd_before);
  EXPECT_NE(out_a, std::vector<float>(480, 0.0f));
}

TEST(ChannelSpectralState, WrongBufferLengthsStopTheThread) {
  auto s = ChannelSpectralState::create(geometry());
  std::vector<float> hop(480), short_hop(479);
  std::vector<Complex> spec(481), short_spec(480);
  EXPECT_EQ(panic_message([&] { s.analysis(hop, short_spec); }), "FFT forward failed");
  const auto msg = panic_message([&] { s.synthesis(short_spec, hop); });
  EXPECT_EQ(msg.rfind("Error during fft_inverse: ", 0), 0u) << msg;
  EXPECT_GT(msg.size(), std::string("Error during fft_inverse: ").size());
  EXPECT_NE(panic_message([&] { s.analysis(short_hop, spec); }), "<no panic>");
  EXPECT_NE(panic_message([&] { s.synthesis(spec, short_hop); }), "<no panic>");
  std::vector<Complex> df(96);
  // The feature covers nb_df = 96 bins, so 95 is one too few.
  EXPECT_NE(panic_message([&] { s.complex_feature(std::span(spec).first(95), 0.99f, df); }), "<no panic>");
}

TEST(ChannelSpectralState, ZeroSpectrumGivesTheFloorAndMovesTheMeans) {
  auto s = ChannelSpectralState::create(geometry());
  const std::vector<Complex> zeros(481);
  std::vector<float> erb(32);
  s.erb_feature(zeros, 0.99f, erb);
  // Zero power becomes 10 * log10(1e-10) = -100 dB. The mean moves first, to -60 * 0.99 - 100 *
  // 0.01 = -60.4, and the feature uses the moved mean: (-100 + 60.4) / 40 = -0.99.
  EXPECT_NEAR(s.erb_mean_state()[0], -60.4f, 1e-4f);
  EXPECT_NEAR(erb[0], -0.99f, 1e-5f);
  EXPECT_NEAR(erb[31], (-100.0f - (-90.0f * 0.99f - 1.0f)) / 40.0f, 1e-5f);

  // The buffer is prefilled with 7s so that a zero result proves the call wrote it.
  std::vector<Complex> df(96, Complex(7, 7));
  s.complex_feature(zeros, 0.99f, df);
  EXPECT_EQ(df[0], Complex(0, 0));
  EXPECT_NEAR(s.spec_unit_state()[0], 0.00099f, 1e-9f);
}

TEST(ChannelSpectralState, ErbFeatureIsTheNormalisedBandPowerInDb) {
  auto s = ChannelSpectralState::create(geometry());
  std::vector<float> means(s.erb_mean_state().begin(), s.erb_mean_state().end());
  const auto widths = std::vector<std::size_t>(s.erb_widths().begin(), s.erb_widths().end());
  const float alpha = 0.9f;
  std::vector<float> erb(32);
  for (unsigned round = 0; round < 3; ++round) {
    const auto spec = random_spectrum(481, 20 + round);
    s.erb_feature(spec, alpha, erb);
    std::size_t bin = 0;
    for (std::size_t b = 0; b < 32; ++b) {
      double power = 0;
      for (std::size_t j = 0; j < widths[b]; ++j, ++bin) power += std::norm(std::complex<double>(spec[bin]));
      const double db = 10.0 * std::log10(power / double(widths[b]) + 1e-10);
      const double mean = means[b] * alpha + (1.0 - alpha) * db;
      // Kept as float so that the reference carries single-precision rounding into the next round,
      // as the state does.
      means[b] = static_cast<float>(mean);
      EXPECT_NEAR(erb[b], (db - mean) / 40.0, 1e-5) << "round " << round << " band " << b;
      EXPECT_NEAR(s.erb_mean_state()[b], mean, 1e-3) << "band " << b;
    }
  }
}

TEST(ChannelSpectralState, ZeroWidthBandsConsumeNoBins) {
  // Dense bands with no minimum make some low bands empty.
  auto s = ChannelSpectralState::create(geometry(960, 480, 64, 0));
  const auto widths = std::vector<std::size_t>(s.erb_widths().begin(), s.erb_widths().end());
  // Without an empty band the rest would prove nothing about one, so the layout is checked first.
  ASSERT_NE(std::find(widths.begin(), widths.end(), 0u), widths.end()) << "layout has no empty band";
  const std::vector<float> start(s.erb_mean_state().begin(), s.erb_mean_state().end());
  const auto spec = random_spectrum(481, 77);
  const float alpha = 0.99f;
  std::vector<float> erb(64);
  s.erb_feature(spec, alpha, erb);
  std::size_t bin = 0;
  for (std::size_t b = 0; b < widths.size(); ++b) {
    // An empty band is the dB floor; a band takes the next widths[b] bins.
    double power = 0;
    for (std::size_t j = 0; j < widths[b]; ++j, ++bin) power += std::norm(std::complex<double>(spec[bin]));
    // Zero width would make the average 0 / 0, so the reference gives an empty band the value that
    // 1e-10 alone produces.
    const double db = widths[b] == 0 ? -100.0 : 10.0 * std::log10(power / double(widths[b]) + 1e-10);
    const double mean = start[b] * alpha + (1.0 - alpha) * db;
    EXPECT_NEAR(erb[b], (db - mean) / 40.0, 1e-5) << b;
  }
  EXPECT_EQ(bin, 481u);
}

TEST(ChannelSpectralState, ComplexFeatureKeepsPhaseAndDividesBySqrtOfMeanMagnitude) {
  auto s = ChannelSpectralState::create(geometry());
  std::vector<float> means(s.spec_unit_state().begin(), s.spec_unit_state().end());
  const float alpha = 0.99f;
  std::vector<Complex> df(96);
  for (unsigned round = 0; round < 2; ++round) {
    const auto spec = random_spectrum(481, 50 + round);
    const auto spec_before = spec;
    s.complex_feature(spec, alpha, df);
    EXPECT_EQ(spec, spec_before);
    for (std::size_t k = 0; k < 96; ++k) {
      const double m = std::abs(std::complex<double>(spec[k]));
      // The mean is updated before it divides. For bin 0 with magnitude 1 in the first round it is
      // 0.001 * 0.99 + 1 * 0.01 = 0.01099; the root is about 0.105 and the output magnitude about
      // 9.54. The divisor is a positive real, so the phase stays.
      const double mean = means[k] * alpha + m * (1.0 - alpha);
      means[k] = static_cast<float>(mean);
      const auto want = std::complex<double>(spec[k]) / std::sqrt(mean);
      EXPECT_NEAR(df[k].real(), want.real(), 1e-3 * std::abs(want) + 1e-6) << k;
      EXPECT_NEAR(df[k].imag(), want.imag(), 1e-3 * std::abs(want) + 1e-6) << k;
    }
  }
}

TEST(ChannelSpectralState, PerHopCallsDoNotAllocate) {
  auto s = ChannelSpectralState::create(geometry());
  const auto input = noise(480, 8);
  std::vector<Complex> spec(481), df(96);
  std::vector<float> erb(32), out(480);
  {
    testing::CountAllocations counter;
    for (int hop = 0; hop < 4; ++hop) {
      s.analysis(input, spec);
      s.erb_feature(spec, 0.99f, erb);
      s.complex_feature(spec, 0.99f, df);
      s.synthesis(spec, out);
    }
    // Counting stops before the EXPECT, because the test macros may allocate on their own.
    counter.stop();
    EXPECT_EQ(counter.count(), 0u);
  }
  // The counter does see allocations.
  testing::CountAllocations counter;
  // A counter that never counted would let the check above pass, so a known allocation has to
  // register.
  auto* probe = new std::vector<float>(3);
  counter.stop();
  delete probe;
  EXPECT_GE(counter.count(), 1u);
}

}  // namespace
}  // namespace quenda::denoiser

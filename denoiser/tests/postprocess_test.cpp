/*
 * Checks the arithmetic that turns gains and filter coefficients into an enhanced spectrum, from
 * the choice of stages by lsnr to the final attenuation. Spectra of several channels lie in one
 * flat buffer, channel after channel, and the processing functions change the spectrum they are
 * given. The deep filter takes its input from a SpectrumQueue, so its tests fill a queue first.
 * Many comparisons are exact, so reference formulas repeat the order of the float operations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/postprocess.hpp"

namespace quenda::denoiser {
namespace {

std::vector<Complex> ramp(std::size_t n, float start = 1.0f) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = Complex(start + static_cast<float>(i), -0.5f * static_cast<float>(i));
  return v;
}

// An lsnr outside the range from min to max_gain switches both stages off; inside it, max_df alone
// decides on the deep filter. NaN compares false with everything, so a check written as a
// rejection lets it through.
TEST(Stages, ThresholdsPassInclusivelyAndNaNPassesEverything) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float lsnr, min, max_gain, max_df;
    bool gains, df;
  };
  const Case cases[] = {
      {-15.0f, -15.0f, 35.0f, 35.0f, true, true},    // equal to the lower bound
      {35.0f, -15.0f, 35.0f, 35.0f, true, true},     // equal to the upper bounds
      {nan, -15.0f, 35.0f, 35.0f, true, true},       // NaN passes every test
      {-15.5f, -15.0f, 35.0f, 35.0f, false, false},  // below the lower bound
      {35.5f, -15.0f, 35.0f, 40.0f, false, false},   // above gains: no deep filter either
      {20.0f, -15.0f, 35.0f, 10.0f, true, false},    // between df and gain bounds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lsnr);
    Stages s = stages_for(c.lsnr, c.min, c.max_gain, c.max_df);
    EXPECT_EQ(s.erb_gains, c.gains);
    EXPECT_EQ(s.deep_filter, c.df);
  }
}

// The expected values agree with exp(-hop / (sr * tau)). For 480, 48000 and 100 that is
// exp(-0.0001), about 0.9999: three decimals would round it to 1.000, and an alpha of 1 would stop
// a running mean from moving, so a fourth decimal is used.
TEST(AlphaFromTimeConstant, RoundsToTheFewestDecimalsBelowOne) {
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 1.0f), 0.99f);
  EXPECT_EQ(alpha_from_time_constant(16000, 160, 0.5f), 0.98f);
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 10.0f), 0.999f);
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 100.0f), 0.9999f);
  // a0 >= 1 cannot be rounded below 1: the loop still ends.
  EXPECT_GE(alpha_from_time_constant(48000, 480, -1.0f), 1.0f);
  EXPECT_GE(alpha_from_time_constant(48000, 0, 1.0f), 1.0f);
}

TEST(BandGains, ScaleEachBandAndLeaveTheRest) {
  const std::vector<std::size_t> widths = {2, 0, 3, 4};
  struct Case {
    std::vector<float> gains;
    std::vector<float> per_bin;  // expected factor per bin (9 bins)
  };
  // The band of width 0 still uses up its gain: 5.0 appears in no bin, and 3.0 goes to bins 2 to
  // 4. When gains run out, the remaining bands keep factor 1.
  const Case cases[] = {
      {{2.0f, 5.0f, 3.0f, 0.5f}, {2, 2, 3, 3, 3, 0.5f, 0.5f, 0.5f, 0.5f}},
      {{2.0f, 5.0f}, {2, 2, 1, 1, 1, 1, 1, 1, 1}},  // fewer gains than bands
  };
  for (const auto& c : cases) {
    auto spectrum = ramp(9);
    const auto original = spectrum;
    apply_band_gains(widths, spectrum, c.gains);
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(spectrum[i].real(), original[i].real() * c.per_bin[i]) << i;
      EXPECT_EQ(spectrum[i].imag(), original[i].imag() * c.per_bin[i]) << i;
    }
  }
  // The widths add up to 9, so 8 bins panic even though these gains would change nothing.
  auto short_spectrum = ramp(8);
  const std::vector<float> gains = {1, 1, 1, 1};
  EXPECT_THROW(apply_band_gains(widths, short_spectrum, gains), Panic);
}

TEST(Postfilter, ChunksOfFourLeaveTheTailUntouched) {
  // Two channels of 481 bins as one sequence: chunk 120 spans bin 480 of
  // channel 0 and bins 0..2 of channel 1; bins 479 and 480 of channel 1 stay.
  const std::size_t n = 962;
  std::vector<Complex> noisy(n, Complex(1.0f, 1.0f));
  std::vector<Complex> enhanced(n, Complex(0.3f, 0.4f));
  spectral_postfilter(noisy, enhanced, 0.02f);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    if (i < 960) EXPECT_NE(enhanced[i], Complex(0.3f, 0.4f));
    else EXPECT_EQ(enhanced[i], Complex(0.3f, 0.4f));
  }
  // A single channel is 120 * 4 + 1 bins, so bin 480 is left over here, whereas in the two-channel
  // run above it belongs to a full chunk.
  std::vector<Complex> one_channel(481, Complex(0.3f, 0.4f));
  spectral_postfilter(std::vector<Complex>(481, Complex(1.0f, 1.0f)), one_channel, 0.02f);
  EXPECT_EQ(one_channel[480], Complex(0.3f, 0.4f));
  EXPECT_NE(one_channel[479], Complex(0.3f, 0.4f));
}

TEST(Postfilter, FollowsTheGainCurve) {
  const float beta = 0.02f;
  const std::vector<Complex> noisy = {{1, 0}, {0, 2}, {3, 4}, {1, 1}};
  // The gains |enhanced| / |noisy| are 0.5, 1, 10 and 0. Four bins make exactly one chunk, so none
  // is skipped as tail.
  std::vector<Complex> enhanced = {{0.5f, 0}, {0, 2}, {30, 40}, {0, 0}};
  spectral_postfilter(noisy, enhanced, beta);
  // g = 0.5: pf = (1.02 * 0.5 / (1 + 0.02 * (0.5 / (0.5 sin(pi/4)))^2)) / 0.5
  const float g = 0.5f;
  // Here g / g_sin is about 1.414 and its square 2, so pf = (0.51 / 1.04) / 0.5, about 0.981, and
  // 0.5 becomes about 0.490. At g = 1 the sine is 1, and 1.02 / 1.02 leaves the bin as it was.
  const float g_sin = g * std::sin(g * 3.1415927f * 0.5f);
  const float pf = ((1.0f + beta) * g / (1.0f + beta * ((g / g_sin) * (g / g_sin)))) / g;
  EXPECT_EQ(enhanced[0], Complex(0.5f * pf, 0.0f));
  EXPECT_EQ(enhanced[1], Complex(0.0f, 2.0f));    // g = 1 keeps its value
  EXPECT_EQ(enhanced[2], Complex(30.0f, 40.0f));  // clamped to 1: unchanged
  EXPECT_EQ(enhanced[3], Complex(0.0f, 0.0f));    // g clamped to 1e-12
  std::vector<Complex> unchanged = {{0.25f, 0.5f}, {1, 2}, {3, 4}, {5, 6}};
  const auto before = unchanged;
  // With beta 0 the formula collapses to g / g = 1, so the filter has no effect.
  spectral_postfilter(noisy, unchanged, 0.0f);
  EXPECT_EQ(unchanged, before);
}

TEST(Attenuation, ScalesByOneMinusTheLimit) {
  std::vector<Complex> v = {{2.0f, -4.0f}, {1.0f, 0.5f}};
  scale_by_attenuation(v, 0.25f);
  EXPECT_EQ(v[0], Complex(1.5f, -3.0f));
  EXPECT_EQ(v[1], Complex(0.75f, 0.375f));
}

// A tap history of `count` spectra of `channels` x `bins`, spectrum t holding
// (t + 1) * (bin + 1) + i * channel in every bin.
SpectrumQueue taps(std::size_t count, std::size_t channels, std::size_t bins) {
  SpectrumQueue q(count, channels * bins);
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<Complex> s(channels * bins);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t f = 0; f < bins; ++f)
        s[c * bins + f] = Complex(static_cast<float>((t + 1) * (f + 1)), static_cast<float>(c));
    // Pushing in order of t makes at(0) the oldest spectrum and at(count - 1) the newest.
    q.push_back(s);
  }
  return q;
}

TEST(DeepFilter, PicksTheNewestTapAndLeavesHighBins) {
  const std::size_t nb_df = 3, order = 5, bins = 6;
  auto history = taps(order, 1, bins);
  std::vector<float> coefs(nb_df * order * 2, 0.0f);
  // Coefficients are pairs of real and imaginary part, laid out by bin, then tap. For bin 1 the
  // newest tap is at (1 * 5 + 4) * 2 = 18.
  for (std::size_t f = 0; f < nb_df; ++f) coefs[(f * order + (order - 1)) * 2] = 1.0f;  // (1, 0) at tap 4
  std::vector<Complex> spectrum(bins, Complex(9.0f, 9.0f));
  ASSERT_TRUE(apply_deep_filter(history, coefs, nb_df, order, bins, spectrum).ok());
  for (std::size_t f = 0; f < nb_df; ++f) EXPECT_EQ(spectrum[f], history.at(order - 1)[f]);
  for (std::size_t f = nb_df; f < bins; ++f) EXPECT_EQ(spectrum[f], Complex(9.0f, 9.0f));
}

TEST(DeepFilter, SumsComplexProductsOverTheStoredTapsOnly) {
  const std::size_t nb_df = 2, order = 5, bins = 4, channels = 2;
  // Three spectra meet a filter of order 5: the coefficients of taps 3 and 4 go unused, but the
  // stride in coefs stays 5. Channel 1, bin 0, tap 2 starts at ((1 * 2 + 0) * 5 + 2) * 2 = 24.
  auto history = taps(3, channels, bins);  // shorter than the filter order
  std::vector<float> coefs(channels * nb_df * order * 2);
  for (std::size_t i = 0; i < coefs.size(); ++i) coefs[i] = 0.1f * static_cast<float>(i % 7) - 0.2f;
  std::vector<Complex> spectrum(channels * bins, Complex(5.0f, 5.0f));
  ASSERT_TRUE(apply_deep_filter(history, coefs, nb_df, order, bins, spectrum).ok());
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t f = 0; f < nb_df; ++f) {
      float re = 0.0f, im = 0.0f;
      for (std::size_t t = 0; t < 3; ++t) {
        const Complex x = history.at(t)[c * bins + f];
        const float are = coefs[((c * nb_df + f) * order + t) * 2];
        const float aim = coefs[((c * nb_df + f) * order + t) * 2 + 1];
        re += are * x.real() - aim * x.imag();
        im += are * x.imag() + aim * x.real();
      }
      EXPECT_EQ(spectrum[c * bins + f], Complex(re, im)) << c << "," << f;
    }
    EXPECT_EQ(spectrum[c * bins + 2], Complex(5.0f, 5.0f));
  }
  // All-zero coefficients zero the low bins only.
  std::vector<float> zeros(coefs.size(), 0.0f);
  // The low bins still hold the previous result; the zeros show that it is overwritten, not added
  // to.
  ASSERT_TRUE(apply_deep_filter(history, zeros, nb_df, order, bins, spectrum).ok());
  EXPECT_EQ(spectrum[0], Complex(0.0f, 0.0f));
  EXPECT_EQ(spectrum[3], Complex(5.0f, 5.0f));
}

TEST(DeepFilter, WrongSizesAreErrorsAndAnEmptyQueuePanics) {
  auto history = taps(5, 1, 4);
  std::vector<Complex> spectrum(4);
  // One channel, 2 bins, order 5 and 2 floats per coefficient need 20 floats. Below, a spectrum of
  // 5 bins meets a history of 4. Both are returned as errors, while the empty queue panics
  // although its sizes fit.
  EXPECT_FALSE(apply_deep_filter(history, std::vector<float>(3), 2, 5, 4, spectrum).ok());
  std::vector<Complex> wrong(5);
  EXPECT_FALSE(apply_deep_filter(history, std::vector<float>(20), 2, 5, 4, wrong).ok());
  SpectrumQueue empty(5, 4);
  EXPECT_THROW((void)apply_deep_filter(empty, std::vector<float>(20), 2, 5, 4, spectrum), Panic);
}

TEST(SpectrumQueue, KeepsOrderAcrossRecycledSlots) {
  SpectrumQueue q(3, 2);
  for (int i = 0; i < 3; ++i) q.push_back(std::vector<Complex>(2, Complex(static_cast<float>(i), 0)));
  EXPECT_THROW(q.push_back(std::vector<Complex>(2)), Panic);
  // After the push of i = 3 the queue holds 1, 2 and 3, so at(0) is i - 2. Seven rounds go past
  // the capacity of 3 more than twice.
  for (int i = 3; i < 10; ++i) {
    q.pop_front();
    q.push_back(std::vector<Complex>(2, Complex(static_cast<float>(i), 0)));
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q.at(0)[0].real(), static_cast<float>(i - 2));
    EXPECT_EQ(q.at(2)[1].real(), static_cast<float>(i));
  }
  EXPECT_THROW((void)q.at(3), Panic);
}

}  // namespace
}  // namespace quenda::denoiser

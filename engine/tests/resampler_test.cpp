/*
 * Checks Resampler on two levels: the coefficients in its table rows and the samples it streams
 * out. Most streaming tests go through drive, which feeds one input and then interpolates until
 * the phase reaches 1, so the step (input rate over output rate) decides how many outputs an input
 * yields. Where rates differ, the cutoff is the output to input ratio capped at 1. The half-phase
 * test makes the calls by hand to stop at a chosen phase, and recomputes that output from a table
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "pipeline/resampler.hpp"

namespace quenda::engine {
namespace {

// Runs `input` through `r` by the drive rule and returns every output.
std::vector<float> drive(Resampler& r, const std::vector<float>& input, double step) {
  // A step of 1/3 gives about three outputs per input, while a step of 2.0 gives one output for
  // every second input.
  std::vector<float> out;
  for (float x : input) {
    r.feed(x);
    while (r.phase() < 1.0) out.push_back(r.interpolate(step));
  }
  return out;
}

struct TapCheck {
  double cutoff;
  std::size_t row;
  std::size_t tap;
  double expected;
};

TEST(Resampler, TableMatchesWorkedValues) {
  // The kernel's centre moves from tap 11 at row 0, through 11.5 at row 128, to tap 12 at row 256.
  // Taps equally far from the centre match: 10 and 13 of row 128 are both -0.19915.
  const TapCheck checks[] = {
      {1.0, 0, 11, 1.0},         {1.0, 256, 12, 1.0},       {1.0, 128, 11, 0.63214},
      {1.0, 128, 12, 0.63214},   {1.0, 128, 10, -0.19915},  {1.0, 128, 13, -0.19915},
      {1.0, 128, 9, 0.10661},    {1.0, 128, 14, 0.10661},   {0.91875, 0, 11, 0.91876},
      {0.91875, 0, 10, 0.07814}, {0.91875, 0, 12, 0.07814},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(testing::Message() << "cutoff " << c.cutoff << " row " << c.row << " tap " << c.tap);
    const Resampler r = Resampler::create(c.cutoff);
    EXPECT_NEAR(r.table_row(c.row)[c.tap], c.expected, 6e-6);
  }
}

TEST(Resampler, IntegerOffsetRowsAreUnitImpulsesAtCutoffOne) {
  const Resampler r = Resampler::create(1.0);
  for (std::size_t row : {std::size_t{0}, std::size_t{256}}) {
    const std::size_t centre = row == 0 ? 11 : 12;
    for (std::size_t i = 0; i < Resampler::kTaps; ++i) {
      SCOPED_TRACE(testing::Message() << "row " << row << " tap " << i);
      // The other taps only have to be negligible, because the sine of a rounded multiple of pi
      // need not be exactly zero.
      if (i == centre) EXPECT_EQ(r.table_row(row)[i], 1.0f);
      else EXPECT_LT(std::fabs(r.table_row(row)[i]), 4e-17f);
    }
  }
}

TEST(Resampler, EveryRowSumsToOneAndHalfRowIsSymmetric) {
  for (double cutoff : {1.0, 0.91875, 0.5, 1.0 / 3.0}) {
    SCOPED_TRACE(cutoff);
    const Resampler r = Resampler::create(cutoff);
    for (std::size_t row = 0; row < Resampler::kRows; ++row) {
      // A row sum of 1 keeps a constant input at its level whatever the phase.
      double sum = 0;
      for (float v : r.table_row(row)) sum += v;
      ASSERT_NEAR(sum, 1.0, 1e-6) << "row " << row;
    }
    // Offset 11.5 sits midway between taps 11 and 12.
    for (std::size_t i = 0; i < Resampler::kTaps; ++i)
      EXPECT_NEAR(r.table_row(128)[i], r.table_row(128)[23 - i], 1e-7);
  }
}

TEST(Resampler, EqualRatesDelayByTwelveSamples) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> input(2000);
  for (auto& x : input) x = dist(rng);
  Resampler r = Resampler::create(1.0);
  const std::vector<float> out = drive(r, input, 1.0);
  ASSERT_EQ(out.size(), input.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Tap 23 holds the newest sample and row 0 peaks at tap 11, so an output shows the input of 23
    // - 11 = 12 feeds earlier.
    const float expected = k >= 12 ? input[k - 12] : 0.0f;
    ASSERT_NEAR(out[k], expected, 1e-6f) << "output " << k;
  }
}

TEST(Resampler, HalfPhaseUsesTheMiddleRowAlone) {
  Resampler r = Resampler::create(1.0);
  // More samples than the 24 taps, so no initial zero is left in the compared window.
  std::vector<float> input(30);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i * i % 17) - 8.0f;
  // Feed all but the last sample at step 1, then move the phase to 0.5.
  for (std::size_t i = 0; i + 1 < input.size(); ++i) {
    r.feed(input[i]);
    (void)r.interpolate(1.0);
  }
  r.feed(input.back());
  (void)r.interpolate(0.5);
  ASSERT_EQ(r.phase(), 0.5);
  // Window: the 24 newest samples, oldest first.
  float expected = 0.0f;
  const auto row = r.table_row(128);
  // The comparison below is exact, and float sums can round differently in another order, so keep
  // this one oldest first.
  for (std::size_t j = 0; j < Resampler::kTaps; ++j) expected += input[input.size() - 24 + j] * row[j];
  EXPECT_EQ(r.interpolate(1.0), expected);
}

struct RateCase {
  double in_rate;
  double out_rate;
  double outputs_per_input;
};

TEST(Resampler, OutputCountFollowsTheRateRatio) {
  const RateCase cases[] = {
      {16000, 48000, 3.0}, {48000, 44100, 0.91875}, {96000, 48000, 0.5}, {44100, 48000, 48000.0 / 44100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
    Resampler r = Resampler::create(std::min(c.out_rate / c.in_rate, 1.0));
    const std::vector<float> out = drive(r, std::vector<float>(48000, 0.0f), c.in_rate / c.out_rate);
    EXPECT_NEAR(static_cast<double>(out.size()), 48000 * c.outputs_per_input, 1.5);
  }
}

TEST(Resampler, PassBandToneKeepsItsAmplitude) {
  // 1 kHz at 44100 Hz up to 48000 Hz and 48000 Hz down to 44100 Hz.
  for (auto [in_rate, out_rate] : {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}}) {
    SCOPED_TRACE(in_rate);
    std::vector<float> input(8000);
    for (std::size_t i = 0; i < input.size(); ++i)
      input[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / in_rate));
    Resampler r = Resampler::create(std::min(out_rate / in_rate, 1.0));
    const std::vector<float> out = drive(r, input, in_rate / out_rate);
    float peak = 0.0f;
    // Skips the start, where the window still holds initial zeros: 24 inputs span about 26 outputs
    // at 44100 to 48000 Hz.
    for (std::size_t i = 100; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.005f);
  }
}

TEST(Resampler, StopBandToneIsAttenuated) {
  // 36 kHz at 96 kHz would fold to 12 kHz at 48 kHz; with cutoff 0.5 the
  // window's stop band takes it down by more than 60 dB.
  const double in_rate = 96000.0;
  std::vector<float> input(9600);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 36000.0 * i / in_rate));
  Resampler r = Resampler::create(0.5);
  const std::vector<float> out = drive(r, input, 2.0);
  float peak = 0.0f;
  for (std::size_t i = 100; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
  // The input has amplitude 1, so 0.001 is 60 dB down.
  EXPECT_LT(peak, 0.001f);
}

}  // namespace
}  // namespace quenda::engine

/*
 * Checks the real-input transforms by comparing them with plain quadratic sums done in double
 * precision, over even, odd and very short lengths. Inputs are seeded random signals, so a failing
 * length fails again with the same data, and the trace in the loops names that length. Later tests
 * chain forward into inverse, feed bins whose imaginary part is dropped, and pass buffers of wrong
 * size that must stay untouched. The last one looks at plan sharing through pointer identity and
 * reference counts.
 */
#include "quenda/fft/real_fft.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quenda::fft {
namespace {

using CD = std::complex<double>;

// Sums the definition directly, one bin at a time. The product k * t is reduced modulo n before it
// becomes an angle, which keeps the phase within one turn and the cosine and sine accurate: for n
// = 960, k = 480, t = 959 the index 460320 becomes 480, a phase of -pi.
std::vector<CD> naive_forward(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<CD> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    CD acc = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const double ph = -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
      acc += static_cast<double>(x[t]) * CD(std::cos(ph), std::sin(ph));
    }
    out[k] = acc;
  }
  return out;
}

// Unscaled inverse over the Hermitian extension, imaginary parts of DC and
// (even n) Nyquist taken as zero.
std::vector<double> naive_inverse(const std::vector<Complex>& bins, std::size_t n) {
  std::vector<CD> full(n);
  for (std::size_t k = 0; k < bins.size(); ++k) full[k] = CD(bins[k].real(), bins[k].imag());
  full[0] = CD(full[0].real(), 0);
  if (n % 2 == 0) full[n / 2] = CD(full[n / 2].real(), 0);
  // Mirrors the stored bins into the upper half as conjugates. The guard matters for even n, where
  // bin n/2 is its own mirror: with n = 16, k = 7 fills bin 9, while k = 8 would land on itself
  // and is skipped. With n = 15, k = 7 fills bin 8.
  for (std::size_t k = 1; k < bins.size(); ++k)
    if (n - k >= bins.size()) full[n - k] = std::conj(full[k]);
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    CD acc = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double ph = 2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
      acc += full[k] * CD(std::cos(ph), std::sin(ph));
    }
    // The spectrum is Hermitian by now, so the imaginary parts cancel up to rounding and can be
    // dropped.
    out[t] = acc.real();
  }
  return out;
}

std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(rng);
  return x;
}

// Even, odd, tiny, and lengths whose complex half has a prime factor > 5.
const std::size_t kLengths[] = {1, 2, 3, 4, 9, 14, 15, 16, 62, 959, 960};

TEST(RealFft, ForwardMatchesNaiveDft) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    auto plan = RealFftForward::create(n);
    ASSERT_TRUE(plan.ok());
    const auto& p = **plan;
    ASSERT_EQ(p.bin_count(), n / 2 + 1);
    const auto x = random_signal(n, static_cast<unsigned>(n));
    // The filler value 99 makes a bin that the transform failed to write show up as a mismatch.
    std::vector<Complex> out(p.bin_count(), Complex(99, 99));
    std::vector<Complex> scratch(p.scratch_len());
    ASSERT_TRUE(p.process(x, out, scratch).ok());
    const auto want = naive_forward(x);
    // Rounding error grows with the number of terms summed, so the tolerance does too: 0.00002 for
    // n = 1 and 0.00961 for n = 960.
    const double tol = 1e-5 * static_cast<double>(n) + 1e-5;
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_NEAR(out[k].real(), want[k].real(), tol) << "bin " << k;
      EXPECT_NEAR(out[k].imag(), want[k].imag(), tol) << "bin " << k;
    }
    // Exact comparison is right here: the transform stores a literal zero in these imaginary parts
    // instead of a computed one.
    EXPECT_EQ(out[0].imag(), 0.0f);
    if (n % 2 == 0) {
      EXPECT_EQ(out[n / 2].imag(), 0.0f);
    }
  }
}

TEST(RealFft, InverseMatchesNaiveDftWithoutScaling) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    auto plan = RealFftInverse::create(n);
    ASSERT_TRUE(plan.ok());
    const auto& p = **plan;
    const auto re = random_signal(p.bin_count(), 1000 + static_cast<unsigned>(n));
    const auto im = random_signal(p.bin_count(), 2000 + static_cast<unsigned>(n));
    std::vector<Complex> bins(p.bin_count());
    for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = Complex(re[k], im[k]);
    // The two self-conjugate bins must be real for the outcome to be clean. For odd n the last bin
    // keeps its random imaginary part, since it has a distinct mirror.
    bins[0] = Complex(bins[0].real(), 0.0f);
    if (n % 2 == 0) bins[n / 2] = Complex(bins[n / 2].real(), 0.0f);
    const auto before = bins;
    std::vector<float> out(n, 99.0f);
    std::vector<Complex> scratch(p.scratch_len());
    auto r = p.process(bins, out, scratch);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, InverseOutcome::clean);
    EXPECT_EQ(bins, before);
    const auto want = naive_inverse(bins, n);
    const double tol = 1e-5 * static_cast<double>(n) + 1e-5;
    for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(out[t], want[t], tol) << "sample " << t;
  }
}

TEST(RealFft, ForwardThenInverseGivesNTimesTheInput) {
  for (std::size_t n : {8u, 15u, 960u}) {
    SCOPED_TRACE(n);
    auto f = RealFftForward::create(n);
    auto i = RealFftInverse::create(n);
    ASSERT_TRUE(f.ok() && i.ok());
    const auto x = random_signal(n, 7);
    std::vector<Complex> bins((*f)->bin_count());
    std::vector<Complex> s1((*f)->scratch_len()), s2((*i)->scratch_len());
    std::vector<float> y(n);
    ASSERT_TRUE((*f)->process(x, bins, s1).ok());
    ASSERT_TRUE((*i)->process(bins, y, s2).ok());
    // Neither direction scales, so the round trip returns n times the signal and the division
    // undoes that. Lengths 8 and 960 take the packed half-length route, 15 the full-length one.
    for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(y[t] / static_cast<float>(n), x[t], 1e-5f);
  }
}

TEST(RealFft, InverseReportsAndIgnoresImaginaryDcAndNyquist) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t n;
    std::size_t bin;
    float imag;
    InverseOutcome want;
  };
  const Case cases[] = {
      {16, 0, 0.5f, InverseOutcome::imaginary_part_ignored},
      {16, 8, -2.0f, InverseOutcome::imaginary_part_ignored},
      {16, 0, nan, InverseOutcome::imaginary_part_ignored},
      {16, 8, nan, InverseOutcome::imaginary_part_ignored},
      {15, 0, 0.5f, InverseOutcome::imaginary_part_ignored},
      // Odd length: the last bin is an ordinary bin, its imaginary part counts.
      {15, 7, 0.5f, InverseOutcome::clean},
      {16, 3, 0.5f, InverseOutcome::clean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " bin=" << c.bin << " imag=" << c.imag);
    auto plan = RealFftInverse::create(c.n);
    ASSERT_TRUE(plan.ok());
    const auto& p = **plan;
    const auto re = random_signal(p.bin_count(), 5);
    std::vector<Complex> bins(p.bin_count());
    for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = Complex(re[k], 0.25f * re[k]);
    // Ordinary bins keep a nonzero imaginary part, but these special ones start at zero, so the
    // value placed in the case's bin below is the only thing that can change the outcome.
    bins[0] = Complex(bins[0].real(), 0.0f);
    if (c.n % 2 == 0) bins[c.n / 2] = Complex(bins[c.n / 2].real(), 0.0f);
    auto odd = bins;
    odd[c.bin] = Complex(odd[c.bin].real(), c.imag);

    std::vector<Complex> scratch(p.scratch_len());
    std::vector<float> want(c.n), got(c.n);
    auto r = p.process(odd, got, scratch);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
    // Clean cases skip this comparison because there the altered imaginary part belongs to the
    // signal and changes the samples. In the ignored cases both runs read the same real parts and
    // do the same arithmetic, so the outputs must be equal bit for bit, even with NaN in the
    // input.
    if (c.want == InverseOutcome::imaginary_part_ignored) {
      ASSERT_TRUE(p.process(bins, want, scratch).ok());
      EXPECT_EQ(got, want);  // as if the imaginary part were zero
    }
  }
}

TEST(RealFft, WrongBufferLengthsAreErrorsAndWriteNothing) {
  const std::size_t n = 16;
  auto f = RealFftForward::create(n);
  auto i = RealFftInverse::create(n);
  ASSERT_TRUE(f.ok() && i.ok());
  // Both directions need n/2 scratch values for even n.
  const std::size_t bins = n / 2 + 1, fs = (*f)->scratch_len();
  ASSERT_EQ((*i)->scratch_len(), fs);
  struct Sizes {
    std::size_t samples, bins, scratch;
  };
  // Every row spoils exactly one of the three lengths, so no other length check can be the cause
  // of the refusal.
  const Sizes wrong[] = {{n - 1, bins, fs}, {n + 1, bins, fs}, {n, bins - 1, fs},
                         {n, bins + 1, fs}, {n, bins, fs - 1}, {n, bins, 0}};
  for (const auto& s : wrong) {
    SCOPED_TRACE(testing::Message() << s.samples << "/" << s.bins << "/" << s.scratch);
    std::vector<float> samples(s.samples, 3.0f);
    std::vector<Complex> spec(s.bins, Complex(4.0f, 0.0f));
    std::vector<Complex> scratch(s.scratch, Complex(5.0f, 5.0f));
    auto fr = (*f)->process(samples, spec, scratch);
    EXPECT_FALSE(fr.ok());
    for (auto v : spec) EXPECT_EQ(v, Complex(4.0f, 0.0f));
    // The refused forward call left the spectrum as it was, so it can serve as input here. The
    // sample and bin buffers swap roles, and the same row now tests the opposite length checks.
    auto ir = (*i)->process(spec, samples, scratch);
    EXPECT_FALSE(ir.ok());
    for (auto v : samples) EXPECT_EQ(v, 3.0f);
  }
  std::vector<float> short_input(n - 1);
  std::vector<Complex> out(bins), scratch(fs);
  auto r = (*f)->process(short_input, out, scratch);
  ASSERT_FALSE(r.ok());
  // The message must quote the length received, 15, and not merely the expected 16.
  EXPECT_NE(r.error().message().find("15"), std::string::npos) << r.error().message();
}

TEST(RealFft, ZeroLengthIsRefused) {
  EXPECT_FALSE(RealFftForward::create(0).ok());
  EXPECT_FALSE(RealFftInverse::create(0).ok());
  EXPECT_FALSE(RealFftPlanner::plan_forward(0).ok());
}

TEST(RealFftPlanner, SharesPlansByLengthWhileHeld) {
  auto a = RealFftPlanner::plan_forward(960);
  auto b = RealFftPlanner::plan_forward(960);
  auto c = RealFftPlanner::plan_forward(480);
  auto ia = RealFftPlanner::plan_inverse(960);
  auto ib = RealFftPlanner::plan_inverse(960);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && ia.ok() && ib.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  // Forward and inverse plans live in separate caches, so the same length can be held in both
  // directions at once.
  EXPECT_EQ(ia->get(), ib->get());
  EXPECT_EQ((*c)->len(), 480u);
  // The two owners are a and b.
  EXPECT_EQ(a->use_count(), 2);  // the cache holds no strong reference
}

}  // namespace
}  // namespace quenda::fft

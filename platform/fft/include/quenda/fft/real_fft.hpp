// Real-input FFT plans.
//
// Conventions (N = transform length, bins = N/2 + 1 by integer halving):
// - forward: N real samples -> bins complex values,
//   X[k] = sum_n x[n] e^(-2 pi i k n / N), unnormalised;
// - inverse: bins complex values -> N real samples,
//   x[n] = sum over the Hermitian-extended spectrum of X[k] e^(+2 pi i k n / N),
//   with no 1/N factor. The imaginary parts of bin 0 and (even N) of bin N/2
//   cannot be represented in a real signal; they are taken as zero, and the
//   transform says so in its outcome when either was nonzero or NaN, while
//   still writing the full output.
//
// Both even and odd N are supported (N >= 1). Even N runs as one complex
// transform of N/2 points; odd N as one complex transform of N points.
//
// Plans are immutable after construction and safe to use from several
// threads at once: all working memory is the caller's scratch buffer, whose
// length a plan reports (`scratch_len`). `RealFftPlanner` hands out plans
// shared by length, reference-counted.
//
// A transform allocates nothing as long as every prime factor of the
// underlying complex length is 2, 3 or 5 (960 -> 480 = 2^5 * 3 * 5). Larger
// prime factors take kissfft's generic butterfly, which allocates a small
// temporary per pass.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "quenda/common/error.hpp"

namespace quenda::fft {

// Laid out as two floats, real part first.
using Complex = std::complex<float>;

class RealFftForward {
 public:
  // Builds a plan for length n; n = 0 is an error.
  static Result<std::shared_ptr<const RealFftForward>> create(std::size_t n);
  ~RealFftForward();
  RealFftForward(const RealFftForward&) = delete;
  RealFftForward& operator=(const RealFftForward&) = delete;

  std::size_t len() const { return n_; }
  std::size_t bin_count() const { return n_ / 2 + 1; }
  std::size_t scratch_len() const;

  // input: len() samples (not modified); output: bin_count() bins;
  // scratch: scratch_len() values. A buffer of another length is an error
  // and nothing is written.
  Result<void> process(std::span<const float> input, std::span<Complex> output,
                       std::span<Complex> scratch) const;

 private:
  struct Impl;
  explicit RealFftForward(std::size_t n);
  std::size_t n_;
  std::unique_ptr<Impl> impl_;
};

// What an inverse transform met in its input.
enum class InverseOutcome {
  clean,
  // Bin 0 or (even N) bin N/2 had a nonzero or NaN imaginary part, which was
  // taken as zero. The output is complete and usable.
  imaginary_part_ignored,
};

class RealFftInverse {
 public:
  static Result<std::shared_ptr<const RealFftInverse>> create(std::size_t n);
  ~RealFftInverse();
  RealFftInverse(const RealFftInverse&) = delete;
  RealFftInverse& operator=(const RealFftInverse&) = delete;

  std::size_t len() const { return n_; }
  std::size_t bin_count() const { return n_ / 2 + 1; }
  std::size_t scratch_len() const;

  // input: bin_count() bins (not modified); output: len() samples;
  // scratch: scratch_len() values. Wrong lengths are an error, nothing is
  // written.
  Result<InverseOutcome> process(std::span<const Complex> input, std::span<float> output,
                                 std::span<Complex> scratch) const;

 private:
  struct Impl;
  explicit RealFftInverse(std::size_t n);
  std::size_t n_;
  std::unique_ptr<Impl> impl_;
};

// Shares plans by length: while any holder keeps a plan alive, asking for the
// same length again returns the same plan. Thread-safe; planning takes a
// lock and may allocate, so plan outside real-time code.
class RealFftPlanner {
 public:
  static Result<std::shared_ptr<const RealFftForward>> plan_forward(std::size_t n);
  static Result<std::shared_ptr<const RealFftInverse>> plan_inverse(std::size_t n);
};

}  // namespace quenda::fft

// Mono sample-rate converter for the audio path.
//
// Windowed-sinc interpolation from a precomputed table of 257 fractional
// phases x 24 taps, blending the two neighbouring phases linearly. The table
// is built in 64-bit and stored in 32-bit; filtering runs in 32-bit.
//
// The resampler is driven sample by sample by its user, always by the same
// rule: while phase() >= 1 feed one input sample (`feed`, which also lowers
// the phase by 1), while phase() < 1 take one output (`interpolate`, which
// raises the phase by the step). A fresh resampler has phase 1, so the first
// action is a feed. An output at phase p is the band-limited input at
// position 11 + p of the 24 most recent samples (oldest first): the signal is
// delayed by about 12 input samples.
//
// Threading: one user thread at a time. After `create`, nothing allocates and
// nothing locks, so it can run inside a device callback.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace quenda::engine {

class Resampler {
 public:
  static constexpr std::size_t kTaps = 24;
  static constexpr std::size_t kPhases = 256;        // fractional steps per input sample
  static constexpr std::size_t kRows = kPhases + 1;  // row 256 = row 0 shifted by one tap

  // `cutoff`: pass band as a fraction of the input's Nyquist frequency, at
  // most 1; pass min(output rate / input rate, 1). Builds the table.
  static Resampler create(double cutoff);

  // Stores one input sample and lowers the phase by 1.
  void feed(float x) noexcept {
    history_[pos_] = x;
    history_[pos_ + kTaps] = x;
    pos_ = pos_ + 1 == kTaps ? 0 : pos_ + 1;
    phase_ -= 1.0;
  }

  // The output at the current phase; afterwards the phase grows by `step`
  // (input rate / output rate).
  float interpolate(double step) noexcept;

  double phase() const noexcept { return phase_; }

  // Filter taps of table row `row` (0 ... 256): fractional offset row / 256.
  std::span<const float, kTaps> table_row(std::size_t row) const {
    return std::span<const float, kTaps>(table_.data() + row * kTaps, kTaps);
  }

 private:
  Resampler() = default;

  std::vector<float> table_;  // kRows x kTaps, row-major
  // The 24 latest inputs, each stored twice (at pos and pos + 24) so that
  // history_[pos_ ... pos_ + 23] always holds them contiguously, oldest first.
  std::array<float, 2 * kTaps> history_{};
  std::size_t pos_ = 0;  // where the next input goes
  double phase_ = 1.0;   // read position of the next output
};

}  // namespace quenda::engine

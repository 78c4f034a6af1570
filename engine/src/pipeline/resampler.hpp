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
// A user that has a run of inputs at hand may take a run of outputs at once
// instead (inputs_for, input_space, run): the same outputs to the bit, as the
// same arithmetic per output, but several outputs are summed side by side,
// where one output alone waits on each of its 24 additions in turn.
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
  // Inputs one run may feed at most.
  static constexpr std::size_t kMaxRunInputs = 1000;

  // `cutoff`: pass band as a fraction of the input's Nyquist frequency, at
  // most 1; pass min(output rate / input rate, 1). Builds the table.
  static Resampler create(double cutoff);

  // Stores one input sample and lowers the phase by 1.
  void feed(float x) noexcept {
    if (end_ == kLine) rewind();
    line_[end_++] = x;
    phase_ -= 1.0;
  }

  // The output at the current phase; afterwards the phase grows by `step`
  // (input rate / output rate).
  float interpolate(double step) noexcept;

  double phase() const noexcept { return phase_; }

  // The run form of the drive rule: `inputs_for` counts the inputs that the
  // next `outputs` outputs at `step` feed; the caller writes that many
  // (at most kMaxRunInputs) into `input_space`, in order, and `run` then
  // produces the outputs, leaving the resampler as feed and interpolate
  // would have.
  std::size_t inputs_for(std::size_t outputs, double step) const noexcept;
  std::span<float> input_space(std::size_t inputs) noexcept;
  void run(std::size_t inputs, std::span<float> out, double step) noexcept;

  // Filter taps of table row `row` (0 ... 256): fractional offset row / 256.
  std::span<const float, kTaps> table_row(std::size_t row) const {
    return std::span<const float, kTaps>(table_.data() + row * kTaps, kTaps);
  }

 private:
  Resampler() = default;

  // Table row of the output at 256 x phase.
  static std::size_t row_of(double f) noexcept {
    // Saturating conversion: NaN and negatives give row 0; the drive rule
    // keeps the phase in [0, 1), so row 256 is only ever the upper
    // neighbour.
    std::size_t k = 0;
    if (f > 0.0) k = f >= 255.0 ? 255 : static_cast<std::size_t>(f);
    return k;
  }
  // The output at `phase` over the 24 inputs from h on.
  float blend(const float* h, double phase) const noexcept;
  // Moves the 24 latest inputs to the start of the line.
  void rewind() noexcept;

  static constexpr std::size_t kLine = kTaps + 2 * kMaxRunInputs;

  std::vector<float> table_;  // kRows x kTaps, row-major
  // The inputs in one line, oldest first: line_[end_ - 24 ... end_ - 1] are
  // the 24 latest (zeros before the first inputs).
  std::array<float, kLine> line_{};
  std::size_t end_ = kTaps;
  double phase_ = 1.0;  // read position of the next output
};

}  // namespace quenda::engine

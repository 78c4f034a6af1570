#include "quenda/fft/real_fft.hpp"

#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include <kiss_fft.h>

#include "quenda/common/panic.hpp"

namespace quenda::fft {
namespace {

static_assert(sizeof(Complex) == sizeof(kiss_fft_cpx), "complex layout must match kissfft");

kiss_fft_cpx* as_kiss(Complex* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }

struct KissCfg {
  kiss_fft_cfg cfg = nullptr;
  KissCfg() = default;
  KissCfg(const KissCfg&) = delete;
  KissCfg& operator=(const KissCfg&) = delete;
  ~KissCfg() {
    if (cfg != nullptr) kiss_fft_free(cfg);
  }
};

Result<void> check_len(const char* what, std::size_t got, std::size_t want) {
  if (got == want) return {};
  return Error("FFT " + std::string(what) + " buffer has length " + std::to_string(got) + ", expected " +
               std::to_string(want));
}

Result<void> check_plan_len(std::size_t n) {
  if (n == 0) return Error("FFT length must be at least 1");
  if (n > static_cast<std::size_t>(INT_MAX))
    return Error("FFT length " + std::to_string(n) + " is too large");
  return {};
}

// The complex transform a real plan of length n runs on: n/2 points for even
// n (two real samples packed per complex value), n points for odd n.
std::size_t complex_len(std::size_t n) { return n % 2 == 0 ? n / 2 : n; }

// e^(sign * 2 pi i k / n) for k < count, computed in double.
std::vector<Complex> twiddles(std::size_t n, std::size_t count, double sign) {
  std::vector<Complex> tw(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double phase = sign * 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    tw[k] = Complex(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
  }
  return tw;
}

}  // namespace

struct RealFftForward::Impl {
  KissCfg kiss;
  std::vector<Complex> tw;  // e^(-2 pi i k / n), even n only
};

struct RealFftInverse::Impl {
  KissCfg kiss;
  std::vector<Complex> tw;  // e^(+2 pi i k / n), even n only
};

// ---- forward ---------------------------------------------------------------

RealFftForward::RealFftForward(std::size_t n) : n_(n), impl_(std::make_unique<Impl>()) {
  const std::size_t m = complex_len(n);
  impl_->kiss.cfg = kiss_fft_alloc(static_cast<int>(m), 0, nullptr, nullptr);
  if (impl_->kiss.cfg == nullptr) panic("kissfft could not allocate a plan");
  if (n % 2 == 0) impl_->tw = twiddles(n, m, -1.0);
}

RealFftForward::~RealFftForward() = default;

Result<std::shared_ptr<const RealFftForward>> RealFftForward::create(std::size_t n) {
  QUENDA_TRY(check_plan_len(n));
  return std::shared_ptr<const RealFftForward>(new RealFftForward(n));
}

std::size_t RealFftForward::scratch_len() const { return n_ % 2 == 0 ? n_ / 2 : 2 * n_; }

Result<void> RealFftForward::process(std::span<const float> input, std::span<Complex> output,
                                     std::span<Complex> scratch) const {
  QUENDA_TRY(check_len("input", input.size(), n_));
  QUENDA_TRY(check_len("output", output.size(), bin_count()));
  QUENDA_TRY(check_len("scratch", scratch.size(), scratch_len()));

  if (n_ % 2 != 0) {
    for (std::size_t i = 0; i < n_; ++i) scratch[i] = Complex(input[i], 0.0f);
    kiss_fft(impl_->kiss.cfg, as_kiss(scratch.data()), as_kiss(scratch.data() + n_));
    for (std::size_t k = 0; k < output.size(); ++k) output[k] = scratch[n_ + k];
    // A real signal has a real DC bin; drop the rounding residue.
    output[0] = Complex(output[0].real(), 0.0f);
    return {};
  }

  // Even n = 2m: z[j] = x[2j] + i x[2j+1] transformed as m complex points,
  // then split into the spectra of the even (E) and odd (O) samples:
  // E[k] = (Z[k] + conj Z[m-k]) / 2, O[k] = (Z[k] - conj Z[m-k]) / 2i,
  // X[k] = E[k] + e^(-2 pi i k / n) O[k].
  const std::size_t m = n_ / 2;
  static_assert(alignof(float) == alignof(kiss_fft_cpx));
  kiss_fft(impl_->kiss.cfg, reinterpret_cast<const kiss_fft_cpx*>(input.data()), as_kiss(scratch.data()));
  const Complex z0 = scratch[0];
  output[0] = Complex(z0.real() + z0.imag(), 0.0f);
  output[m] = Complex(z0.real() - z0.imag(), 0.0f);
  // Written on the parts: a product of std::complex values checks its result
  // for NaN and leaves the loop through a stack round trip on every bin, at
  // about twice the cost of the whole transform. The operations are the
  // same, so are the results.
  const Complex* z = scratch.data();
  const Complex* tw = impl_->tw.data();
  Complex* x = output.data();
  for (std::size_t k = 1; k < m; ++k) {
    const float ar = z[k].real(), ai = z[k].imag();
    const float br = z[m - k].real(), bi = -z[m - k].imag();  // conj Z[m-k]
    const float er = (ar + br) * 0.5f, ei = (ai + bi) * 0.5f;
    const float dr = (ar - br) * 0.5f, di = (ai - bi) * 0.5f;
    const float or_ = di, oi = -dr;  // d / i
    const float tr = tw[k].real(), ti = tw[k].imag();
    x[k] = Complex(er + (tr * or_ - ti * oi), ei + (tr * oi + ti * or_));
  }
  return {};
}

// ---- inverse ---------------------------------------------------------------

RealFftInverse::RealFftInverse(std::size_t n) : n_(n), impl_(std::make_unique<Impl>()) {
  const std::size_t m = complex_len(n);
  impl_->kiss.cfg = kiss_fft_alloc(static_cast<int>(m), 1, nullptr, nullptr);
  if (impl_->kiss.cfg == nullptr) panic("kissfft could not allocate a plan");
  if (n % 2 == 0) impl_->tw = twiddles(n, m, 1.0);
}

RealFftInverse::~RealFftInverse() = default;

Result<std::shared_ptr<const RealFftInverse>> RealFftInverse::create(std::size_t n) {
  QUENDA_TRY(check_plan_len(n));
  return std::shared_ptr<const RealFftInverse>(new RealFftInverse(n));
}

std::size_t RealFftInverse::scratch_len() const { return n_ % 2 == 0 ? n_ / 2 : 2 * n_; }

Result<InverseOutcome> RealFftInverse::process(std::span<const Complex> input, std::span<float> output,
                                               std::span<Complex> scratch) const {
  QUENDA_TRY(check_len("input", input.size(), bin_count()));
  QUENDA_TRY(check_len("output", output.size(), n_));
  QUENDA_TRY(check_len("scratch", scratch.size(), scratch_len()));

  // `!= 0` is also true for NaN.
  bool ignored = input[0].imag() != 0.0f;
  if (n_ % 2 == 0 && input[n_ / 2].imag() != 0.0f) ignored = true;
  const InverseOutcome outcome = ignored ? InverseOutcome::imaginary_part_ignored : InverseOutcome::clean;

  if (n_ % 2 != 0) {
    const std::size_t half = n_ / 2;
    scratch[0] = Complex(input[0].real(), 0.0f);
    for (std::size_t k = 1; k <= half; ++k) {
      scratch[k] = input[k];
      scratch[n_ - k] = std::conj(input[k]);
    }
    kiss_fft(impl_->kiss.cfg, as_kiss(scratch.data()), as_kiss(scratch.data() + n_));
    for (std::size_t i = 0; i < n_; ++i) output[i] = scratch[n_ + i].real();
    return outcome;
  }

  // Even n = 2m: rebuild Z[k] = F + i e^(+2 pi i k / n) G with
  // F = X[k] + conj X[m-k], G = X[k] - conj X[m-k]; the unnormalised m-point
  // inverse of Z is n (x[2j] + i x[2j+1]), exactly the unscaled real inverse.
  const std::size_t m = n_ / 2;
  const float dc = input[0].real();
  const float nyquist = input[m].real();
  scratch[0] = Complex(dc + nyquist, dc - nyquist);
  // On the parts, as in the forward transform.
  const Complex* x = input.data();
  const Complex* tw = impl_->tw.data();
  Complex* z = scratch.data();
  for (std::size_t k = 1; k < m; ++k) {
    const float ar = x[k].real(), ai = x[k].imag();
    const float br = x[m - k].real(), bi = -x[m - k].imag();  // conj X[m-k]
    const float fr = ar + br, fi = ai + bi;
    const float dr = ar - br, di = ai - bi;
    const float tr = tw[k].real(), ti = tw[k].imag();
    const float gr = tr * dr - ti * di, gi = tr * di + ti * dr;
    z[k] = Complex(fr + -gi, fi + gr);  // f + i g
  }
  kiss_fft(impl_->kiss.cfg, as_kiss(scratch.data()), reinterpret_cast<kiss_fft_cpx*>(output.data()));
  return outcome;
}

// ---- planner ---------------------------------------------------------------

namespace {

template <class Plan>
Result<std::shared_ptr<const Plan>> shared_plan(std::size_t n) {
  static std::mutex mutex;
  static std::map<std::size_t, std::weak_ptr<const Plan>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[n];
  if (auto existing = slot.lock()) return existing;
  auto created = Plan::create(n);
  if (!created.ok()) {
    cache.erase(n);
    return created.error();
  }
  slot = *created;
  // Forget plans nobody holds any more so the cache stays small.
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->second.expired() ? cache.erase(it) : std::next(it);
  }
  return created;
}

}  // namespace

Result<std::shared_ptr<const RealFftForward>> RealFftPlanner::plan_forward(std::size_t n) {
  return shared_plan<RealFftForward>(n);
}

Result<std::shared_ptr<const RealFftInverse>> RealFftPlanner::plan_inverse(std::size_t n) {
  return shared_plan<RealFftInverse>(n);
}

}  // namespace quenda::fft

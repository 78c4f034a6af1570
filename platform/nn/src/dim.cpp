// Symbols, affine dimensions and facts.
#include <limits>
#include <mutex>
#include <vector>

#include "quenda/nn/model.hpp"

namespace quenda::nn {

namespace {
// Symbol names live for the whole process: symbols are declared a handful of
// times per network build, and a Dim only carries the symbol's number.
std::mutex& names_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& names() {
  static std::vector<std::string> n;
  return n;
}
}  // namespace

Symbol Symbol::declare(std::string_view name) {
  std::lock_guard<std::mutex> lock(names_mutex());
  names().emplace_back(name);
  return Symbol(static_cast<int32_t>(names().size() - 1));
}

std::string Symbol::name() const {
  if (id_ < 0) return "?";
  std::lock_guard<std::mutex> lock(names_mutex());
  return names()[static_cast<size_t>(id_)];
}

static std::string symbol_name(int32_t id) {
  std::lock_guard<std::mutex> lock(names_mutex());
  if (id < 0 || static_cast<size_t>(id) >= names().size()) return "?";
  return names()[static_cast<size_t>(id)];
}

Dim Dim::affine(Symbol s, int64_t coef, int64_t offset) {
  Dim d(offset);
  if (coef != 0) {
    d.coef_ = coef;
    d.symbol_ = s.id();
  }
  return d;
}

// Shapes come from files: a sum, difference or product that leaves the 64-bit
// range is refused rather than wrapped into a small, plausible-looking
// dimension.
static Error overflow(const char* what, const Dim& a, const Dim& b) {
  return Error("the " + std::string(what) + " of dimensions " + a.to_string() + " and " + b.to_string() +
               " is out of range");
}

static Result<int32_t> common_symbol(const Dim& a, const Dim& b) {
  int32_t sa = a.symbol_id(), sb = b.symbol_id();
  if (sa >= 0 && sb >= 0 && sa != sb)
    return Error("dimensions " + a.to_string() + " and " + b.to_string() + " use different symbols");
  return sa >= 0 ? sa : sb;
}

Result<Dim> Dim::plus(const Dim& o) const {
  QUENDA_TRY_ASSIGN(int32_t sym, common_symbol(*this, o));
  int64_t offset = 0, coef = 0;
  if (__builtin_add_overflow(offset_, o.offset_, &offset) || __builtin_add_overflow(coef_, o.coef_, &coef))
    return overflow("sum", *this, o);
  Dim d(offset);
  d.coef_ = coef;
  d.symbol_ = coef == 0 ? -1 : sym;
  return d;
}

Result<Dim> Dim::minus(const Dim& o) const {
  QUENDA_TRY_ASSIGN(const Dim negated, o.times(Dim(-1)));
  return plus(negated);
}

Result<Dim> Dim::times(const Dim& o) const {
  if (!is_const() && !o.is_const())
    return Error("cannot multiply symbolic dimensions " + to_string() + " and " + o.to_string());
  const Dim& sym = is_const() ? o : *this;
  int64_t k = is_const() ? offset_ : o.offset_;
  int64_t offset = 0, coef = 0;
  if (__builtin_mul_overflow(sym.offset_, k, &offset) || __builtin_mul_overflow(sym.coef_, k, &coef))
    return overflow("product", *this, o);
  Dim d(offset);
  d.coef_ = coef;
  d.symbol_ = coef == 0 ? -1 : sym.symbol_;
  return d;
}

Result<Dim> Dim::div_floor(int64_t divisor) const {
  if (divisor <= 0) return Error("division of a dimension by " + std::to_string(divisor));
  if (is_const()) {
    int64_t q = offset_ / divisor;
    if ((offset_ % divisor != 0) && (offset_ < 0)) --q;
    return Dim(q);
  }
  if (coef_ % divisor != 0 || offset_ % divisor != 0)
    return Error("dimension " + to_string() + " is not divisible by " + std::to_string(divisor));
  Dim d(offset_ / divisor);
  d.coef_ = coef_ / divisor;
  d.symbol_ = symbol_;
  return d;
}

Dim Dim::substitute(int32_t symbol, int64_t value) const {
  if (coef_ == 0 || symbol_ != symbol) return *this;
  int64_t scaled = 0, sum = 0;
  // Out of range: a negative length, which every later check refuses.
  if (__builtin_mul_overflow(coef_, value, &scaled) || __builtin_add_overflow(scaled, offset_, &sum))
    return Dim(std::numeric_limits<int64_t>::min());
  return Dim(sum);
}

std::string Dim::to_string() const {
  if (coef_ == 0) return std::to_string(offset_);
  std::string s;
  if (coef_ == -1) s = "-";
  else if (coef_ != 1) s = std::to_string(coef_) + "*";
  s += symbol_name(symbol_);
  // The sign and the number appended apart: GCC 12's -Wrestrict misfires at
  // -O3 on `"+" + temporary`.
  if (offset_ > 0) s += '+';
  if (offset_ != 0) s += std::to_string(offset_);
  return s;
}

bool Fact::is_concrete() const {
  for (const Dim& d : shape)
    if (!d.is_const()) return false;
  return true;
}

Result<Shape> Fact::concrete_shape() const {
  if (shape.size() > kMaxRank) return Error("rank " + std::to_string(shape.size()) + " is above the maximum");
  Shape s;
  int64_t bytes = static_cast<int64_t>(dtype_size(dtype));
  for (const Dim& d : shape) {
    if (!d.is_const()) return Error("shape " + to_string() + " is not concrete");
    if (d.offset() < 0) return Error("shape " + to_string() + " has a negative dimension");
    // Every concrete shape is a buffer about to be allocated: its size is
    // checked here, before any allocation, and not wrapped around.
    if (__builtin_mul_overflow(bytes, d.offset(), &bytes) || bytes > kMaxTensorBytes)
      return Error("shape " + to_string() + " is too large for one tensor");
    s.push_back(d.offset());
  }
  return s;
}

std::string Fact::to_string() const {
  std::string s;
  for (const Dim& d : shape) {
    s += d.to_string();
    s += ",";
  }
  s += dtype_name(dtype);
  return s;
}

}  // namespace quenda::nn

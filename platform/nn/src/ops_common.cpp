// Helpers shared by the operator implementations.
#include "ops.hpp"

namespace quenda::nn::detail {

Result<std::vector<Shape>> shapes_of(std::span<const Fact> facts) {
  std::vector<Shape> out;
  for (const Fact& f : facts) {
    QUENDA_TRY_ASSIGN(Shape s, f.concrete_shape());
    out.push_back(s);
  }
  return out;
}

Error arity(const std::string& op, size_t want, size_t have) {
  return Error(op + " takes " + std::to_string(want) + " inputs, got " + std::to_string(have));
}

std::vector<int64_t> row_major_strides(const Shape& s) {
  std::vector<int64_t> strides(s.rank());
  int64_t step = 1;
  for (size_t i = s.rank(); i-- > 0;) {
    strides[i] = step;
    step *= s[i];
  }
  return strides;
}

}  // namespace quenda::nn::detail

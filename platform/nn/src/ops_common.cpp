// Helpers shared by the operator implementations.
#include "onnx_import.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

// Stops at the first fact whose shape is not concrete and returns that error, so a caller gets the
// shapes of the whole list or none.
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

// Walks from the last axis to the first, so a step is the product of the sizes after it: shape [2,
// 3, 4] gives strides [12, 4, 1]. Rank 0 gives an empty list.
std::vector<int64_t> row_major_strides(const Shape& s) {
  std::vector<int64_t> strides(s.rank());
  int64_t step = 1;
  for (size_t i = s.rank(); i-- > 0;) {
    strides[i] = step;
    step *= s[i];
  }
  return strides;
}

// ---- reading ONNX nodes ----

Val const_val(Tensor t) {
  Val v;
  v.fact.dtype = t.dtype();
  for (int64_t d : t.shape()) v.fact.shape.push_back(Dim(d));
  // Integer tensors also carry their elements as constant Dims, flattened, which is what ints_of
  // reads; other dtypes leave sym unset.
  if (t.dtype() == DType::I64 || t.dtype() == DType::I32) {
    std::vector<Dim> s;
    for (size_t i = 0; i < t.len(); ++i)
      s.push_back(Dim(t.dtype() == DType::I64 ? reinterpret_cast<const int64_t*>(t.data())[i]
                                              : reinterpret_cast<const int32_t*>(t.data())[i]));
    v.sym = std::move(s);
  }
  // Moved last, because the dtype, shape and elements above are read from t.
  v.konst = std::move(t);
  return v;
}

Val sym_val(std::vector<Dim> elems, std::vector<Dim> shape) {
  // An empty list counts as constant and becomes an empty I64 tensor. In the constant case the
  // shape has to be constant too, since its offsets are taken directly.
  bool all_const = std::all_of(elems.begin(), elems.end(), [](const Dim& d) { return d.is_const(); });
  if (all_const) {
    Shape s;
    for (const Dim& d : shape) s.push_back(d.offset());
    std::vector<int64_t> c;
    for (const Dim& d : elems) c.push_back(d.offset());
    return const_val(Tensor::from_values<int64_t>(s, std::span<const int64_t>(c)));
  }
  Val v;
  v.fact = Fact{DType::I64, std::move(shape)};
  v.sym = std::move(elems);
  return v;
}

// Attribute readers.
int64_t attr_i(const OnnxNode& n, std::string_view k, int64_t def) {
  const Attribute* a = n.attr(k);
  // An attribute of another kind is treated like an absent one: the default is returned, not an
  // error. The readers below do the same.
  return a && a->kind == Attribute::Kind::Int ? a->i : def;
}
float attr_f(const OnnxNode& n, std::string_view k, float def) {
  const Attribute* a = n.attr(k);
  return a && a->kind == Attribute::Kind::Float ? a->f : def;
}
std::string attr_s(const OnnxNode& n, std::string_view k, std::string def) {
  const Attribute* a = n.attr(k);
  return a && a->kind == Attribute::Kind::String ? a->s : def;
}
std::optional<std::vector<int64_t>> attr_ints(const OnnxNode& n, std::string_view k) {
  const Attribute* a = n.attr(k);
  if (!a || a->kind != Attribute::Kind::Ints) return std::nullopt;
  return a->ints;
}

Result<std::vector<int64_t>> ints_of(const Val& v, const std::string& what) {
  // Tests sym, not konst, so a list built by sym_val is accepted as long as its elements are
  // constant.
  if (!v.sym) return Error(what + " must be a constant list of integers");
  std::vector<int64_t> out;
  for (const Dim& d : *v.sym) {
    if (!d.is_const()) return Error(what + " depends on a symbolic dimension");
    out.push_back(d.offset());
  }
  return out;
}

// Volume as a Dim (at most one symbolic factor).
Result<Dim> volume(const std::vector<Dim>& dims) {
  // Starting from 1 makes the volume of a scalar, which has no dims, 1.
  Dim v(1);
  for (const Dim& d : dims) {
    QUENDA_TRY_ASSIGN(v, v.times(d));
  }
  return v;
}

Result<Tensor> required_const(const Val& v, const std::string& what) {
  if (!v.konst) return Error(what + " must be a constant");
  return *v.konst;
}

Result<void> OnnxImport::need(size_t k) const {
  for (size_t i = 0; i < k; ++i)
    if (!has(i)) return Error(type() + " needs input " + std::to_string(i));
  return {};
}

Converted OnnxImport::simple(OpPtr op, size_t count) const {
  Converted c;
  c.op = std::move(op);
  // The first `count` node inputs become the run-time inputs in node order.
  for (size_t i = 0; i < count; ++i) c.rt.push_back(node.inputs[i]);
  return c;
}

Converted OnnxImport::fold(Val v) {
  Converted c;
  c.folded.push_back(std::move(v));
  return c;
}

}  // namespace quenda::nn::detail

// Constants, element-wise operators, reductions, model inputs, and the
// operators that read shapes (Shape, ConstantOfShape).
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "onnx_import.hpp"
#include "ops.hpp"
#include "quenda/common/panic.hpp"
#include "streaming.hpp"

namespace quenda::nn::detail {

// ---- shared helpers ----

Result<size_t> norm_axis(int64_t axis, size_t rank) {
  // The rank is made signed first so that -r is a real negative bound. With rank 4, axis -1
  // becomes 3, while 4 and -5 are errors; with rank 0 no axis is valid.
  int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r)
    return Error("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

// Shapes are aligned at their last dimension, and the shorter one counts as having leading 1s. [3,
// 1] with [2, 1, 5] gives [2, 3, 5].
Result<std::vector<Dim>> broadcast_dims(const std::vector<Dim>& a, const std::vector<Dim>& b) {
  size_t n = std::max(a.size(), b.size());
  std::vector<Dim> out(n);
  for (size_t i = 0; i < n; ++i) {
    Dim da = i < n - a.size() ? Dim(1) : a[i - (n - a.size())];
    Dim db = i < n - b.size() ? Dim(1) : b[i - (n - b.size())];
    // A symbolic dimension passes only when it compares equal to its partner or one of the two is
    // 1; a symbol against some other constant is an error, even if the two might agree once the
    // symbol is bound.
    if (da == db || db == Dim(1)) out[i] = da;
    else if (da == Dim(1)) out[i] = db;
    else return Error("cannot broadcast dimensions " + da.to_string() + " and " + db.to_string());
  }
  return out;
}

namespace {

std::unique_ptr<Kernel> kernel_of(FnKernel::RunFn fn, size_t scratch = 0) {
  return fn_kernel(std::move(fn), scratch);
}
// ---- Const ----

struct ConstOp : Op {
  Tensor value;
  explicit ConstOp(Tensor v) : value(std::move(v)) {}
  std::string type() const override { return "Const"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (!in.empty()) return arity("Const", 0, in.size());
    Fact f{value.dtype(), {}};
    for (int64_t d : value.shape()) f.shape.push_back(Dim(d));
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    const Tensor* v = &value;
    // The kernel holds its own shared handle on the tensor, so it does not depend on this op
    // staying alive, and copying the callable into a std::function copies only the pointer.
    auto shared = std::make_shared<Tensor>(value);
    (void)v;
    return kernel_of([shared](auto, std::span<Tensor* const> out, std::byte*, std::byte*) {
      // An empty constant skips the copy, since memcpy must not be given a null pointer even for
      // zero bytes.
      if (shared->byte_len()) std::memcpy(out[0]->data(), shared->data(), shared->byte_len());
    });
  }
};

// ---- Unary ----

std::string_view unary_name(UnaryKind k) {
  switch (k) {
    case UnaryKind::Identity:
      return "Identity";
    case UnaryKind::Relu:
      return "Relu";
    case UnaryKind::Sigmoid:
      return "Sigmoid";
    case UnaryKind::Tanh:
      return "Tanh";
    case UnaryKind::Neg:
      return "Neg";
  }
  return "?";
}

// The fused activation a unary operator is, Act::None for the others.
Act act_of(UnaryKind k) {
  switch (k) {
    case UnaryKind::Relu:
      return Act::Relu;
    case UnaryKind::Sigmoid:
      return Act::Sigmoid;
    case UnaryKind::Tanh:
      return Act::Tanh;
    default:
      return Act::None;
  }
}

}  // namespace

// Defined outside the unnamed namespace because ops.hpp declares UnaryOp in detail; inside it,
// this would be a different type from the declared one.
struct UnaryOp : Op {
  UnaryKind kind;
  explicit UnaryOp(UnaryKind k) : kind(k) {}
  std::string type() const override { return std::string(unary_name(kind)); }
  bool copies_input() const override { return kind == UnaryKind::Identity; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity(type(), 1, in.size());
    // Sigmoid and Tanh need F32 or F64, and Identity takes every type. Neg and Relu pass here with
    // any type, so for them it is compile that turns down the ones without a numeric case, such as
    // Bool and F16.
    if (kind != UnaryKind::Identity && in[0].dtype != DType::F32 && in[0].dtype != DType::F64 &&
        !(kind == UnaryKind::Neg || kind == UnaryKind::Relu))
      return Error(type() + " on " + dtype_name(in[0].dtype) + " is not supported");
    return std::vector<Fact>{in[0]};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    DType dt = in[0].dtype;
    // Handled before the type switch because a byte copy needs no element type, which lets
    // Identity serve Bool and F16 too.
    if (kind == UnaryKind::Identity)
      return kernel_of([](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
        size_t n = o[0]->byte_len();
        if (n) std::memcpy(o[0]->data(), i[0].data(), n);
      });
    const UnaryKind k = kind;
    // The body is compiled once for each numeric type, so every lambda in it must be valid for
    // every T, even for pairs infer refuses, such as Sigmoid on I32. The kind is tested here,
    // once, and not for each element.
    switch (dt) {
      QUENDA_NUM_CASES(T, {
        std::function<T(T)> f;
        if (k == UnaryKind::Relu) f = [](T x) { return x > T(0) ? x : T(0); };
        else if (k == UnaryKind::Neg) f = [](T x) { return static_cast<T>(-x); };
        else if (k == UnaryKind::Sigmoid)
          f = [](T x) { return static_cast<T>(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); };
        else if (k == UnaryKind::Tanh)
          f = [](T x) { return static_cast<T>(std::tanh(static_cast<double>(x))); };
        if (dt == DType::F32 && act_of(k) != Act::None) {
          // F32 Relu, Sigmoid and Tanh copy the input to the output and let apply_act work on it
          // in place. Neg has no Act, so F32 Neg takes the element loop below like the other
          // types.
          Act act = act_of(k);
          return kernel_of(
              [act](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
                float* y = reinterpret_cast<float*>(o[0]->data());
                size_t n = o[0]->len();
                if (n) std::memcpy(y, i[0].data(), n * 4);
                apply_act(y, n, act);
              });
        }
        return kernel_of(
            [f](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
              const T* x = reinterpret_cast<const T*>(i[0].data());
              T* y = reinterpret_cast<T*>(o[0]->data());
              for (size_t j = 0, n = o[0]->len(); j < n; ++j) y[j] = f(x[j]);
            });
      })
      default:
        break;
    }
    return Error(type() + " on " + dtype_name(dt) + " is not supported");
  }
  Result<void> stream(StreamStep& s) const override {
    StreamInfo o = s.in[0];
    // Relu, Tanh, Neg and Identity map zero to zero, so they keep the flag as it came in;
    // sigmoid(0) is 0.5, so frames before the start would no longer be zeros.
    if (kind == UnaryKind::Sigmoid) o.lead_zero = false;  // sigmoid(0) is not 0
    return s.keep(o);
  }
};

OpPtr make_unary(UnaryKind kind) { return std::make_shared<UnaryOp>(kind); }

Act unary_act(const Op& op) {
  // Act::None has two meanings here: the op is not unary at all, or it is an Identity or Neg,
  // which have no activation to fuse.
  auto* u = dynamic_cast<const UnaryOp*>(&op);
  return u ? act_of(u->kind) : Act::None;
}

namespace {

// ---- Cast ----

template <class Src>
void cast_from(const Src* x, std::byte* out, DType to, size_t n) {
  // The destination type is chosen once per call and the loop runs inside the case. CastOp picks
  // the source type in the same way, so the two switches together cover each pair of types.
  switch (to) {
    QUENDA_NUM_CASES(T, {
      T* y = reinterpret_cast<T*>(out);
      for (size_t i = 0; i < n; ++i) y[i] = static_cast<T>(x[i]);
    })
    case DType::Bool: {
      uint8_t* y = reinterpret_cast<uint8_t*>(out);
      // Compares with zero where a plain conversion would truncate: 0.5 becomes 1, not 0. The
      // result is exactly 0 or 1, one byte per element.
      for (size_t i = 0; i < n; ++i) y[i] = x[i] != Src(0);
      break;
    }
    default:
      break;
  }
}

struct CastOp : Op {
  DType to;
  explicit CastOp(DType t) : to(t) {}
  std::string type() const override { return "Cast"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Cast", 1, in.size());
    // F16 has no case in either switch, so letting it through would leave the output unwritten.
    // This check is what allows the default branches to do nothing.
    if (to == DType::F16 || in[0].dtype == DType::F16) return Error("Cast from or to F16 is not supported");
    return std::vector<Fact>{Fact{to, in[0].shape}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    DType from = in[0].dtype, t = to;
    return kernel_of(
        [from, t](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
          size_t n = o[0]->len();
          switch (from) {
            QUENDA_NUM_CASES(S, cast_from(reinterpret_cast<const S*>(i[0].data()), o[0]->data(), t, n))
            case DType::Bool:
              // Bool elements are read as single bytes, matching the way cast_from writes them.
              cast_from(reinterpret_cast<const uint8_t*>(i[0].data()), o[0]->data(), t, n);
              break;
            default:
              break;
          }
        });
  }
  // Zero converts to zero in each supported type, so the stream information, leading zeros
  // included, passes through unchanged.
  Result<void> stream(StreamStep& s) const override { return s.keep(s.in[0]); }
};

// ---- Binary ----

std::string_view binary_name(BinaryKind k) {
  switch (k) {
    case BinaryKind::Add:
      return "Add";
    case BinaryKind::Mul:
      return "Mul";
    case BinaryKind::Sub:
      return "Sub";
    case BinaryKind::Div:
      return "Div";
  }
  return "?";
}

// Single-precision rows whose operands are contiguous or one broadcast value
// go to the vector kernels; false for the rest.
template <class T>
bool vector_binary(BinaryKind k, const T* a, const T* b, T* y, int64_t n, int64_t ia, int64_t ib) {
  // The constexpr test drops this body for other element types, whose pointers do not fit the
  // single-precision fields of Elementwise.
  if constexpr (std::is_same_v<T, float>) {
    // bcast_strides gives the last axis a stride of 0 or 1, so float rows coming from BinaryOp all
    // take this path, and the scalar loops there serve the other types.
    if ((ia == 0 || ia == 1) && (ib == 0 || ib == 1)) {
      Elementwise e;
      e.kind = k;
      e.a = a;
      e.b = b;
      e.y = y;
      e.n = static_cast<size_t>(n);
      e.a_step = static_cast<size_t>(ia);
      e.b_step = static_cast<size_t>(ib);
      elementwise(e);
      return true;
    }
  }
  return false;
}

struct BinaryOp : Op {
  BinaryKind kind;
  explicit BinaryOp(BinaryKind k) : kind(k) {}
  std::string type() const override { return std::string(binary_name(kind)); }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 2) return arity(type(), 2, in.size());
    // There is no implicit promotion: I32 with I64 is an error, and the model has to cast first.
    // The next check can therefore look at the first input alone.
    if (in[0].dtype != in[1].dtype)
      return Error(type() + " of " + dtype_name(in[0].dtype) + " and " + dtype_name(in[1].dtype));
    if (in[0].dtype == DType::Bool || in[0].dtype == DType::F16)
      return Error(type() + " on " + dtype_name(in[0].dtype) + " is not supported");
    QUENDA_TRY_ASSIGN(auto shape, broadcast_dims(in[0].shape, in[1].shape));
    return std::vector<Fact>{Fact{in[0].dtype, shape}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    // Strides are fixed when the kernel is built, so compiling fails while a dimension is still
    // symbolic.
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    // A stride of 0 makes an operand repeat along that axis. Shape [3, 1] against an output of [2,
    // 3, 4] gets strides [0, 1, 0].
    auto sa = bcast_strides(sh[0], os), sb = bcast_strides(sh[1], os);
    const BinaryKind k = kind;
    switch (in[0].dtype) {
      QUENDA_NUM_CASES(T, {
        return kernel_of([os, sa, sb, k](std::span<const TensorView> i, std::span<Tensor* const> o,
                                         std::byte*, std::byte*) {
          const T* a = reinterpret_cast<const T*>(i[0].data());
          const T* b = reinterpret_cast<const T*>(i[1].data());
          T* y = reinterpret_cast<T*>(o[0]->data());
          // Offsets count elements, not bytes. For [2, 3] with [3] there are two rows of n = 3:
          // the first starts at 0 in all three arrays, the second at 3 in a, 0 in b and 3 in y,
          // both with steps of 1.
          for_rows2(os, sa, sb, [&](int64_t oa, int64_t ob, int64_t oy, int64_t n, int64_t ia, int64_t ib) {
            const T* pa = a + oa;
            const T* pb = b + ob;
            T* py = y + oy;
            if (vector_binary(k, pa, pb, py, n, ia, ib)) return;
            switch (k) {
              case BinaryKind::Add:
                // Types narrower than int are computed as int and then cut back to T, so U8 200 +
                // 100 = 300 is stored as 44.
                for (int64_t j = 0; j < n; ++j) py[j] = static_cast<T>(pa[j * ia] + pb[j * ib]);
                break;
              case BinaryKind::Mul:
                for (int64_t j = 0; j < n; ++j) py[j] = static_cast<T>(pa[j * ia] * pb[j * ib]);
                break;
              case BinaryKind::Sub:
                for (int64_t j = 0; j < n; ++j) py[j] = static_cast<T>(pa[j * ia] - pb[j * ib]);
                break;
              case BinaryKind::Div:
                for (int64_t j = 0; j < n; ++j) {
                  // The zero test applies to integer types only, whose quotient rounds towards
                  // zero (7 / 2 gives 3). Floating-point division goes ahead and follows its own
                  // rules for a zero divisor.
                  T d = pb[j * ib];
                  if constexpr (std::is_integral_v<T>)
                    py[j] = d == T(0) ? T(0) : static_cast<T>(pa[j * ia] / d);  // no trap on a zero divisor
                  else py[j] = pa[j * ia] / d;
                }
            }
          });
        });
      })
      default:
        break;
    }
    return Error(type() + " on " + dtype_name(in[0].dtype) + " is not supported");
  }
  Result<void> stream(StreamStep& s) const override {
    const size_t orank = s.node.facts[0].shape.size();
    std::optional<size_t> axis;
    for (size_t k = 0; k < s.in.size(); ++k)
      if (s.in[k].stream) {
        // Axes are compared in the output's numbering, since broadcasting aligns shapes on the
        // right: axis 1 of a rank-2 input is axis 2 of a rank-3 output.
        size_t a = s.in[k].axis + (orank - s.in_facts[k].shape.size());
        if (axis && *axis != a) return s.refuse("its inputs stream along different axes");
        axis = a;
      }
    // Reading the axis relies on at least one input being a stream; the loop above leaves it empty
    // otherwise.
    QUENDA_TRY_ASSIGN(StreamInfo o, s.aligned_stream(*axis));
    // Add and Sub need leading zeros on both inputs, and both must be streams: adding a constant c
    // to a frame of zeros gives c. For Mul one such input is enough.
    const StreamInfo &a = s.in[0], &b = s.in[1];
    // Frames before the start stay zeros where a zero operand makes them so.
    if (kind == BinaryKind::Mul) o.lead_zero = (a.stream && a.lead_zero) || (b.stream && b.lead_zero);
    else if (kind == BinaryKind::Div) o.lead_zero = a.stream && a.lead_zero;
    else o.lead_zero = a.stream && b.stream && a.lead_zero && b.lead_zero;
    return s.keep(o);
  }
};

// ---- Reduce (keeps the reduced axes) ----

struct ReduceOp : Op {
  Reducer r;
  // Kept as given, so entries may be negative; infer and stream each normalise them against the
  // input's rank.
  std::vector<int64_t> axes;
  ReduceOp(Reducer rr, std::vector<int64_t> a) : r(rr), axes(std::move(a)) {}
  std::string type() const override { return r == Reducer::Max ? "ReduceMax" : "ReduceSum"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity(type(), 1, in.size());
    if (in[0].dtype != DType::F32) return Error(type() + " supports F32 only");
    Fact f = in[0];
    for (int64_t a : axes) {
      QUENDA_TRY_ASSIGN(size_t ax, norm_axis(a, f.shape.size()));
      // The axis is set to 1 and not removed, so the rank stays the same and a repeated axis does
      // no harm. [2, 3, 4] over axis -1 gives [2, 3, 1].
      f.shape[ax] = Dim(1);
    }
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    for (int64_t d : is)
      if (d == 0) return Error(type() + " over an empty axis");
    // The roles are swapped here: the output is broadcast against the input, so reduced axes get
    // stride 0 and their elements meet in one output cell. Reducing [2, 3] to [2, 1] gives strides
    // [1, 0].
    auto st = bcast_strides(os, is);  // output offset for each input index
    bool max = r == Reducer::Max;
    // for_rows2 expects two operands and there is only one, so the second gets zero strides and
    // its offsets are ignored.
    std::vector<int64_t> zero(is.rank(), 0);
    return kernel_of([is, st, max, zero](std::span<const TensorView> i, std::span<Tensor* const> o,
                                         std::byte*, std::byte*) {
      const float* x = reinterpret_cast<const float*>(i[0].data());
      float* y = reinterpret_cast<float*>(o[0]->data());
      size_t n = o[0]->len();
      // Must come before the walk, which reads each output cell back as it accumulates. Minus
      // infinity and 0 are the starting values that leave the first element unchanged.
      for (size_t j = 0; j < n; ++j) y[j] = max ? -std::numeric_limits<float>::infinity() : 0.0f;
      // The walk goes over the input's shape, so the third offset indexes x and the first one y.
      // For [2, 3] over axis 1 the second row has oy = 1, ox = 3, cnt = 3 and sy = 0.
      for_rows2(is, st, zero, [&](int64_t oy, int64_t, int64_t ox, int64_t cnt, int64_t sy, int64_t) {
        for (int64_t j = 0; j < cnt; ++j) {
          float& d = y[oy + j * sy];
          // A NaN in x is passed over by Max, because std::max keeps d when the comparison is
          // false, but it carries through a sum.
          d = max ? std::max(d, x[ox + j]) : d + x[ox + j];
        }
      });
    });
  }
  Result<void> stream(StreamStep& s) const override {
    for (int64_t ax : axes) {
      QUENDA_TRY_ASSIGN(size_t a, norm_axis(ax, s.in_facts[0].shape.size()));
      // A reduction over time would need the whole sequence at once; the other axes lie within a
      // frame and can be reduced as it arrives.
      if (a == s.in[0].axis) return s.refuse("it reduces over the time axis");
    }
    StreamInfo o = s.in[0];
    // Cleared for both reducers, so an operator such as Mul that reads this flag does not count on
    // zeros here.
    o.lead_zero = false;
    return s.keep(o);
  }
};

}  // namespace

OpPtr make_const(Tensor value) { return std::make_shared<ConstOp>(std::move(value)); }
bool const_value(const Op& op, const Tensor** value) {
  auto* c = dynamic_cast<const ConstOp*>(&op);
  // The pointer refers to the tensor inside the op and is valid only as long as the op lives.
  // Callers who only need the yes or no may pass null; on a mismatch *value is left untouched.
  if (c && value) *value = &c->value;
  return c != nullptr;
}
OpPtr make_cast(DType to) { return std::make_shared<CastOp>(to); }
OpPtr make_binary(BinaryKind kind) { return std::make_shared<BinaryOp>(kind); }
std::optional<BinaryKind> binary_kind(const Op& op) {
  auto* b = dynamic_cast<const BinaryOp*>(&op);
  if (!b) return std::nullopt;
  return b->kind;
}
OpPtr make_reduce(Reducer r, std::vector<int64_t> axes) {
  return std::make_shared<ReduceOp>(r, std::move(axes));
}

Result<Converted> import_constant(const OnnxImport& n) {
  Converted c;
  // The attributes are tried in order and the first usable one wins; a "value" without a tensor
  // falls through to the next. The result goes into folded, so the constant adds no operator of
  // its own. Single numbers become scalars of rank 0, lists become rank 1, so three floats have
  // shape [3].
  if (const Attribute* a = n.node.attr("value"); a && a->t) {
    c.folded.push_back(const_val(*a->t));
  } else if (const Attribute* a = n.node.attr("value_float")) {
    c.folded.push_back(const_val(Tensor::scalar<float>(a->f)));
  } else if (const Attribute* a = n.node.attr("value_int")) {
    c.folded.push_back(const_val(Tensor::scalar<int64_t>(a->i)));
  } else if (const Attribute* a = n.node.attr("value_floats")) {
    c.folded.push_back(const_val(Tensor::from_values<float>(Shape{static_cast<int64_t>(a->floats.size())},
                                                            std::span<const float>(a->floats))));
  } else if (const Attribute* a = n.node.attr("value_ints")) {
    c.folded.push_back(const_val(Tensor::from_values<int64_t>(Shape{static_cast<int64_t>(a->ints.size())},
                                                              std::span<const int64_t>(a->ints))));
  } else {
    return Error("Constant without a supported value attribute");
  }
  return c;
}

Result<Converted> import_identity(const OnnxImport& n, bool dropout) {
  const auto& in = n.in;
  Converted c;
  QUENDA_TRY(n.need(1));
  Val v = *in[0];
  v.outlet.reset();
  // A value already known, as a constant or as symbolic elements, is passed on without an
  // operator, so that importers further on can still read it. Otherwise a copying Identity is
  // made.
  if (v.konst || v.sym) {
    c.folded.push_back(v);
    if (dropout && n.node.outputs.size() > 1) return Error("Dropout mask output is not supported");
    return c;
  }
  return n.simple(make_unary(UnaryKind::Identity), 1);
}

Result<Converted> import_unary(const OnnxImport& n, UnaryKind kind) {
  QUENDA_TRY(n.need(1));
  return n.simple(make_unary(kind), 1);
}

Result<Converted> import_cast(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(1));
  // Keys are the element type codes of ONNX's TensorProto. A missing "to" reads as 0, which is not
  // in the table and ends in the error below. F16 is found here, but CastOp refuses it in infer.
  static const std::map<int64_t, DType> codes = {{1, DType::F32},  {2, DType::U8},   {3, DType::I8},
                                                 {4, DType::U16},  {5, DType::I16},  {6, DType::I32},
                                                 {7, DType::I64},  {9, DType::Bool}, {10, DType::F16},
                                                 {11, DType::F64}, {12, DType::U32}, {13, DType::U64}};
  auto it = codes.find(attr_i(n.node, "to", 0));
  if (it == codes.end())
    return Error("Cast to element type " + std::to_string(attr_i(n.node, "to", 0)) + " is not supported");
  // Symbolic shape values cast to an integer type stay symbolic and only change dtype, so a Shape
  // followed by a Cast can still feed a shape computation. A cast to another type becomes an
  // ordinary operator.
  if (in[0]->sym && !in[0]->konst && (it->second == DType::I64 || it->second == DType::I32)) {
    Val v = *in[0];
    v.fact.dtype = it->second;
    v.outlet.reset();
    return OnnxImport::fold(v);
  }
  return n.simple(make_cast(it->second), 1);
}

Result<Converted> import_binary(const OnnxImport& n, BinaryKind kind) {
  const auto& in = n.in;
  const std::string& t = n.type();
  QUENDA_TRY(n.need(2));
  const Val& a = *in[0];
  const Val& b = *in[1];
  // True when at least one operand is known only as symbolic elements. The other may be constant,
  // provided it also carries its elements as Dims, which the next test requires.
  bool symbolic = (a.sym && !a.konst) || (b.sym && !b.konst);
  if (symbolic && a.sym && b.sym) {
    auto sa = *a.sym, sb = *b.sym;
    size_t len = std::max(sa.size(), sb.size());
    // Only equal lengths or a length of 1 are worked out here; other combinations drop through to
    // the ordinary operator.
    if ((sa.size() == len || sa.size() == 1) && (sb.size() == len || sb.size() == 1)) {
      std::vector<Dim> r;
      for (size_t i = 0; i < len; ++i) {
        const Dim& x = sa[sa.size() == 1 ? 0 : i];
        const Dim& y = sb[sb.size() == 1 ? 0 : i];
        // Computes each element as a Dim: [N, 4] plus [1] gives [N + 1, 5]. Division needs a
        // constant divisor, whose value is its offset, and rounds down.
        Result<Dim> z = kind == BinaryKind::Add   ? x.plus(y)
                        : kind == BinaryKind::Sub ? x.minus(y)
                        : kind == BinaryKind::Mul ? x.times(y)
                        : y.is_const()            ? x.div_floor(y.offset())
                                                  : Result<Dim>(Error("division by a symbol"));
        // A failure here ends the import of the node; it does not fall back to the ordinary
        // operator.
        if (!z) return z.error().context(t + " of shape values");
        r.push_back(*z);
      }
      // The element list is flat, so the shape is worked out separately from the operands' own
      // shapes; two scalars give a scalar, not a list of one.
      QUENDA_TRY_ASSIGN(auto shape, broadcast_dims(a.fact.shape, b.fact.shape));
      return OnnxImport::fold(sym_val(r, shape));
    }
  }
  return n.simple(make_binary(kind), 2);
}

namespace {

// ---- ConstantOfShape with a symbolic shape ----

struct FillOp : Op {
  // The dimensions live in the op itself and not in an input, which is why infer takes no inputs
  // and substitute has to rewrite them.
  std::vector<Dim> shape;
  Tensor value;  // one element
  FillOp(std::vector<Dim> s, Tensor v) : shape(std::move(s)), value(std::move(v)) {}
  std::string type() const override { return "ConstantOfShape"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (!in.empty()) return arity("ConstantOfShape", 0, in.size());
    return std::vector<Fact>{Fact{value.dtype(), shape}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    auto v = std::make_shared<Tensor>(value);
    return kernel_of([v](std::span<const TensorView>, std::span<Tensor* const> o, std::byte*, std::byte*) {
      // This is the size of one element only because value holds exactly one, which
      // import_constant_of_shape checks before it builds the op.
      size_t es = v->byte_len();
      for (size_t k = 0, n = o[0]->len(); k < n; ++k) std::memcpy(o[0]->data() + k * es, v->data(), es);
    });
  }
  std::shared_ptr<const Op> substitute(int32_t s, int64_t v) const override {
    auto t = shape;
    // Works on a copy and returns a new op, leaving this one as it was. Without this step the
    // output shape would stay symbolic after the symbol is bound.
    for (Dim& d : t) d = d.substitute(s, v);
    return std::make_shared<FillOp>(t, value);
  }
};

}  // namespace

OpPtr make_fill(std::vector<Dim> shape, Tensor value) {
  return std::make_shared<FillOp>(std::move(shape), std::move(value));
}

Result<Converted> import_shape(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(1));
  // Only the input's shape is read, not its data, so the result is known at import even for a
  // runtime tensor, with symbolic dimensions kept as symbols.
  const auto& shape = in[0]->fact.shape;
  int64_t r = static_cast<int64_t>(shape.size());
  int64_t s = attr_i(n.node, "start", 0), e = attr_i(n.node, "end", r);
  if (s < 0) s += r;
  if (e < 0) e += r;
  s = std::clamp<int64_t>(s, 0, r);
  // The lower bound is s, so a reversed range gives an empty list and not a negative length. For
  // rank 4, start -2 becomes 2 and the default end is 4, giving the last two dimensions; start 3
  // with end 1 gives none.
  e = std::clamp<int64_t>(e, s, r);
  std::vector<Dim> elems(shape.begin() + s, shape.begin() + e);
  return OnnxImport::fold(sym_val(elems, {Dim(e - s)}));
}

Result<Converted> import_constant_of_shape(const OnnxImport& n) {
  const auto& in = n.in;
  Converted c;
  QUENDA_TRY(n.need(1));
  // The elements must be known at import, but they may be symbolic; a shape computed from runtime
  // data is refused.
  if (!in[0]->sym) return Error("ConstantOfShape needs a constant shape");
  Tensor value = Tensor::zeros_f32(Shape{1});
  if (const Attribute* a = n.node.attr("value"); a && a->t) {
    if (a->t->len() != 1) return Error("ConstantOfShape value must hold one element");
    value = *a->t;
  }
  // The fill value is brought to rank 0, whatever one-element shape it came in. Reshaping a single
  // element to a scalar keeps the count, so the result is not examined.
  Tensor one = value;
  (void)one.reshape(Shape{});
  std::vector<Dim> shape = *in[0]->sym;
  for (const Dim& d : shape)
    if (d.is_const() && d.offset() < 0) return Error("ConstantOfShape with a negative dimension");
  bool concrete = std::all_of(shape.begin(), shape.end(), [](const Dim& d) { return d.is_const(); });
  if (concrete) {
    Shape s;
    int64_t vol = 1;
    for (const Dim& d : shape) {
      s.push_back(d.offset());
      vol *= d.offset();
      // A concrete tensor is built in full during import, so its size is capped at 2^30 elements;
      // exactly that many is still accepted.
      if (vol > (int64_t{1} << 30)) return Error("ConstantOfShape too large");
    }
    // Runs the same FillOp at once, without inputs, and folds the result, so consumers see a
    // constant. With a symbol in the shape this is not possible, and the op itself is returned
    // instead.
    QUENDA_TRY_ASSIGN(auto outs, eval_op(*make_fill(shape, one), {}));
    return OnnxImport::fold(const_val(std::move(outs[0])));
  }
  c.op = make_fill(shape, one);
  return c;
}

namespace {
// A model input: its value is copied in by the plan.
struct SourceOp : Op {
  Fact fact;
  explicit SourceOp(Fact f) : fact(std::move(f)) {}
  std::string type() const override { return "Source"; }
  // The op has no inputs that could determine its output: the value changes from run to run, so it
  // must not be taken for a constant.
  bool stateless() const override { return false; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (!in.empty()) return arity("Source", 0, in.size());
    return std::vector<Fact>{fact};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    // Writes nothing, so a value already placed in the output is left as it is.
    return kernel_of([](std::span<const TensorView>, std::span<Tensor* const>, std::byte*, std::byte*) {});
  }
  // The input's shape is stored in the op, so binding a symbol has to produce a new Source with
  // the dimension filled in.
  std::shared_ptr<const Op> substitute(int32_t s, int64_t v) const override {
    Fact f = fact;
    for (Dim& d : f.shape) d = d.substitute(s, v);
    return std::make_shared<SourceOp>(f);
  }
};
}  // namespace

OpPtr make_source(Fact fact) { return std::make_shared<SourceOp>(std::move(fact)); }
const Fact* source_fact(const Op& op) {
  auto* s = dynamic_cast<const SourceOp*>(&op);
  // Points into the op, so it must not be kept longer than the op itself.
  return s ? &s->fact : nullptr;
}

}  // namespace quenda::nn::detail

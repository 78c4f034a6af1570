// Element-wise, shape and data-movement operators.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ops.hpp"
#include "quenda/common/panic.hpp"

namespace quenda::nn::detail {

// ---- shared helpers ----

Result<size_t> norm_axis(int64_t axis, size_t rank) {
  int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r)
    return Error("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

Result<std::vector<Dim>> broadcast_dims(const std::vector<Dim>& a, const std::vector<Dim>& b) {
  size_t n = std::max(a.size(), b.size());
  std::vector<Dim> out(n);
  for (size_t i = 0; i < n; ++i) {
    Dim da = i < n - a.size() ? Dim(1) : a[i - (n - a.size())];
    Dim db = i < n - b.size() ? Dim(1) : b[i - (n - b.size())];
    if (da == db || db == Dim(1))
      out[i] = da;
    else if (da == Dim(1))
      out[i] = db;
    else
      return Error("cannot broadcast dimensions " + da.to_string() + " and " + db.to_string());
  }
  return out;
}

namespace {

std::unique_ptr<Kernel> kernel_of(FnKernel::RunFn fn, size_t scratch = 0) { return fn_kernel(std::move(fn), scratch); }


// Row-major strides of a shape, broadcast against `out` (stride 0 where the
// input's dimension is 1 and the output's is not).
std::vector<int64_t> bcast_strides(const Shape& in, const Shape& out) {
  std::vector<int64_t> st(out.rank(), 0);
  int64_t s = 1;
  for (size_t i = in.rank(); i-- > 0;) {
    size_t o = i + (out.rank() - in.rank());
    st[o] = in[i] == 1 && out[o] != 1 ? 0 : s;
    s *= in[i];
  }
  return st;
}

// Calls f(offset_a, offset_b, offset_out, inner_count, inner_stride_a,
// inner_stride_b) over all rows of the output's last axis.
template <class F>
void for_rows2(const Shape& out, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb, F&& f) {
  size_t r = out.rank();
  if (r == 0) {
    f(0, 0, 0, 1, 0, 0);
    return;
  }
  // Neither input broadcast (both laid out as the output): the whole output
  // is one row, walked in the same order.
  bool dense = true;
  for (size_t d = r, s = 1; d-- > 0; s *= static_cast<size_t>(out[d]))
    if (out[d] != 1 && (sa[d] != static_cast<int64_t>(s) || sb[d] != static_cast<int64_t>(s))) dense = false;
  if (dense) {
    f(0, 0, 0, out.volume(), 1, 1);
    return;
  }
  int64_t inner = out[r - 1];
  int64_t rows = inner == 0 ? 0 : out.volume() / inner;
  int64_t idx[kMaxRank] = {};
  for (int64_t row = 0; row < rows; ++row) {
    int64_t oa = 0, ob = 0;
    for (size_t d = 0; d + 1 < r; ++d) {
      oa += idx[d] * sa[d];
      ob += idx[d] * sb[d];
    }
    f(oa, ob, row * inner, inner, sa[r - 1], sb[r - 1]);
    for (size_t d = r - 1; d-- > 0;) {
      if (++idx[d] < out[d]) break;
      idx[d] = 0;
    }
  }
}

#define QUENDA_NUM_CASES(T, BODY)                  \
  case DType::F32: { using T = float; BODY; } break;    \
  case DType::F64: { using T = double; BODY; } break;   \
  case DType::I32: { using T = int32_t; BODY; } break;  \
  case DType::I64: { using T = int64_t; BODY; } break;  \
  case DType::I8: { using T = int8_t; BODY; } break;    \
  case DType::I16: { using T = int16_t; BODY; } break;  \
  case DType::U8: { using T = uint8_t; BODY; } break;   \
  case DType::U16: { using T = uint16_t; BODY; } break; \
  case DType::U32: { using T = uint32_t; BODY; } break; \
  case DType::U64: { using T = uint64_t; BODY; } break;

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
    auto shared = std::make_shared<Tensor>(value);
    (void)v;
    return kernel_of([shared](auto, std::span<Tensor* const> out, std::byte*, std::byte*) {
      if (shared->byte_len()) std::memcpy(out[0]->data(), shared->data(), shared->byte_len());
    });
  }
};

// ---- Unary ----

}  // namespace

struct UnaryOp : Op {
  std::string kind;
  explicit UnaryOp(std::string k) : kind(std::move(k)) {}
  std::string type() const override { return kind; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity(kind, 1, in.size());
    if (kind != "Identity" && in[0].dtype != DType::F32 && in[0].dtype != DType::F64 &&
        !(kind == "Neg" || kind == "Relu"))
      return Error(kind + " on " + dtype_name(in[0].dtype) + " is not supported");
    return std::vector<Fact>{in[0]};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    DType dt = in[0].dtype;
    if (kind == "Identity")
      return kernel_of([](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
        size_t n = o[0]->byte_len();
        if (n) std::memcpy(o[0]->data(), i[0].data(), n);
      });
    std::string k = kind;
    switch (dt) {
      QUENDA_NUM_CASES(T, {
        std::function<T(T)> f;
        if (k == "Relu") f = [](T x) { return x > T(0) ? x : T(0); };
        else if (k == "Neg") f = [](T x) { return static_cast<T>(-x); };
        else if (k == "Sigmoid") f = [](T x) { return static_cast<T>(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); };
        else if (k == "Tanh") f = [](T x) { return static_cast<T>(std::tanh(static_cast<double>(x))); };
        if (dt == DType::F32 && (k == "Relu" || k == "Sigmoid" || k == "Tanh")) {
          Act act = k == "Relu" ? Act::Relu : k == "Sigmoid" ? Act::Sigmoid : Act::Tanh;
          return kernel_of([act](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
            float* y = reinterpret_cast<float*>(o[0]->data());
            size_t n = o[0]->len();
            if (n) std::memcpy(y, i[0].data(), n * 4);
            apply_act(y, n, act);
          });
        }
        return kernel_of([f](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
          const T* x = reinterpret_cast<const T*>(i[0].data());
          T* y = reinterpret_cast<T*>(o[0]->data());
          for (size_t j = 0, n = o[0]->len(); j < n; ++j) y[j] = f(x[j]);
        });
      })
      default: break;
    }
    return Error(kind + " on " + dtype_name(dt) + " is not supported");
  }
};

OpPtr make_unary(std::string_view kind) { return std::make_shared<UnaryOp>(std::string(kind)); }

Act unary_act(const Op& op) {
  auto* u = dynamic_cast<const UnaryOp*>(&op);
  if (!u) return Act::None;
  if (u->kind == "Relu") return Act::Relu;
  if (u->kind == "Sigmoid") return Act::Sigmoid;
  if (u->kind == "Tanh") return Act::Tanh;
  return Act::None;
}

namespace {

// ---- Cast ----

template <class Src>
void cast_from(const Src* x, std::byte* out, DType to, size_t n) {
  switch (to) {
    QUENDA_NUM_CASES(T, {
      T* y = reinterpret_cast<T*>(out);
      for (size_t i = 0; i < n; ++i) y[i] = static_cast<T>(x[i]);
    })
    case DType::Bool: {
      uint8_t* y = reinterpret_cast<uint8_t*>(out);
      for (size_t i = 0; i < n; ++i) y[i] = x[i] != Src(0);
      break;
    }
    default: break;
  }
}

struct CastOp : Op {
  DType to;
  explicit CastOp(DType t) : to(t) {}
  std::string type() const override { return "Cast"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Cast", 1, in.size());
    if (to == DType::F16 || in[0].dtype == DType::F16) return Error("Cast from or to F16 is not supported");
    return std::vector<Fact>{Fact{to, in[0].shape}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    DType from = in[0].dtype, t = to;
    return kernel_of([from, t](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      size_t n = o[0]->len();
      switch (from) {
        QUENDA_NUM_CASES(S, cast_from(reinterpret_cast<const S*>(i[0].data()), o[0]->data(), t, n))
        case DType::Bool: cast_from(reinterpret_cast<const uint8_t*>(i[0].data()), o[0]->data(), t, n); break;
        default: break;
      }
    });
  }
};

// ---- Binary ----

struct BinaryOp : Op {
  std::string kind;
  explicit BinaryOp(std::string k) : kind(std::move(k)) {}
  std::string type() const override { return kind; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 2) return arity(kind, 2, in.size());
    if (in[0].dtype != in[1].dtype)
      return Error(kind + " of " + dtype_name(in[0].dtype) + " and " + dtype_name(in[1].dtype));
    if (in[0].dtype == DType::Bool || in[0].dtype == DType::F16)
      return Error(kind + " on " + dtype_name(in[0].dtype) + " is not supported");
    QUENDA_TRY_ASSIGN(auto shape, broadcast_dims(in[0].shape, in[1].shape));
    return std::vector<Fact>{Fact{in[0].dtype, shape}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    auto sa = bcast_strides(sh[0], os), sb = bcast_strides(sh[1], os);
    int k = kind == "Add" ? 0 : kind == "Mul" ? 1 : kind == "Sub" ? 2 : 3;
    switch (in[0].dtype) {
      QUENDA_NUM_CASES(T, {
        return kernel_of([os, sa, sb, k](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                          std::byte*) {
          const T* a = reinterpret_cast<const T*>(i[0].data());
          const T* b = reinterpret_cast<const T*>(i[1].data());
          T* y = reinterpret_cast<T*>(o[0]->data());
          for_rows2(os, sa, sb, [&](int64_t oa, int64_t ob, int64_t oy, int64_t n, int64_t ia, int64_t ib) {
            const T* pa = a + oa;
            const T* pb = b + ob;
            T* py = y + oy;
            switch (k) {
              case 0: for (int64_t j = 0; j < n; ++j) py[j] = static_cast<T>(pa[j * ia] + pb[j * ib]); break;
              case 1: for (int64_t j = 0; j < n; ++j) py[j] = static_cast<T>(pa[j * ia] * pb[j * ib]); break;
              case 2: for (int64_t j = 0; j < n; ++j) py[j] = static_cast<T>(pa[j * ia] - pb[j * ib]); break;
              default:
                for (int64_t j = 0; j < n; ++j) {
                  T d = pb[j * ib];
                  if constexpr (std::is_integral_v<T>)
                    py[j] = d == T(0) ? T(0) : static_cast<T>(pa[j * ia] / d);  // no trap on a zero divisor
                  else
                    py[j] = pa[j * ia] / d;
                }
            }
          });
        });
      })
      default: break;
    }
    return Error(kind + " on " + dtype_name(in[0].dtype) + " is not supported");
  }
};

// ---- Reduce (keeps the reduced axes) ----

struct ReduceOp : Op {
  Reducer r;
  std::vector<int64_t> axes;
  ReduceOp(Reducer rr, std::vector<int64_t> a) : r(rr), axes(std::move(a)) {}
  std::string type() const override { return r == Reducer::Max ? "ReduceMax" : "ReduceSum"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity(type(), 1, in.size());
    if (in[0].dtype != DType::F32) return Error(type() + " supports F32 only");
    Fact f = in[0];
    for (int64_t a : axes) {
      QUENDA_TRY_ASSIGN(size_t ax, norm_axis(a, f.shape.size()));
      f.shape[ax] = Dim(1);
    }
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    for (int64_t d : is)
      if (d == 0) return Error(type() + " over an empty axis");
    auto st = bcast_strides(os, is);  // output offset for each input index
    bool max = r == Reducer::Max;
    std::vector<int64_t> zero(is.rank(), 0);
    return kernel_of([is, st, max, zero](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                         std::byte*) {
      const float* x = reinterpret_cast<const float*>(i[0].data());
      float* y = reinterpret_cast<float*>(o[0]->data());
      size_t n = o[0]->len();
      for (size_t j = 0; j < n; ++j) y[j] = max ? -std::numeric_limits<float>::infinity() : 0.0f;
      for_rows2(is, st, zero, [&](int64_t oy, int64_t, int64_t ox, int64_t cnt, int64_t sy, int64_t) {
        for (int64_t j = 0; j < cnt; ++j) {
          float& d = y[oy + j * sy];
          d = max ? std::max(d, x[ox + j]) : d + x[ox + j];
        }
      });
    });
  }
};

}  // namespace

OpPtr make_const(Tensor value) { return std::make_shared<ConstOp>(std::move(value)); }
bool const_value(const Op& op, const Tensor** value) {
  auto* c = dynamic_cast<const ConstOp*>(&op);
  if (c && value) *value = &c->value;
  return c != nullptr;
}
OpPtr make_cast(DType to) { return std::make_shared<CastOp>(to); }
OpPtr make_binary(std::string_view kind) { return std::make_shared<BinaryOp>(std::string(kind)); }
OpPtr make_reduce(Reducer r, std::vector<int64_t> axes) { return std::make_shared<ReduceOp>(r, std::move(axes)); }

namespace {

// ---- Reshape (also Squeeze, Unsqueeze, Flatten) ----

struct ReshapeOp : Op {
  std::vector<Dim> target;
  explicit ReshapeOp(std::vector<Dim> t) : target(std::move(t)) {}
  std::string type() const override { return "Reshape"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Reshape", 1, in.size());
    // Volumes must agree; symbolic volumes are compared as products of the
    // same factors (a symbolic axis must keep its place between constants).
    Dim vi(1), vo(1);
    for (const Dim& d : in[0].shape) {
      auto p = vi.times(d);
      if (!p) return Error("Reshape of a shape with several symbolic axes");
      vi = *p;
    }
    for (const Dim& d : target) {
      auto p = vo.times(d);
      if (!p) return Error("Reshape to a shape with several symbolic axes");
      vo = *p;
    }
    if (!(vi == vo)) return Error("cannot reshape [" + Fact{in[0].dtype, in[0].shape}.to_string() + "] to [" +
                                  Fact{in[0].dtype, target}.to_string() + "]");
    return std::vector<Fact>{Fact{in[0].dtype, target}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    return kernel_of([](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      size_t n = o[0]->byte_len();
      if (n) std::memcpy(o[0]->data(), i[0].data(), n);
    });
  }
  std::shared_ptr<const Op> substitute(int32_t s, int64_t v) const override {
    auto t = target;
    for (Dim& d : t) d = d.substitute(s, v);
    return std::make_shared<ReshapeOp>(t);
  }
};

// ---- Transpose ----

struct TransposeOp : Op {
  std::vector<size_t> perm;
  explicit TransposeOp(std::vector<size_t> p) : perm(std::move(p)) {}
  std::string type() const override { return "Transpose"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Transpose", 1, in.size());
    if (perm.size() != in[0].shape.size()) return Error("Transpose permutation does not match the rank");
    Fact f{in[0].dtype, {}};
    for (size_t p : perm) f.shape.push_back(in[0].shape[p]);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    const std::vector<int64_t> ist = row_major_strides(is);
    std::vector<int64_t> st(os.rank());  // input stride along each output axis
    for (size_t i = 0; i < perm.size(); ++i) st[i] = ist[perm[i]];
    size_t es = dtype_size(in[0].dtype);
    std::vector<int64_t> zero(os.rank(), 0);
    return kernel_of([os, st, zero, es](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                        std::byte*) {
      const std::byte* x = i[0].data();
      std::byte* y = o[0]->data();
      for_rows2(os, st, zero, [&](int64_t ox, int64_t, int64_t oy, int64_t n, int64_t sx, int64_t) {
        if (es == 4) {
          const float* xf = reinterpret_cast<const float*>(x) + ox;
          float* yf = reinterpret_cast<float*>(y) + oy;
          for (int64_t j = 0; j < n; ++j) yf[j] = xf[j * sx];
        } else {
          for (int64_t j = 0; j < n; ++j) std::memcpy(y + (oy + j) * es, x + (ox + j * sx) * es, es);
        }
      });
    });
  }
};

// ---- Concat ----

struct ConcatOp : Op {
  int64_t axis;
  explicit ConcatOp(int64_t a) : axis(a) {}
  std::string type() const override { return "Concat"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.empty()) return Error("Concat of nothing");
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, in[0].shape.size()));
    Fact f = in[0];
    for (size_t k = 1; k < in.size(); ++k) {
      if (in[k].dtype != f.dtype || in[k].shape.size() != f.shape.size())
        return Error("Concat of mismatching inputs " + f.to_string() + " and " + in[k].to_string());
      for (size_t d = 0; d < f.shape.size(); ++d) {
        if (d == ax) {
          QUENDA_TRY_ASSIGN(f.shape[d], f.shape[d].plus(in[k].shape[d]));
        } else if (!(in[k].shape[d] == f.shape[d])) {
          return Error("Concat of mismatching inputs " + in[0].to_string() + " and " + in[k].to_string());
        }
      }
    }
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, os.rank()));
    size_t es = dtype_size(in[0].dtype);
    int64_t outer = 1, inner = 1;
    for (size_t d = 0; d < ax; ++d) outer *= os[d];
    for (size_t d = ax + 1; d < os.rank(); ++d) inner *= os[d];
    std::vector<int64_t> blocks;
    for (auto& s : sh) blocks.push_back(s[ax] * inner * static_cast<int64_t>(es));
    int64_t row = os[ax] * inner * static_cast<int64_t>(es);
    return kernel_of([blocks, outer, row](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                          std::byte*) {
      std::byte* y = o[0]->data();
      for (int64_t r = 0; r < outer; ++r) {
        int64_t off = r * row;
        for (size_t k = 0; k < blocks.size(); ++k) {
          if (blocks[k]) std::memcpy(y + off, i[k].data() + r * blocks[k], static_cast<size_t>(blocks[k]));
          off += blocks[k];
        }
      }
    });
  }
};

// ---- Gather ----

struct GatherOp : Op {
  int64_t axis;
  explicit GatherOp(int64_t a) : axis(a) {}
  std::string type() const override { return "Gather"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 2) return arity("Gather", 2, in.size());
    if (in[1].dtype != DType::I64 && in[1].dtype != DType::I32) return Error("Gather indices must be integers");
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, in[0].shape.size()));
    Fact f{in[0].dtype, {}};
    for (size_t d = 0; d < ax; ++d) f.shape.push_back(in[0].shape[d]);
    for (const Dim& d : in[1].shape) f.shape.push_back(d);
    for (size_t d = ax + 1; d < in[0].shape.size(); ++d) f.shape.push_back(in[0].shape[d]);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape ds, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape is, in[1].concrete_shape());
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, ds.rank()));
    int64_t outer = 1, inner = 1;
    for (size_t d = 0; d < ax; ++d) outer *= ds[d];
    for (size_t d = ax + 1; d < ds.rank(); ++d) inner *= ds[d];
    int64_t n = ds[ax], cnt = is.volume();
    size_t block = static_cast<size_t>(inner) * dtype_size(in[0].dtype);
    bool i64 = in[1].dtype == DType::I64;
    return kernel_of([=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      std::byte* y = o[0]->data();
      for (int64_t r = 0; r < outer; ++r)
        for (int64_t k = 0; k < cnt; ++k) {
          int64_t idx = i64 ? reinterpret_cast<const int64_t*>(i[1].data())[k]
                            : reinterpret_cast<const int32_t*>(i[1].data())[k];
          if (idx < 0) idx += n;
          std::byte* dst = y + (r * cnt + k) * static_cast<int64_t>(block);
          // An index outside the axis reads zeros rather than foreign memory.
          if (idx < 0 || idx >= n)
            std::memset(dst, 0, block);
          else if (block)
            std::memcpy(dst, i[0].data() + (r * n + idx) * static_cast<int64_t>(block), block);
        }
    });
  }
};

// ---- Slice ----

struct Resolved {
  int64_t start, count, step;
};

// ONNX clamping rules for a concrete axis length.
Resolved resolve_slice(int64_t len, int64_t start, int64_t end, int64_t step) {
  auto clampi = [](int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); };
  if (start < 0) start += len;
  if (end < 0) end += len;
  int64_t count;
  if (step > 0) {
    start = clampi(start, 0, len);
    end = clampi(end, 0, len);
    count = end > start ? (end - start + step - 1) / step : 0;
  } else {
    start = clampi(start, 0, len - 1);
    end = clampi(end, -1, len - 1);
    count = start > end ? (start - end + (-step) - 1) / (-step) : 0;
  }
  return {start, count, step};
}

}  // namespace

struct SliceOp : Op {
  std::vector<SliceAxis> axes;
  explicit SliceOp(std::vector<SliceAxis> a) : axes(std::move(a)) {}
  std::string type() const override { return "Slice"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Slice", 1, in.size());
    Fact f = in[0];
    for (const auto& a : axes) {
      if (a.axis >= f.shape.size()) return Error("Slice axis out of range");
      if (a.step == 0) return Error("Slice with a step of 0");
      const Dim& len = in[0].shape[a.axis];
      if (auto c = len.as_const()) {
        f.shape[a.axis] = Dim(resolve_slice(*c, a.start, a.end, a.step).count);
        continue;
      }
      // A symbolic length: starts and ends are taken to fall inside the axis
      // (an end past any length means "to the end").
      if (a.step != 1) return Error("Slice with a step along a symbolic axis");
      constexpr int64_t kBig = std::numeric_limits<int32_t>::max();
      Dim s = a.start >= 0 ? Dim(a.start) : *len.plus(Dim(a.start));
      Dim e = a.end >= kBig ? len : a.end >= 0 ? Dim(a.end) : *len.plus(Dim(a.end));
      QUENDA_TRY_ASSIGN(f.shape[a.axis], e.minus(s));
    }
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    const std::vector<int64_t> ist = row_major_strides(is);
    int64_t base = 0;
    std::vector<int64_t> st = ist;
    for (const auto& a : axes) {
      Resolved r = resolve_slice(is[a.axis], a.start, a.end, a.step);
      if (r.count != os[a.axis]) return Error("Slice shape mismatch");
      base += r.start * ist[a.axis];
      st[a.axis] = ist[a.axis] * r.step;
    }
    size_t es = dtype_size(in[0].dtype);
    std::vector<int64_t> zero(os.rank(), 0);
    return kernel_of([os, st, zero, base, es](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                              std::byte*) {
      const std::byte* x = i[0].data();
      std::byte* y = o[0]->data();
      for_rows2(os, st, zero, [&](int64_t ox, int64_t, int64_t oy, int64_t n, int64_t sx, int64_t) {
        if (sx == 1)
          std::memcpy(y + oy * es, x + (base + ox) * es, static_cast<size_t>(n) * es);
        else
          for (int64_t j = 0; j < n; ++j) std::memcpy(y + (oy + j) * es, x + (base + ox + j * sx) * es, es);
      });
    });
  }
};

OpPtr make_slice(std::vector<SliceAxis> axes) { return std::make_shared<SliceOp>(std::move(axes)); }

namespace {

// ---- Pad ----

struct PadOp : Op {
  std::vector<int64_t> pads;
  PadMode mode;
  double value;
  PadOp(std::vector<int64_t> p, PadMode m, double v) : pads(std::move(p)), mode(m), value(v) {}
  std::string type() const override { return "Pad"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Pad", 1, in.size());
    size_t r = in[0].shape.size();
    if (pads.size() != 2 * r) return Error("Pad needs 2 pads per axis");
    Fact f = in[0];
    for (size_t d = 0; d < r; ++d) {
      QUENDA_TRY_ASSIGN(f.shape[d], f.shape[d].plus(Dim(pads[d] + pads[d + r])));
      if (auto c = f.shape[d].as_const(); c && *c < 0) return Error("Pad makes a negative dimension");
    }
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    size_t r = is.rank();
    if (mode != PadMode::Constant)
      for (size_t d = 0; d < r; ++d)
        if (is[d] == 0 && (pads[d] > 0 || pads[d + r] > 0)) return Error("Pad of an empty axis by reflection");
    if (mode == PadMode::Reflect)
      for (size_t d = 0; d < r; ++d)
        if (pads[d] >= is[d] || pads[d + r] >= is[d]) {
          if (pads[d] > 0 || pads[d + r] > 0) return Error("reflect Pad wider than the axis");
        }
    size_t es = dtype_size(in[0].dtype);
    // The fill value in the element type.
    Tensor fill = Tensor::zeros(in[0].dtype, Shape{});
    switch (in[0].dtype) {
      QUENDA_NUM_CASES(T, *reinterpret_cast<T*>(fill.data()) = static_cast<T>(value))
      default: break;
    }
    const std::vector<int64_t> ist = row_major_strides(is);
    auto fillp = std::make_shared<Tensor>(std::move(fill));
    PadMode m = mode;
    std::vector<int64_t> p = pads;
    return kernel_of([=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      const std::byte* x = i[0].data();
      std::byte* y = o[0]->data();
      int64_t total = os.volume();
      int64_t idx[kMaxRank] = {};
      for (int64_t k = 0; k < total; ++k) {
        int64_t src = 0;
        bool outside = false;
        for (size_t d = 0; d < r; ++d) {
          int64_t v = idx[d] - p[d];
          if (v < 0 || v >= is[d]) {
            if (m == PadMode::Constant) {
              outside = true;
              break;
            }
            if (m == PadMode::Edge) v = v < 0 ? 0 : is[d] - 1;
            else {
              int64_t n = is[d];
              if (n == 1) v = 0;
              else {
                int64_t period = 2 * (n - 1);
                v = ((v % period) + period) % period;
                if (v >= n) v = period - v;
              }
            }
          }
          src += v * ist[d];
        }
        std::memcpy(y + k * static_cast<int64_t>(es), outside ? fillp->data() : x + src * static_cast<int64_t>(es), es);
        for (size_t d = r; d-- > 0;) {
          if (++idx[d] < os[d]) break;
          idx[d] = 0;
        }
      }
    });
  }
};

// ---- ConstantOfShape with a symbolic shape ----

struct FillOp : Op {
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
      size_t es = v->byte_len();
      for (size_t k = 0, n = o[0]->len(); k < n; ++k) std::memcpy(o[0]->data() + k * es, v->data(), es);
    });
  }
  std::shared_ptr<const Op> substitute(int32_t s, int64_t v) const override {
    auto t = shape;
    for (Dim& d : t) d = d.substitute(s, v);
    return std::make_shared<FillOp>(t, value);
  }
};

struct ShapeOfOp : Op {
  int64_t start, end;
  ShapeOfOp(int64_t s, int64_t e) : start(s), end(e) {}
  std::string type() const override { return "Shape"; }
  std::pair<int64_t, int64_t> range(size_t r) const {
    int64_t n = static_cast<int64_t>(r);
    int64_t s = start < 0 ? start + n : start, e = end < 0 ? end + n : end;
    s = std::clamp<int64_t>(s, 0, n);
    e = std::clamp<int64_t>(e, 0, n);
    return {s, std::max(s, e)};
  }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Shape", 1, in.size());
    auto [s, e] = range(in[0].shape.size());
    return std::vector<Fact>{Fact{DType::I64, {Dim(e - s)}}};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    auto [s, e] = range(is.rank());
    return kernel_of([is, s = s, e = e](std::span<const TensorView>, std::span<Tensor* const> o, std::byte*,
                                        std::byte*) {
      for (int64_t k = s; k < e; ++k) reinterpret_cast<int64_t*>(o[0]->data())[k - s] = is[static_cast<size_t>(k)];
    });
  }
};

}  // namespace

OpPtr make_reshape(std::vector<Dim> target) { return std::make_shared<ReshapeOp>(std::move(target)); }
OpPtr make_transpose(std::vector<size_t> perm) { return std::make_shared<TransposeOp>(std::move(perm)); }
OpPtr make_concat(int64_t axis) { return std::make_shared<ConcatOp>(axis); }
OpPtr make_gather(int64_t axis) { return std::make_shared<GatherOp>(axis); }
OpPtr make_pad(std::vector<int64_t> pads, PadMode mode, double value) {
  return std::make_shared<PadOp>(std::move(pads), mode, value);
}
OpPtr make_fill(std::vector<Dim> shape, Tensor value) { return std::make_shared<FillOp>(std::move(shape), std::move(value)); }
OpPtr make_shape_of(int64_t start, int64_t end) { return std::make_shared<ShapeOfOp>(start, end); }

const std::vector<Dim>* reshape_target_of(const Op& op) {
  auto* o = dynamic_cast<const ReshapeOp*>(&op);
  return o ? &o->target : nullptr;
}
const std::vector<size_t>* transpose_perm_of(const Op& op) {
  auto* o = dynamic_cast<const TransposeOp*>(&op);
  return o ? &o->perm : nullptr;
}
std::optional<int64_t> concat_axis_of(const Op& op) {
  auto* o = dynamic_cast<const ConcatOp*>(&op);
  if (!o) return std::nullopt;
  return o->axis;
}
std::optional<int64_t> gather_axis_of(const Op& op) {
  auto* o = dynamic_cast<const GatherOp*>(&op);
  if (!o) return std::nullopt;
  return o->axis;
}
const std::vector<SliceAxis>* slice_axes_of(const Op& op) {
  auto* o = dynamic_cast<const SliceOp*>(&op);
  return o ? &o->axes : nullptr;
}
std::optional<PadInfo> pad_of(const Op& op) {
  auto* o = dynamic_cast<const PadOp*>(&op);
  if (!o) return std::nullopt;
  return PadInfo{o->pads, o->mode, o->value};
}
const std::vector<int64_t>* reduce_axes_of(const Op& op) {
  auto* o = dynamic_cast<const ReduceOp*>(&op);
  return o ? &o->axes : nullptr;
}

namespace {
// A model input: its value is copied in by the plan.
struct SourceOp : Op {
  Fact fact;
  explicit SourceOp(Fact f) : fact(std::move(f)) {}
  std::string type() const override { return "Source"; }
  bool stateless() const override { return false; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (!in.empty()) return arity("Source", 0, in.size());
    return std::vector<Fact>{fact};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    return kernel_of([](std::span<const TensorView>, std::span<Tensor* const>, std::byte*, std::byte*) {});
  }
  std::shared_ptr<const Op> substitute(int32_t s, int64_t v) const override {
    Fact f = fact;
    for (Dim& d : f.shape) d = d.substitute(s, v);
    return std::make_shared<SourceOp>(f);
  }
};
}  // namespace

OpPtr make_source(Fact fact) { return std::make_shared<SourceOp>(std::move(fact)); }

}  // namespace quenda::nn::detail

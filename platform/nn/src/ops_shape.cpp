// Data-movement operators: Reshape (also Squeeze, Unsqueeze, Flatten), Transpose,
// Concat, Gather, Slice and Pad.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "onnx_import.hpp"
#include "ops.hpp"
#include "streaming.hpp"

namespace quenda::nn::detail {

namespace {

// Wraps a run lambda as the Kernel that compile() returns. The operators below leave scratch at 0,
// since their kernels copy straight from input buffers to the output and ignore both std::byte*
// arguments.
std::unique_ptr<Kernel> kernel_of(FnKernel::RunFn fn, size_t scratch = 0) {
  return fn_kernel(std::move(fn), scratch);
}

// a / b exactly, for affine dims.
Result<Dim> exact_div(const Dim& a, const Dim& b) {
  // With a constant divisor, two constants must divide without remainder: 24 / 2 gives 12, while
  // 24 / 5 is an error.
  if (b.is_const()) {
    if (b.offset() == 0) return Error("division by a zero dimension");
    if (a.is_const()) {
      if (a.offset() % b.offset() != 0) return Error("dimensions do not divide");
      return Dim(a.offset() / b.offset());
    }
    return a.div_floor(b.offset());
  }
  // With a symbolic divisor the quotient must be a plain integer, so both sides need the same
  // symbol and the coefficients must divide.
  if (a.is_const() || a.symbol_id() != b.symbol_id() || a.coef() % b.coef() != 0)
    return Error("cannot divide " + a.to_string() + " by " + b.to_string());
  int64_t r = a.coef() / b.coef();
  // The offsets must have the same ratio as the coefficients. For (4T+8) / (2T+4), r is 2 and 8 ==
  // 2*4, so the result is 2. For (4T+6) / (2T+4) the offsets break the ratio and the division is
  // refused.
  if (a.offset() != r * b.offset()) return Error("cannot divide " + a.to_string() + " by " + b.to_string());
  return Dim(r);
}

// Resolves 0 and -1 of an ONNX Reshape target against the input shape.
Result<std::vector<Dim>> reshape_target(const std::vector<Dim>& in, const std::vector<Dim>& spec,
                                        bool allowzero) {
  // Works on a copy of the target and resolves every 0 first, because the -1 entry is computed
  // from the other entries. Input [2,3,4] with target [0,-1] becomes [2,-1], then 24 / 2 gives
  // [2,12].
  std::vector<Dim> out = spec;
  int infer = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    // A 0 copies the input dimension at the same position, so it is only valid while i is inside
    // the input rank. With allowzero it stays a real zero length.
    if (out[i] == Dim(0) && !allowzero) {
      if (i >= in.size()) return Error("Reshape copies a dimension the input does not have");
      out[i] = in[i];
    } else if (out[i] == Dim(-1)) {
      if (infer >= 0) return Error("Reshape with two -1 dimensions");
      infer = static_cast<int>(i);
    } else if (out[i].is_const() && out[i].offset() < 0) {
      return Error("Reshape to a negative dimension");
    }
  }
  if (infer >= 0) {
    std::vector<Dim> others;
    // The inferred slot still holds -1 here, so it has to be left out of the product.
    for (size_t i = 0; i < out.size(); ++i)
      if (static_cast<int>(i) != infer) others.push_back(out[i]);
    QUENDA_TRY_ASSIGN(Dim vin, volume(in));
    QUENDA_TRY_ASSIGN(Dim vo, volume(others));
    // exact_div refuses a zero product of the other entries, since no single value for -1 would
    // follow from it.
    QUENDA_TRY_ASSIGN(out[static_cast<size_t>(infer)], exact_div(vin, vo));
  }
  return out;
}

// ---- Reshape (also Squeeze, Unsqueeze, Flatten) ----

struct ReshapeOp : Op {
  // Output shape with 0 and -1 already resolved. Entries may still be symbolic until substitute()
  // replaces the symbol.
  std::vector<Dim> target;
  explicit ReshapeOp(std::vector<Dim> t) : target(std::move(t)) {}
  std::string type() const override { return "Reshape"; }
  // The output holds the same bytes in the same order as the input, and only the shape differs.
  bool copies_input() const override { return true; }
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
    // Compares the two volumes as affine expressions, so the check holds for every value of the
    // symbol. [T,4,2] to [T,8] passes because both sides come to 8T.
    if (!(vi == vo))
      return Error("cannot reshape [" + Fact{in[0].dtype, in[0].shape}.to_string() + "] to [" +
                   Fact{in[0].dtype, target}.to_string() + "]");
    return std::vector<Fact>{Fact{in[0].dtype, target}};
  }
  // Both shapes are row-major with equal volume, so one flat copy is enough. The length is read
  // from the output tensor at run time, which is why the facts are not needed, and an empty tensor
  // skips the memcpy.
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    return kernel_of([](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      size_t n = o[0]->byte_len();
      if (n) std::memcpy(o[0]->data(), i[0].data(), n);
    });
  }
  // Puts the value v in place of symbol s throughout the target. It returns a new op and leaves
  // this one unchanged, so other holders of the op still see the symbolic shape.
  std::shared_ptr<const Op> substitute(int32_t s, int64_t v) const override {
    auto t = target;
    for (Dim& d : t) d = d.substitute(s, v);
    return std::make_shared<ReshapeOp>(t);
  }
  // Only reshapes that keep the time axis whole, with the same volume before
  // it, stream: they never move data from one frame to another.
  Result<void> stream(StreamStep& s) const override {
    const auto& shape = s.in_facts[0].shape;
    const size_t a = s.in[0].axis;
    std::optional<size_t> j;
    for (size_t k = 0; k < target.size(); ++k)
      if (target[k].symbol_id() == s.symbol) {
        if (j) return s.refuse("two axes along the streaming symbol");
        j = k;
      }
    // The time axis must reappear with exactly the same length expression. A target axis of 2T,
    // for example, would mix time with another axis.
    if (!j || !(target[*j] == shape[a])) return s.refuse("it merges or splits the time axis");
    // Multiplies the axes in front of time on each side. [2,T,4] to [T,8] has volumes 2 and 1 and
    // is refused, because its two batches would end up one after the other in time. [2,3,T] to
    // [6,T] has 6 on both sides and passes.
    int64_t pre_in = 1, pre_out = 1;
    // A leading axis without a constant length counts as -1, so a single such axis makes the
    // product negative and the test below refuses it.
    for (size_t k = 0; k < a; ++k) pre_in *= shape[k].as_const().value_or(-1);
    for (size_t k = 0; k < *j; ++k) pre_out *= target[k].as_const().value_or(-1);
    if (pre_in != pre_out || pre_in < 0) return s.refuse("it moves data across the time axis");
    auto frame_target = target;
    // The streamed reshape sees one frame at a time, so its time axis has length 1 while the other
    // target axes stay as they are.
    frame_target[*j] = Dim(1);
    StreamInfo o = s.in[0];
    // Only the position of the time axis changes. The offset and the other stream properties carry
    // over, because no data moves between frames.
    o.axis = *j;
    return s.emit_as(make_reshape(frame_target), o);
  }
};

// ---- Transpose ----

struct TransposeOp : Op {
  // perm[i] is the input axis that becomes output axis i. infer() checks only its length;
  // import_transpose() makes sure that no axis repeats.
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
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    const std::vector<int64_t> ist = row_major_strides(is);
    // The kernel walks the output in order and jumps around in the input. Shape [2,3,4] has
    // strides [12,4,1]; with perm [2,0,1] the output is [4,2,3] and st becomes [1,12,4].
    std::vector<int64_t> st(os.rank());  // input stride along each output axis
    for (size_t i = 0; i < perm.size(); ++i) st[i] = ist[perm[i]];
    size_t es = dtype_size(in[0].dtype);
    // for_rows2 takes strides for two operands. There is only one input here, so the second gets
    // zero strides and its offsets are ignored.
    std::vector<int64_t> zero(os.rank(), 0);
    return kernel_of([os, st, zero, es](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                        std::byte*) {
      const std::byte* x = i[0].data();
      std::byte* y = o[0]->data();
      for_rows2(os, st, zero, [&](int64_t ox, int64_t, int64_t oy, int64_t n, int64_t sx, int64_t) {
        // Offsets and strides count elements, not bytes. The 4-byte case indexes typed pointers
        // directly; other sizes must scale by es and copy each element with memcpy.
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
  Result<void> stream(StreamStep& s) const override {
    StreamInfo o = s.in[0];
    // Finds the output position that reads the input's time axis. With perm [0,2,1] and time on
    // input axis 2, the output streams along axis 1.
    o.axis = static_cast<size_t>(std::find(perm.begin(), perm.end(), s.in[0].axis) - perm.begin());
    return s.keep(o);
  }
};

// ---- Concat ----

struct ConcatOp : Op {
  // Kept as given, possibly negative. Each method normalises it against the rank it works with.
  int64_t axis;
  explicit ConcatOp(int64_t a) : axis(a) {}
  std::string type() const override { return "Concat"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.empty()) return Error("Concat of nothing");
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, in[0].shape.size()));
    // Starts from the first input's fact and adds the other inputs' lengths along the axis. All
    // other dimensions must match exactly, and symbolic ones must be the same expression.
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
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, os.rank()));
    size_t es = dtype_size(in[0].dtype);
    // outer counts the index combinations before the axis, and inner the elements after it. Each
    // input then supplies one contiguous block per outer step.
    int64_t outer = 1, inner = 1;
    for (size_t d = 0; d < ax; ++d) outer *= os[d];
    for (size_t d = ax + 1; d < os.rank(); ++d) inner *= os[d];
    std::vector<int64_t> blocks;
    for (auto& s : sh) blocks.push_back(s[ax] * inner * static_cast<int64_t>(es));
    // One output row is the sum of the blocks. Joining 4-byte inputs [2,3] and [2,5] on axis 1
    // gives blocks of 12 and 20 bytes and a row of 32, written twice.
    int64_t row = os[ax] * inner * static_cast<int64_t>(es);
    return kernel_of([blocks, outer, row](std::span<const TensorView> i, std::span<Tensor* const> o,
                                          std::byte*, std::byte*) {
      std::byte* y = o[0]->data();
      for (int64_t r = 0; r < outer; ++r) {
        int64_t off = r * row;
        for (size_t k = 0; k < blocks.size(); ++k) {
          // Input k is packed with its own block size as stride, whereas the output advances by
          // the whole row. Inputs of zero length along the axis are skipped.
          if (blocks[k]) std::memcpy(y + off, i[k].data() + r * blocks[k], static_cast<size_t>(blocks[k]));
          off += blocks[k];
        }
      }
    });
  }
  Result<void> stream(StreamStep& s) const override {
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, s.node.facts[0].shape.size()));
    const StreamInfo& first = s.first_stream();
    // Frames can only be joined one by one if every input is a stream and all of them run along
    // the same axis.
    for (const auto& x : s.in) {
      if (!x.stream) return s.refuse("it joins a stream with a constant");
      if (x.axis != first.axis) return s.refuse("its inputs stream along different axes");
    }
    if (ax == first.axis) return s.refuse("it concatenates along the time axis");
    // The inputs may have different offsets, so align() has to succeed first, and the output takes
    // the common offset it returns.
    QUENDA_TRY_ASSIGN(int64_t off, s.align());
    StreamInfo o = first;
    o.off = off;
    // One input whose lead_zero is false is enough to clear the flag, as the joined frame contains
    // that input's values too.
    o.lead_zero = std::all_of(s.in.begin(), s.in.end(), [](const StreamInfo& x) { return x.lead_zero; });
    return s.keep(o);
  }
};

// ---- Gather ----

struct GatherOp : Op {
  int64_t axis;
  explicit GatherOp(int64_t a) : axis(a) {}
  std::string type() const override { return "Gather"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 2) return arity("Gather", 2, in.size());
    if (in[1].dtype != DType::I64 && in[1].dtype != DType::I32)
      return Error("Gather indices must be integers");
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, in[0].shape.size()));
    Fact f{in[0].dtype, {}};
    // The shape of the indices replaces the gathered axis. Data [5,8] with indices [2,3] on axis 0
    // gives [2,3,8], and a scalar index removes the axis altogether.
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
    // Everything after the axis is contiguous, so each index copies one block of this many bytes.
    size_t block = static_cast<size_t>(inner) * dtype_size(in[0].dtype);
    bool i64 = in[1].dtype == DType::I64;
    return kernel_of([=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      std::byte* y = o[0]->data();
      for (int64_t r = 0; r < outer; ++r)
        for (int64_t k = 0; k < cnt; ++k) {
          int64_t idx = i64 ? reinterpret_cast<const int64_t*>(i[1].data())[k]
                            : reinterpret_cast<const int32_t*>(i[1].data())[k];
          // Negative indices count from the end of the axis, so -1 becomes n - 1. The range check
          // must come after this step.
          if (idx < 0) idx += n;
          std::byte* dst = y + (r * cnt + k) * static_cast<int64_t>(block);
          // An index outside the axis reads zeros rather than foreign memory.
          if (idx < 0 || idx >= n) std::memset(dst, 0, block);
          else if (block) std::memcpy(dst, i[0].data() + (r * n + idx) * static_cast<int64_t>(block), block);
        }
    });
  }
  Result<void> stream(StreamStep& s) const override {
    if (s.in[1].stream) return s.refuse("its indices depend on the input");
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, s.in_facts[0].shape.size()));
    if (ax == s.in[0].axis) return s.refuse("it gathers along the time axis");
    StreamInfo o = s.in[0];
    // A time axis behind the gathered one shifts, because one axis is replaced by as many as the
    // indices have. With time on axis 2, a gather on axis 1 and a scalar index, it moves to 2 - 1
    // + 0 = 1. A time axis in front stays put.
    if (s.in[0].axis > ax) o.axis = s.in[0].axis - 1 + s.in_facts[1].shape.size();
    return s.keep(o);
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
    // Rounds up so that a partial last step still counts. Length 10 with start 1, end 8 and step 3
    // gives (7 + 2) / 3 = 3 elements: 1, 4 and 7.
    count = end > start ? (end - start + step - 1) / step : 0;
  } else {
    start = clampi(start, 0, len - 1);
    // Walking backwards, end may be -1, one before the first element, since otherwise index 0
    // could never be included. Length 5 with start 4, end clamped to -1 and step -2 gives (5 + 1)
    // / 2 = 3 elements: 4, 2 and 0.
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
        // A constant length is resolved in full here, with the same function that compile() uses,
        // so the two agree on the count.
        f.shape[a.axis] = Dim(resolve_slice(*c, a.start, a.end, a.step).count);
        continue;
      }
      // A symbolic length: starts and ends are taken to fall inside the axis
      // (an end past any length means "to the end").
      if (a.step != 1) return Error("Slice with a step along a symbolic axis");
      // Ends from the int32 maximum upwards are read as "to the end", whether the model stores
      // them as 32-bit or 64-bit limits.
      constexpr int64_t kBig = std::numeric_limits<int32_t>::max();
      Dim s = a.start >= 0 ? Dim(a.start) : *len.plus(Dim(a.start));
      Dim e = a.end >= kBig ? len : a.end >= 0 ? Dim(a.end) : *len.plus(Dim(a.end));
      // The length is end minus start as an expression. Start 2 to the end gives T - 2, while
      // start -3 to the end gives T - (T - 3), the constant 3.
      QUENDA_TRY_ASSIGN(f.shape[a.axis], e.minus(s));
    }
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    const std::vector<int64_t> ist = row_major_strides(is);
    int64_t base = 0;
    std::vector<int64_t> st = ist;
    for (const auto& a : axes) {
      // Resolves again with the real length, because infer() did not clamp symbolic axes. For
      // start 2 and end 5 it inferred 3; if the axis turns out to have length 1, the clamped count
      // is 0 and the mismatch is reported here.
      Resolved r = resolve_slice(is[a.axis], a.start, a.end, a.step);
      if (r.count != os[a.axis]) return Error("Slice shape mismatch");
      // base is the input element where the slice begins, and st holds the scaled strides.
      // Reversing an axis of length 4 and stride 1 gives base 3 and stride -1, so the walk goes
      // down from the last element.
      base += r.start * ist[a.axis];
      st[a.axis] = ist[a.axis] * r.step;
    }
    size_t es = dtype_size(in[0].dtype);
    std::vector<int64_t> zero(os.rank(), 0);
    return kernel_of([os, st, zero, base, es](std::span<const TensorView> i, std::span<Tensor* const> o,
                                              std::byte*, std::byte*) {
      const std::byte* x = i[0].data();
      std::byte* y = o[0]->data();
      for_rows2(os, st, zero, [&](int64_t ox, int64_t, int64_t oy, int64_t n, int64_t sx, int64_t) {
        // A stride of 1 means the row is contiguous in the input and can be copied in one go.
        if (sx == 1) std::memcpy(y + oy * es, x + (base + ox) * es, static_cast<size_t>(n) * es);
        else
          for (int64_t j = 0; j < n; ++j) std::memcpy(y + (oy + j) * es, x + (base + ox + j * sx) * es, es);
      });
    });
  }
  // Along time, only dropping leading or trailing frames streams: dropping
  // leading ones lowers the offset, trailing ones never arrive.
  Result<void> stream(StreamStep& s) const override {
    // Slices on other axes apply unchanged within each frame and are collected here. Those on the
    // time axis are expressed only through the offset.
    std::vector<SliceAxis> keep;
    StreamInfo o = s.in[0];
    const auto& out_shape = s.node.facts[0].shape;
    for (const auto& a : axes) {
      if (a.axis != s.in[0].axis) {
        keep.push_back(a);
        continue;
      }
      // A negative start counts from an end that is not known while streaming. The output length
      // must also still grow one for one with the symbol, which rules out slices that keep a fixed
      // number of frames.
      if (a.step != 1 || a.start < 0 || out_shape[a.axis].symbol_id() != s.symbol ||
          out_shape[a.axis].coef() != 1)
        return s.refuse("it slices the time axis other than by dropping leading or trailing frames");
      o.off -= a.start;
    }
    // When only time was sliced there is no data work left, but a node must still be emitted to
    // carry the new offset, hence the Identity.
    return s.emit_as(keep.empty() ? make_unary(UnaryKind::Identity) : make_slice(keep), o);
  }
};

OpPtr make_slice(std::vector<SliceAxis> axes) { return std::make_shared<SliceOp>(std::move(axes)); }

namespace {

// ---- Pad ----

struct PadOp : Op {
  // Leading pads for all axes come first, then the trailing ones: axis d uses pads[d] and pads[d +
  // rank]. Negative values crop.
  std::vector<int64_t> pads;
  PadMode mode;
  // Kept as a double for any tensor type; compile() converts it to the element type.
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
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    size_t r = is.rank();
    // The other modes fill from existing elements, and an empty axis has none to offer.
    if (mode != PadMode::Constant)
      for (size_t d = 0; d < r; ++d)
        if (is[d] == 0 && (pads[d] > 0 || pads[d + r] > 0))
          return Error("Pad of an empty axis by reflection");
    // Reflection does not repeat the edge element, so an axis of length 4 can supply at most 3
    // elements per side. Axes without positive pads pass whatever their length.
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
      default:
        break;
    }
    const std::vector<int64_t> ist = row_major_strides(is);
    // Copies of the lambda share this one fill tensor through the shared_ptr.
    auto fillp = std::make_shared<Tensor>(std::move(fill));
    // Local copies of the members keep [=] from capturing this, so the kernel does not depend on
    // the op staying alive.
    PadMode m = mode;
    std::vector<int64_t> p = pads;
    return kernel_of([=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
      const std::byte* x = i[0].data();
      std::byte* y = o[0]->data();
      int64_t total = os.volume();
      int64_t idx[kMaxRank] = {};
      // Visits the output in row-major order. idx is the current output coordinate, and each
      // element is mapped back to an input offset.
      for (int64_t k = 0; k < total; ++k) {
        int64_t src = 0;
        bool outside = false;
        for (size_t d = 0; d < r; ++d) {
          // Input coordinate for this axis; it falls outside the input exactly where the output
          // element is padding.
          int64_t v = idx[d] - p[d];
          if (v < 0 || v >= is[d]) {
            if (m == PadMode::Constant) {
              // One axis outside is enough to make the element padding. The partly summed src is
              // then not used.
              outside = true;
              break;
            }
            if (m == PadMode::Edge) v = v < 0 ? 0 : is[d] - 1;
            else {
              int64_t n = is[d];
              // With a single element the period below would be 0 and the modulo would divide by
              // zero.
              if (n == 1) v = 0;
              else {
                // Mirrored indices repeat every 2(n - 1) steps. For n = 4 the period is 6: v = -2
                // wraps to 4 and folds back to 2, and v = 5 folds back to 1.
                int64_t period = 2 * (n - 1);
                // The second modulo is needed because % keeps the sign of a negative v in C++.
                v = ((v % period) + period) % period;
                if (v >= n) v = period - v;
              }
            }
          }
          src += v * ist[d];
        }
        std::memcpy(y + k * static_cast<int64_t>(es),
                    outside ? fillp->data() : x + src * static_cast<int64_t>(es), es);
        // Advances idx like an odometer: the last axis moves first, and an axis that reaches its
        // length resets and carries into the one before it.
        for (size_t d = r; d-- > 0;) {
          if (++idx[d] < os[d]) break;
          idx[d] = 0;
        }
      }
    });
  }
  // Zeros padded at the start of time raise the offset; the frames before
  // the start of a stream that was behind come out as zeros (ZeroUntil).
  Result<void> stream(StreamStep& s) const override {
    const size_t r = s.in_facts[0].shape.size(), a = s.in[0].axis;
    // Only the leading time pad enters the offset. Trailing pads do not move any frame that has
    // already been produced.
    const int64_t pb = pads[a], pe = pads[a + r];
    // Cropping the time axis is allowed in any mode, because it adds no values.
    if ((pb > 0 || pe > 0) && (mode != PadMode::Constant || value != 0.0))
      return s.refuse("it pads the time axis with something other than zeros");
    StreamInfo o = s.in[0];
    o.off = s.in[0].off + pb;
    if (pb > 0) o.lead_zero = s.in[0].off <= 0 || s.in[0].lead_zero;
    std::vector<int64_t> other = pads;
    // Time padding is expressed through the offset, so the per-frame Pad must leave that axis
    // alone.
    other[a] = 0;
    other[a + r] = 0;
    OutletId cur = s.inputs[0];
    if (std::any_of(other.begin(), other.end(), [](int64_t x) { return x != 0; })) {
      QUENDA_TRY_ASSIGN(size_t node, s.emit(make_pad(other, mode, value), {cur}));
      cur = OutletId{node, 0};
    }
    // A negative offset means the input starts with frames that had been dropped, and the padding
    // puts zeros in their place. With offset -2 and a leading pad of 3, the first 2 frames are
    // zeroed and the offset becomes 1.
    OpPtr last = pb > 0 && s.in[0].off < 0 ? make_zero_until(-s.in[0].off) : make_unary(UnaryKind::Identity);
    QUENDA_TRY_ASSIGN(size_t node, s.emit(last, {cur}));
    // The chain is an optional Pad on the other axes, then ZeroUntil or Identity. Its last node is
    // the one registered as the output with the new stream info.
    s.finish(node, {o});
    return {};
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

// Returns null for any op that is not a Transpose. The pointer refers to the op's own member, so
// it is valid only while that op lives.
const std::vector<size_t>* transpose_perm_of(const Op& op) {
  auto* o = dynamic_cast<const TransposeOp*>(&op);
  return o ? &o->perm : nullptr;
}

Result<Converted> import_squeeze(const OnnxImport& n, bool unsqueeze) {
  const auto& in = n.in;
  const std::string& t = n.type();
  Converted c;
  QUENDA_TRY(n.need(1));
  std::vector<int64_t> axes;
  // Tells a missing axes list from an empty one. For Squeeze, a missing list drops all axes of
  // length 1, while an empty one drops none.
  bool given = false;
  if (n.opset >= 13 && n.has(1)) {
    QUENDA_TRY_ASSIGN(axes, ints_of(*in[1], t + " axes"));
    given = true;
  } else if (auto a = attr_ints(n.node, "axes")) {
    axes = *a;
    given = true;
  }
  std::vector<Dim> shape = in[0]->fact.shape;
  if (unsqueeze) {
    if (!given) return Error("Unsqueeze without axes");
    // The axes refer to the output, so they are normalised against the final rank. Shape [3,4]
    // with axes 0 and 3 gives rank 4 and [1,3,4,1].
    size_t r = shape.size() + axes.size();
    std::vector<bool> ins(r, false);
    for (int64_t ax : axes) {
      QUENDA_TRY_ASSIGN(size_t a, norm_axis(ax, r));
      if (ins[a]) return Error("Unsqueeze repeats an axis");
      ins[a] = true;
    }
    std::vector<Dim> out;
    size_t k = 0;
    // Without repeated axes, exactly as many slots stay unmarked as the input has dimensions, so k
    // never runs past the end of shape.
    for (size_t i = 0; i < r; ++i) out.push_back(ins[i] ? Dim(1) : shape[k++]);
    shape = out;
  } else {
    std::vector<bool> drop(shape.size(), false);
    if (given) {
      for (int64_t ax : axes) {
        QUENDA_TRY_ASSIGN(size_t a, norm_axis(ax, shape.size()));
        if (!(shape[a] == Dim(1)))
          return Error("Squeeze of axis " + std::to_string(ax) + " of length " + shape[a].to_string());
        drop[a] = true;
      }
    } else {
      // A symbolic dimension does not equal the constant 1 and is kept, even if it may turn out to
      // be 1 later.
      for (size_t a = 0; a < shape.size(); ++a) drop[a] = shape[a] == Dim(1);
    }
    std::vector<Dim> out;
    for (size_t i = 0; i < shape.size(); ++i)
      if (!drop[i]) out.push_back(shape[i]);
    shape = out;
  }
  if (shape.size() > kMaxRank) return Error(t + " above the maximum rank");
  // A value known as symbolic elements but not as a constant tensor is folded during import. Its
  // element list stays as it is and only the shape changes.
  if (in[0]->sym && !in[0]->konst) {
    return OnnxImport::fold(sym_val(*in[0]->sym, shape));
  }
  c.op = make_reshape(shape);
  // Only the data is passed on at run time; the axes are already built into the target shape.
  c.rt.push_back(n.node.inputs[0]);
  return c;
}

Result<Converted> import_flatten(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(1));
  const auto& shape = in[0]->fact.shape;
  // Normalising against rank + 1 admits an axis equal to the rank, which puts every dimension into
  // the first group. Shape [2,3,4] with axis 1 becomes [2,12].
  QUENDA_TRY_ASSIGN(size_t ax, norm_axis(attr_i(n.node, "axis", 1), shape.size() + 1));
  QUENDA_TRY_ASSIGN(Dim a, volume(std::vector<Dim>(shape.begin(), shape.begin() + static_cast<long>(ax))));
  QUENDA_TRY_ASSIGN(Dim b, volume(std::vector<Dim>(shape.begin() + static_cast<long>(ax), shape.end())));
  return n.simple(make_reshape({a, b}), 1);
}

Result<Converted> import_reshape(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(2));
  // The target must be known during import, though its elements may be symbolic, as when they come
  // from another tensor's shape.
  if (!in[1]->sym) return Error("Reshape needs a constant shape");
  QUENDA_TRY_ASSIGN(auto target,
                    reshape_target(in[0]->fact.shape, *in[1]->sym, attr_i(n.node, "allowzero", 0) != 0));
  if (target.size() > kMaxRank) return Error("Reshape above the maximum rank");
  if (in[0]->sym && !in[0]->konst) {
    return OnnxImport::fold(sym_val(*in[0]->sym, target));
  }
  return n.simple(make_reshape(target), 1);
}

Result<Converted> import_transpose(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(1));
  size_t r = in[0]->fact.shape.size();
  std::vector<size_t> perm;
  if (auto p = attr_ints(n.node, "perm")) {
    std::vector<bool> seen(r, false);
    if (p->size() != r) return Error("Transpose perm does not match the rank");
    for (int64_t x : *p) {
      QUENDA_TRY_ASSIGN(size_t a, norm_axis(x, r));
      // TransposeOp::infer() compares only the length, so a repeated axis has to be caught here.
      if (seen[a]) return Error("Transpose perm repeats an axis");
      seen[a] = true;
      perm.push_back(a);
    }
  } else {
    // Without perm the axes are reversed, so for rank 3 the permutation is [2,1,0].
    for (size_t i = r; i-- > 0;) perm.push_back(i);
  }
  return n.simple(make_transpose(perm), 1);
}

Result<Converted> import_concat(const OnnxImport& n) {
  const auto& in = n.in;
  if (in.empty()) return Error("Concat of nothing");
  // Must run before the lambdas below, which dereference every input.
  for (size_t i = 0; i < in.size(); ++i)
    if (!n.has(i)) return Error("Concat with an absent input");
  // The int64 minimum stands for a missing attribute, because small negative values are valid
  // axes.
  int64_t axis = attr_i(n.node, "axis", std::numeric_limits<int64_t>::min());
  if (axis == std::numeric_limits<int64_t>::min()) return Error("Concat without axis");
  bool all_sym =
      std::all_of(in.begin(), in.end(), [](const Val* v) { return v->sym && v->fact.shape.size() == 1; });
  bool any_symbolic = std::any_of(in.begin(), in.end(), [](const Val* v) { return v->sym && !v->konst; });
  // Joins lists of shape elements during import, for example [T] and [80] into [T,80]. All inputs
  // are one-dimensional, so the axis has no influence. If every input is constant, the ordinary
  // Concat is used.
  if (all_sym && any_symbolic) {
    std::vector<Dim> r;
    for (const Val* v : in) r.insert(r.end(), v->sym->begin(), v->sym->end());
    return OnnxImport::fold(sym_val(r, {Dim(static_cast<int64_t>(r.size()))}));
  }
  return n.simple(make_concat(axis), in.size());
}

Result<Converted> import_gather(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(2));
  int64_t axis = attr_i(n.node, "axis", 0);
  const Val& d = *in[0];
  // Picks elements out of a symbolic shape during import, typically a single dimension. From
  // [T,80], index -1 yields 80, and the result takes the shape of the indices.
  if (d.sym && !d.konst && in[1]->konst && d.fact.shape.size() == 1 && (axis == 0 || axis == -1)) {
    QUENDA_TRY_ASSIGN(auto idx, ints_of(*in[1], "Gather indices"));
    std::vector<Dim> r;
    int64_t len = static_cast<int64_t>(d.sym->size());
    for (int64_t i : idx) {
      if (i < -len || i >= len) return Error("Gather index " + std::to_string(i) + " out of range");
      r.push_back((*d.sym)[static_cast<size_t>(i < 0 ? i + len : i)]);
    }
    return OnnxImport::fold(sym_val(r, in[1]->fact.shape));
  }
  if (in[1]->konst) {  // constant indices are checked here, once
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, d.fact.shape.size()));
    auto len = d.fact.shape[ax].as_const();
    QUENDA_TRY_ASSIGN(auto idx, ints_of(*in[1], "Gather indices"));
    // A symbolic axis length cannot be checked yet. For such an axis the kernel's own range test
    // applies.
    if (len)
      for (int64_t i : idx)
        if (i < -*len || i >= *len) return Error("Gather index " + std::to_string(i) + " out of range");
  }
  return n.simple(make_gather(axis), 2);
}

Result<Converted> import_slice(const OnnxImport& n) {
  const auto& in = n.in;
  Converted c;
  QUENDA_TRY(n.need(1));
  std::vector<int64_t> starts, ends, axes, steps;
  if (n.opset >= 10) {
    QUENDA_TRY(n.need(3));
    QUENDA_TRY_ASSIGN(starts, ints_of(*in[1], "Slice starts"));
    QUENDA_TRY_ASSIGN(ends, ints_of(*in[2], "Slice ends"));
    if (n.has(3)) {
      QUENDA_TRY_ASSIGN(axes, ints_of(*in[3], "Slice axes"));
    }
    if (n.has(4)) {
      QUENDA_TRY_ASSIGN(steps, ints_of(*in[4], "Slice steps"));
    }
  } else {
    starts = attr_ints(n.node, "starts").value_or(std::vector<int64_t>{});
    ends = attr_ints(n.node, "ends").value_or(std::vector<int64_t>{});
    axes = attr_ints(n.node, "axes").value_or(std::vector<int64_t>{});
  }
  if (starts.size() != ends.size()) return Error("Slice starts and ends differ in length");
  // Missing axes mean the first axes in order, and missing steps mean 1. Both defaults must be
  // filled in before the length comparison.
  if (axes.empty())
    for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size())
    return Error("Slice lists differ in length");
  std::vector<SliceAxis> sl;
  std::set<size_t> seen;
  for (size_t i = 0; i < starts.size(); ++i) {
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axes[i], in[0]->fact.shape.size()));
    // SliceOp resolves each entry against the full input length, so two entries for one axis would
    // not be applied one after the other.
    if (!seen.insert(ax).second) return Error("Slice repeats an axis");
    if (steps[i] == 0) return Error("Slice with a step of 0");
    sl.push_back({ax, starts[i], ends[i], steps[i]});
  }
  auto op = make_slice(sl);
  if (in[0]->sym && !in[0]->konst && in[0]->fact.shape.size() == 1) {
    // Shape values: slice the list itself.
    std::vector<Dim> elems;
    int64_t len = static_cast<int64_t>(in[0]->sym->size());
    // The value has one axis and repeats are refused above, so there is at most one entry. Without
    // any, the whole list is kept.
    auto s = sl.empty() ? SliceAxis{0, 0, len, 1} : sl[0];
    // Applies the same negative and clamping rules as resolve_slice for a step of 1. On [N,80,T],
    // start -1 with a huge end gives st = 2 and en = 3, hence [T].
    int64_t st = s.start < 0 ? s.start + len : s.start, en = s.end < 0 ? s.end + len : s.end;
    st = std::clamp<int64_t>(st, 0, len);
    en = std::clamp<int64_t>(en, 0, len);
    if (s.step != 1) return Error("Slice of a shape value with a step");
    for (int64_t k = st; k < en; ++k) elems.push_back((*in[0]->sym)[static_cast<size_t>(k)]);
    return OnnxImport::fold(sym_val(elems, {Dim(static_cast<int64_t>(elems.size()))}));
  }
  c.op = op;
  c.rt.push_back(n.node.inputs[0]);
  return c;
}

Result<Converted> import_pad(const OnnxImport& n) {
  const auto& in = n.in;
  QUENDA_TRY(n.need(1));
  std::string mode = attr_s(n.node, "mode", "constant");
  // An unknown mode name becomes 255, which the next check turns into an error.
  PadMode m = mode == "constant"  ? PadMode::Constant
              : mode == "reflect" ? PadMode::Reflect
              : mode == "edge"    ? PadMode::Edge
                                  : PadMode(255);
  if (static_cast<int>(m) == 255) return Error("Pad mode '" + mode + "' is not supported");
  std::vector<int64_t> pads;
  double value = 0;
  if (n.opset >= 11) {
    QUENDA_TRY(n.need(2));
    QUENDA_TRY_ASSIGN(pads, ints_of(*in[1], "Pad pads"));
    if (n.has(2)) {
      QUENDA_TRY_ASSIGN(Tensor v, required_const(*in[2], "Pad constant_value"));
      if (v.len() != 1) return Error("Pad constant_value must be one value");
      TensorView vv(v);
      // Casting to F64 with the regular operator lets the fill value arrive in any type that Cast
      // accepts, and PadOp stores it as a double.
      QUENDA_TRY_ASSIGN(auto outs, eval_op(*make_cast(DType::F64), std::span<const TensorView>(&vv, 1)));
      value = *reinterpret_cast<const double*>(outs[0].data());
    }
  } else {
    pads = attr_ints(n.node, "pads").value_or(std::vector<int64_t>{});
    value = attr_f(n.node, "value", 0.0f);
  }
  if (pads.size() != 2 * in[0]->fact.shape.size()) return Error("Pad needs 2 pads per axis");
  // Only the data stays a run-time input, since pads and fill value are now part of the op.
  return n.simple(make_pad(pads, m, value), 1);
}

}  // namespace quenda::nn::detail

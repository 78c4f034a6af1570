// Matrix products (MatMul, Linear, GroupedLinear), Einsum and GRU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "onnx_import.hpp"
#include "ops.hpp"
#include "streaming.hpp"

namespace quenda::nn::detail {

// A MatMul or Einsum with a constant 2-D right operand as Linear, when the
// pattern allows it; an Einsum that is a grouped linear layer
// ("...gi,gio->...go") as GroupedLinear; null otherwise.
OpPtr try_linear_from_matmul(const Op& op, const Tensor& b);
OpPtr try_grouped_linear(const Op& op, const Tensor& b);

namespace {

// Float scratch, with room to align it to 64 bytes.
std::unique_ptr<FnKernel> kernel_of(FnKernel::RunFn fn, size_t scratch_floats = 0) {
  // The size is counted in floats and turned into bytes here; with the default of zero a kernel
  // still asks for the 64 alignment bytes.
  return fn_kernel(std::move(fn), scratch_floats * sizeof(float) + 64);
}

float* fscratch(std::byte* s) {
  // Plans hand out 64-byte aligned scratch; keep it so.
  return reinterpret_cast<float*>(s);
}

// ---- MatMul (numpy semantics, both operands at run time) ----

// A product streams when time is not what it sums over: the output streams
// along the axis the stream input's time axis lands on. `keeps_zeros`: a
// zero frame in gives a zero frame out (no bias).
Result<void> stream_product(StreamStep& s, bool keeps_zeros) {
  // The output rank is needed because operands may have fewer axes than the output, so a time axis
  // is placed by counting from the right.
  const size_t orank = s.node.facts[0].shape.size();
  std::optional<size_t> axis;
  for (size_t k = 0; k < s.in.size(); ++k) {
    if (!s.in[k].stream) continue;
    const size_t r = s.in_facts[k].shape.size();
    const size_t t = s.in[k].axis;
    // The left operand is summed over its last axis and the right one over its second to last, as
    // in [M, K] x [K, N]. An operand of rank 1 has nothing but the summed axis, so it is refused
    // whichever side it is on.
    bool contracted = k == 0 ? t + 1 == r : (r >= 2 && t + 2 == r) || r == 1;
    if (r == 1 || contracted) return s.refuse("it sums over the time axis");
    size_t a = t + (orank - r);
    // The left operand's row axis has its own place in the output: second to last, or last when
    // the right operand is a vector and adds no column axis. So [T, K] x [K, N] puts T at 2 - 2 =
    // 0, and [T, K] x [K] puts it at 1 - 1 = 0.
    if (k == 0 && r >= 2 && t + 2 == r)
      a = orank - (s.in_facts.size() > 1 && s.in_facts[1].shape.size() == 1 ? 1 : 2);
    // Two streaming operands must agree on one output axis. Time on the rows of one and on the
    // columns of the other would make a T x T result that grows along both axes.
    if (axis && *axis != a) return s.refuse("its inputs stream along different axes");
    axis = a;
  }
  QUENDA_TRY_ASSIGN(StreamInfo o, s.aligned_stream(*axis));
  // One zero factor is enough to make the whole product zero, so a single stream input with zero
  // leading frames suffices.
  o.lead_zero = keeps_zeros && std::any_of(s.in.begin(), s.in.end(),
                                           [](const StreamInfo& x) { return x.stream && x.lead_zero; });
  return s.keep(o);
}

struct MatMulOp : Op {
  std::string type() const override { return "MatMul"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 2) return arity("MatMul", 2, in.size());
    if (in[0].dtype != DType::F32 || in[1].dtype != DType::F32) return Error("MatMul supports F32 only");
    // The shapes are copied because rank 1 operands are padded below.
    auto a = in[0].shape, b = in[1].shape;
    if (a.empty() || b.empty()) return Error("MatMul of a scalar");
    bool a1 = a.size() == 1, b1 = b.size() == 1;
    // A vector on the left becomes one row and a vector on the right one column. The added axis
    // never reaches the result: the two pushes at the end are skipped for it, so [K] x [K] has a
    // rank 0 output.
    if (a1) a.insert(a.begin(), Dim(1));
    if (b1) b.push_back(Dim(1));
    if (!(a.back() == b[b.size() - 2]))
      return Error("MatMul inner dimensions differ: " + in[0].to_string() + " x " + in[1].to_string());
    std::vector<Dim> ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    QUENDA_TRY_ASSIGN(auto batch, broadcast_dims(ba, bb));
    Fact f{DType::F32, batch};
    if (!a1) f.shape.push_back(a[a.size() - 2]);
    if (!b1) f.shape.push_back(b.back());
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    if (!out[0].is_concrete()) return Error("MatMul output shape is not concrete");
    Shape a = sh[0], b = sh[1];
    if (a.rank() == 1) a.insert(0, 1);
    if (b.rank() == 1) b.push_back(1);
    int64_t m = a[a.rank() - 2], k = a[a.rank() - 1], n = b[b.rank() - 1];
    // Batch axes are those before the last two, and the longer operand sets how many there are.
    // compile pads vectors to rank 2 exactly as infer does, so the subtraction cannot go below
    // zero.
    size_t nb = std::max(a.rank(), b.rank()) - 2;
    Shape batch;
    for (size_t i = 0; i < nb; ++i) {
      // Batch axes line up from the right, and an axis the operand lacks counts as length 1. With
      // nb = 2 and A of rank 3, i = 0 gives 1 and i = 1 reads a[0].
      int64_t da = i + a.rank() - 2 >= nb ? a[i + a.rank() - 2 - nb] : 1;
      int64_t db = i + b.rank() - 2 >= nb ? b[i + b.rank() - 2 - nb] : 1;
      batch.push_back(std::max(da, db));
    }
    // Offsets of each batch entry in A and B (broadcast).
    int64_t count = batch.volume();
    std::vector<int64_t> oa(static_cast<size_t>(count)), ob(static_cast<size_t>(count));
    // Splits the entry number into one index per batch axis, last axis first, and turns these into
    // float offsets. For batch [2, 3], A [2, 1, m, k] and B [3, k, n], entry 4 has indices 1 and
    // 1: A's offset is m * k, B's is k * n.
    for (int64_t e = 0; e < count; ++e) {
      int64_t rem = e, offa = 0, offb = 0, sa = m * k, sb = k * n;
      for (size_t i = nb; i-- > 0;) {
        int64_t idx = rem % batch[i];
        rem /= batch[i];
        int64_t da = i + a.rank() - 2 >= nb ? a[i + a.rank() - 2 - nb] : 1;
        int64_t db = i + b.rank() - 2 >= nb ? b[i + b.rank() - 2 - nb] : 1;
        // An axis of length 1 is reused for every index along the batch axis, so it must not move
        // the offset.
        if (da != 1) offa += idx * sa;
        if (db != 1) offb += idx * sb;
        sa *= da;
        sb *= db;
      }
      oa[static_cast<size_t>(e)] = offa;
      ob[static_cast<size_t>(e)] = offb;
    }
    // The offsets are worked out once here and copied into the kernel, so a run only loops over
    // the batch entries. The output is never broadcast, hence its entries lie m * n floats apart.
    return std::unique_ptr<Kernel>(kernel_of(
        [m, k, n, oa, ob](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte*) {
          const float* a = reinterpret_cast<const float*>(i[0].data());
          const float* b = reinterpret_cast<const float*>(i[1].data());
          float* y = reinterpret_cast<float*>(o[0]->data());
          for (size_t e = 0; e < oa.size(); ++e)
            sgemm(static_cast<size_t>(m), static_cast<size_t>(n), static_cast<size_t>(k), a + oa[e],
                  static_cast<size_t>(k), b + ob[e], static_cast<size_t>(n),
                  y + static_cast<int64_t>(e) * m * n, static_cast<size_t>(n), false);
        }));
  }
  Result<void> stream(StreamStep& s) const override { return stream_product(s, true); }
  // A vector x keeps the general MatMul; from rank 2 up, the last axis of x meets the first of W,
  // which is the product LinearOp computes.
  OpPtr with_constant_weights(const Fact& x, const Tensor& w) const override {
    if (x.shape.size() < 2) return nullptr;
    return try_linear_from_matmul(*this, w);
  }
};

}  // namespace

// x[..., K] * W[K, N] (+ bias) then act.
struct LinearOp : Op {
  // Must be F32 of shape [K, N]. Neither infer nor compile checks this, so whoever builds the op
  // has to; try_linear_from_matmul does it before calling make_linear.
  Tensor w;
  // When present it is read as N consecutive floats, one per output feature, and added to each
  // row.
  std::optional<Tensor> bias;
  Act act = Act::None;
  std::string type() const override { return "Linear"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Linear", 1, in.size());
    if (in[0].dtype != DType::F32 || in[0].shape.empty()) return Error("Linear of a non-F32 or scalar input");
    if (!(in[0].shape.back() == Dim(w.shape()[0]))) return Error("Linear input does not match its weights");
    Fact f = in[0];
    f.shape.back() = Dim(w.shape()[1]);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    int64_t k = w.shape()[0], n = w.shape()[1];
    // All leading axes are flattened into rows, since each row is multiplied by the same W: an
    // input of [2, 5, K] is treated as 10 rows.
    int64_t m = k == 0 ? 0 : is.volume() / k;
    // Packing happens once at compile time and the kernel shares the result. The panel layout
    // depends on the row count, so the packed form belongs to this input shape. The strides n and
    // 1 read W as it is stored, row by row.
    auto pw = std::make_shared<PackedWeights>(
        pack_weights(reinterpret_cast<const float*>(w.data()), static_cast<size_t>(k), static_cast<size_t>(n),
                     static_cast<size_t>(n), 1, panel_group(static_cast<size_t>(m))));
    auto bs = bias ? std::make_shared<Tensor>(*bias) : nullptr;
    Act a = act;
    return std::unique_ptr<Kernel>(
        kernel_of([m, k, n, pw, bs, a](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*,
                                       std::byte*) {
          float* y = reinterpret_cast<float*>(o[0]->data());
          if (k == 0) {
            // No inputs to sum: the bias (or zero) alone.
            for (int64_t r = 0; r < m; ++r)
              for (int64_t j = 0; j < n; ++j)
                y[r * n + j] = bs ? reinterpret_cast<const float*>(bs->data())[j] : 0.0f;
            apply_act(y, static_cast<size_t>(m * n), a);
            return;
          }
          PackedGemm g;
          g.rows = static_cast<size_t>(m);
          g.a = reinterpret_cast<const float*>(i[0].data());
          g.a_row = k;
          g.b = pw.get();
          g.bias = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
          g.y = y;
          g.y_row = n;
          g.act = a;
          gemm_packed(g);
        }));
  }
  // Passes false because a bias or an activation can turn a zero frame into a nonzero one; the
  // answer is the same for a layer that has neither.
  Result<void> stream(StreamStep& s) const override { return stream_product(s, false); }
};

// Grouped linear layer: x[..., G, K] * W[G, K, N] -> y[..., G, N], each group
// with its own weights.
struct GroupedLinearOp : Op {
  // F32 of shape [G, K, N]; try_grouped_linear checks the type and rank before it fills this in.
  Tensor w;
  std::string type() const override { return "GroupedLinear"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("GroupedLinear", 1, in.size());
    const auto& s = in[0].shape;
    if (in[0].dtype != DType::F32 || s.size() < 2)
      return Error("GroupedLinear of a non-F32 input of rank below 2");
    if (!(s[s.size() - 2] == Dim(w.shape()[0])) || !(s.back() == Dim(w.shape()[1])))
      return Error("GroupedLinear input does not match its weights");
    Fact f = in[0];
    f.shape.back() = Dim(w.shape()[2]);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    const int64_t groups = w.shape()[0], k = w.shape()[1], n = w.shape()[2];
    // The number of rows each group sees, which is the product of the axes before G and K: x of
    // [2, 5, G, K] gives 10.
    const int64_t rows = groups * k == 0 ? 0 : is.volume() / (groups * k);
    auto packed = std::make_shared<std::vector<PackedWeights>>();
    const float* wd = reinterpret_cast<const float*>(w.data());
    // Each group's K x N block is contiguous in W, so group g starts at g * K * N and is packed as
    // a matrix of its own.
    for (int64_t g = 0; g < groups; ++g)
      packed->push_back(pack_weights(wd + g * k * n, static_cast<size_t>(k), static_cast<size_t>(n),
                                     static_cast<size_t>(n), 1, panel_group(static_cast<size_t>(rows))));
    return std::unique_ptr<Kernel>(
        kernel_of([rows, groups, k, n, packed](std::span<const TensorView> i, std::span<Tensor* const> o,
                                               std::byte*, std::byte*) {
          float* y = reinterpret_cast<float*>(o[0]->data());
          const float* x = reinterpret_cast<const float*>(i[0].data());
          // A sum over no inputs is zero, and there is no bias here to add to it.
          if (k == 0) {
            std::memset(y, 0, o[0]->byte_len());
            return;
          }
          // The groups are interleaved in memory, so one group's rows are a whole G * K apart in x
          // and G * N apart in y. With G = 2, K = 3 and N = 4, group 1 reads rows at 3, 9, 15 and
          // writes them at 4, 12, 20. The groups fill disjoint columns of y.
          for (int64_t g = 0; g < groups; ++g) {
            PackedGemm pg;
            pg.rows = static_cast<size_t>(rows);
            pg.a = x + g * k;
            pg.a_row = groups * k;
            pg.b = &(*packed)[static_cast<size_t>(g)];
            pg.y = y + g * n;
            pg.y_row = groups * n;
            gemm_packed(pg);
          }
        }));
  }
};

OpPtr make_matmul() { return std::make_shared<MatMulOp>(); }
// MatMulOp lives in an unnamed namespace, so code in other source files cannot cast to it and has
// to ask here.
bool is_matmul(const Op& op) { return dynamic_cast<const MatMulOp*>(&op) != nullptr; }
OpPtr make_linear(Tensor w, std::optional<Tensor> bias, Act act) {
  auto op = std::make_shared<LinearOp>();
  op->w = std::move(w);
  op->bias = std::move(bias);
  op->act = act;
  return op;
}
bool is_linear(const Op& op) { return dynamic_cast<const LinearOp*>(&op) != nullptr; }
// The op must be a LinearOp: the cast is to a reference and throws std::bad_cast otherwise, so
// test with is_linear first. The activation is replaced, not chained, and the op passed in is left
// as it was.
OpPtr linear_with_act(const Op& op, Act act) {
  auto l = std::make_shared<LinearOp>(dynamic_cast<const LinearOp&>(op));
  l->act = act;
  return l;
}
// Act::None comes back both for a Linear without activation and for any other op, so this cannot
// serve as a test for Linear.
Act linear_act(const Op& op) {
  auto* l = dynamic_cast<const LinearOp*>(&op);
  return l ? l->act : Act::None;
}
// Folds a following addition into the layer, or returns null when that would change the result. A
// layer with an activation is refused because act(y) + add differs from act(y + add).
OpPtr linear_with_bias(const Op& op, const Tensor& add) {
  auto* lin = dynamic_cast<const LinearOp*>(&op);
  if (!lin || lin->act != Act::None || add.dtype() != DType::F32) return nullptr;
  const int64_t n = lin->w.shape()[1];
  // Only a bias along the output features: every other axis of length 1.
  const Shape& s = add.shape();
  // For N = 8, a shape of [1, 1, 8] or [8] passes, while [8, 1] has the right volume but would add
  // along another axis and is refused.
  if (s.volume() != n || (s.rank() > 0 && s[s.rank() - 1] != n)) return nullptr;
  auto l = std::make_shared<LinearOp>(*lin);
  // The sum goes into a fresh tensor because the copied layer may not be the only user of the old
  // bias. Repeated calls add up, as an existing bias is included.
  Tensor b = Tensor::zeros_f32(Shape{n});
  float* bd = reinterpret_cast<float*>(b.data());
  const float* ad = reinterpret_cast<const float*>(add.data());
  for (int64_t j = 0; j < n; ++j)
    bd[j] = ad[j] + (lin->bias ? reinterpret_cast<const float*>(lin->bias->data())[j] : 0.0f);
  l->bias = std::move(b);
  return l;
}

// ---- Einsum ----

namespace {}  // namespace

// Expands "..." into digits (never letters), given the ranks.
Result<Equation> parse_equation(const std::string& eq, std::span<const size_t> ranks) {
  // The result has one label string per operand with one character per axis, so a position in a
  // string is also an axis number. infer, compile and stream all rely on that.
  std::string lhs = eq, rhs;
  bool has_arrow = false;
  if (auto pos = eq.find("->"); pos != std::string::npos) {
    lhs = eq.substr(0, pos);
    rhs = eq.substr(pos + 2);
    has_arrow = true;
  }
  auto strip = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  lhs = strip(lhs);
  rhs = strip(rhs);
  std::vector<std::string> terms;
  size_t start = 0;
  // An empty term is kept, since it labels a scalar operand: ",i" gives the terms "" and "i".
  while (true) {
    size_t c = lhs.find(',', start);
    terms.push_back(lhs.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (terms.size() != ranks.size())
    return Error("Einsum equation has " + std::to_string(terms.size()) + " operands, got " +
                 std::to_string(ranks.size()));
  size_t ell_rank = 0;
  Equation e;
  for (size_t t = 0; t < terms.size(); ++t) {
    std::string& s = terms[t];
    size_t pos = s.find("...");
    size_t letters = s.size() - (pos == std::string::npos ? 0 : 3);
    for (char c : s)
      if (c != '.' && !std::isalpha(static_cast<unsigned char>(c)))
        return Error("Einsum equation has a bad character");
    if (pos == std::string::npos) {
      if (letters != ranks[t]) return Error("Einsum operand rank does not match its letters");
      e.inputs.push_back(s);
    } else {
      if (ranks[t] < letters) return Error("Einsum operand rank does not match its letters");
      // The ellipsis covers the axes the letters leave over, possibly none. A first operand
      // "...gi" of rank 4 has two letters, so two axes remain and the term becomes "01gi".
      size_t er = ranks[t] - letters;
      ell_rank = std::max(ell_rank, er);
      std::string ell;
      for (size_t k = 0; k < er; ++k) ell += static_cast<char>('0' + (ell_rank - er + k));  // right-aligned
      e.inputs.push_back(s.substr(0, pos) + ell + s.substr(pos + 3));
    }
  }
  std::string ell_all;
  for (size_t k = 0; k < ell_rank; ++k) ell_all += static_cast<char>('0' + k);
  if (has_arrow) {
    // An output without "..." leaves the ellipsis digits out, which makes them summed labels like
    // any letter missing from the output.
    size_t pos = rhs.find("...");
    e.output = pos == std::string::npos ? rhs : rhs.substr(0, pos) + ell_all + rhs.substr(pos + 3);
  } else {
    // Implicit output: ellipsis, then letters seen once, alphabetically.
    std::map<char, int> cnt;
    // The map keeps its keys sorted, which gives the alphabetical order. For "ij,jk" the letter j
    // is counted twice and dropped, leaving "ik". Digits are not counted, since the ellipsis axes
    // are already in the output.
    for (auto& s : e.inputs)
      for (char c : s)
        if (std::isalpha(static_cast<unsigned char>(c))) cnt[c]++;
    e.output = ell_all;
    for (auto [c, n] : cnt)
      if (n == 1) e.output += c;
  }
  return e;
}

namespace {

struct EinsumOp : Op {
  std::string equation;
  explicit EinsumOp(std::string eq) : equation(std::move(eq)) {}
  std::string type() const override { return "Einsum"; }

  OpPtr with_constant_weights(const Fact& x, const Tensor& w) const override {
    if (x.shape.empty()) return nullptr;
    // The two rewrites cannot both apply, as one needs weights of rank 2 and the other of rank 3.
    // Null from both keeps the generic loop.
    OpPtr lin = try_linear_from_matmul(*this, w);
    return lin ? lin : try_grouped_linear(*this, w);
  }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.empty()) return Error("Einsum of nothing");
    std::vector<size_t> ranks;
    for (auto& f : in) {
      if (f.dtype != DType::F32) return Error("Einsum supports F32 only");
      ranks.push_back(f.shape.size());
    }
    QUENDA_TRY_ASSIGN(Equation e, parse_equation(equation, ranks));
    // Collects one size per label over all operands. A size of 1 gives way to any other, in
    // whichever order they come: 1 then 5 and 5 then 1 both end at 5, while 3 and 5 is an error.
    std::map<char, Dim> dims;
    for (size_t t = 0; t < in.size(); ++t)
      for (size_t k = 0; k < e.inputs[t].size(); ++k) {
        char c = e.inputs[t][k];
        const Dim& d = in[t].shape[k];
        auto it = dims.find(c);
        if (it == dims.end() || it->second == Dim(1)) dims[c] = d;
        else if (!(d == it->second) && !(d == Dim(1)))
          return Error("Einsum letter '" + std::string(1, c) + "' has sizes " + it->second.to_string() +
                       " and " + d.to_string());
      }
    Fact f{DType::F32, {}};
    for (char c : e.output) {
      auto it = dims.find(c);
      if (it == dims.end()) return Error("Einsum output letter not in any operand");
      f.shape.push_back(it->second);
    }
    return std::vector<Fact>{f};
  }

  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    std::vector<size_t> ranks;
    for (auto& s : sh) ranks.push_back(s.rank());
    QUENDA_TRY_ASSIGN(Equation e, parse_equation(equation, ranks));
    // Every letter, output letters first, then the summed ones.
    std::string letters = e.output;
    // Keeping the output letters in front lets the kernel compute the output offset from the first
    // nout indices alone, and makes the summed letters turn fastest.
    for (auto& s : e.inputs)
      for (char c : s)
        if (letters.find(c) == std::string::npos) letters += c;
    // Starts at 1 so that a letter whose axes all have length 1 is still visited once.
    std::vector<int64_t> size(letters.size(), 1);
    // strides[t][l]: stride of operand t along letter l (summed for repeats,
    // 0 for broadcast axes of length 1).
    std::vector<std::vector<int64_t>> strides(in.size(), std::vector<int64_t>(letters.size(), 0));
    for (size_t t = 0; t < in.size(); ++t) {
      // The stride in floats of the axis being visited, built up from the last axis because the
      // operands are dense and row-major.
      int64_t st = 1;
      for (size_t k = e.inputs[t].size(); k-- > 0;) {
        size_t l = letters.find(e.inputs[t][k]);
        int64_t d = sh[t][k];
        if (d != 1) {
          size[l] = d;
          // Adding lets a letter repeated within one operand walk its diagonal: "ii" on a [3, 3]
          // operand gets 1 + 3 = 4, which visits the elements 0, 4 and 8.
          strides[t][l] += st;
        }
        st *= d;
      }
    }
    const size_t nout = e.output.size();
    const size_t nl = letters.size();
    // Generic loop over all letters: correct for every equation; the models'
    // linear and grouped linear layers are rewritten (Linear, GroupedLinear)
    // before they get here.
    return std::unique_ptr<Kernel>(
        kernel_of([size, strides, nout, nl](std::span<const TensorView> i, std::span<Tensor* const> o,
                                            std::byte*, std::byte*) {
          float* y = reinterpret_cast<float*>(o[0]->data());
          // The loop below accumulates into y, so it has to start from zero; this is also the
          // finished result when some letter has size 0.
          std::memset(y, 0, o[0]->byte_len());
          int64_t total = 1;
          for (int64_t s : size) total *= s;
          if (total == 0) return;
          int64_t idx[32] = {};
          int64_t yoff = 0;
          const size_t nt = i.size();
          for (int64_t it = 0; it < total; ++it) {
            float prod = 1.0f;
            // One term of the sum: the product of the element each operand has at the current
            // indices. Broadcast axes have stride 0 and so do not move the offset.
            for (size_t t = 0; t < nt; ++t) {
              int64_t off = 0;
              for (size_t l = 0; l < nl; ++l) off += idx[l] * strides[t][l];
              prod *= reinterpret_cast<const float*>(i[t].data())[off];
            }
            yoff = 0;
            // Row-major position in the output: sizes [2, 3] with indices [1, 2] give 1 * 3 + 2 =
            // 5. Summed letters take no part, so all their terms land on the same element.
            for (size_t l = 0; l < nout; ++l) yoff = yoff * size[l] + idx[l];
            y[yoff] += prod;
            // Advances the indices like an odometer: the last letter moves first, and one that
            // reaches its size returns to 0 and carries into the letter before it.
            for (size_t l = nl; l-- > 0;) {
              if (++idx[l] < size[l]) break;
              idx[l] = 0;
            }
          }
        }));
  }
  // Streams when every operand that spans time streams along the same letter
  // and the output keeps it.
  Result<void> stream(StreamStep& s) const override {
    std::vector<size_t> ranks;
    for (const auto& f : s.in_facts) ranks.push_back(f.shape.size());
    QUENDA_TRY_ASSIGN(Equation e, parse_equation(equation, ranks));
    std::optional<char> letter;
    for (size_t k = 0; k < s.in.size(); ++k) {
      if (!s.in[k].stream) continue;
      // The label on the operand's time axis; streaming is decided by labels because the same axis
      // may sit at different positions in each operand.
      char c = e.inputs[k][s.in[k].axis];
      if (letter && *letter != c) return s.refuse("its inputs stream along different letters");
      letter = c;
    }
    // At least one input has to be a stream, or letter would be empty here. The position found in
    // the output string is also the output's time axis.
    auto pos = e.output.find(*letter);
    if (pos == std::string::npos) return s.refuse("it sums over the time axis");
    // A constant that carries the time letter would have to be cut into frames in step with the
    // stream. This is refused even when its axis has length 1.
    for (size_t k = 0; k < s.in.size(); ++k)
      if (!s.in[k].stream && e.inputs[k].find(*letter) != std::string::npos)
        return s.refuse("a constant operand spans the time axis");
    QUENDA_TRY_ASSIGN(StreamInfo o, s.aligned_stream(pos));
    // The time letter is kept in the output, so each output frame is a sum of products that
    // contain a factor from the same input frame, and a zero factor makes the frame zero.
    o.lead_zero =
        std::any_of(s.in.begin(), s.in.end(), [](const StreamInfo& x) { return x.stream && x.lead_zero; });
    return s.keep(o);
  }
};

}  // namespace

OpPtr make_einsum(std::string equation) { return std::make_shared<EinsumOp>(std::move(equation)); }

// The explicit form "A,B->O" of a two-operand equation, spaces removed;
// nothing for any other form.
struct TwoOperands {
  std::string a, b, out;
};
static std::optional<TwoOperands> split_two_operands(std::string eq) {
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  auto arrow = eq.find("->");
  auto comma = eq.find(',');
  if (arrow == std::string::npos || comma == std::string::npos || comma > arrow) return std::nullopt;
  return TwoOperands{eq.substr(0, comma), eq.substr(comma + 1, arrow - comma - 1), eq.substr(arrow + 2)};
}

// Rewrites a MatMul or Einsum with a constant 2-D right operand into Linear
// when the pattern is "contract the last axis of x with the first of W".
OpPtr try_linear_from_matmul(const Op& op, const Tensor& b) {
  if (b.dtype() != DType::F32 || b.shape().rank() != 2) return nullptr;
  // For a MatMul the rank check is enough, since its right operand always contracts its first axis
  // when it has two.
  if (dynamic_cast<const MatMulOp*>(&op)) return make_linear(b, std::nullopt, Act::None);
  auto* es = dynamic_cast<const EinsumOp*>(&op);
  if (!es) return nullptr;
  // Accept "<prefix>i,ij-><prefix>j" with distinct letters; the prefix may
  // hold "...".
  auto operands = split_two_operands(es->equation);
  if (!operands) return nullptr;
  const auto& [a, w, o] = *operands;
  // In "...gi,io->...go" the letter i ends the first operand and starts the weights, leaving the
  // prefix "...g". Weights written the other way round, as in "bi,oi->bo", fail here and stay an
  // Einsum.
  if (w.size() != 2 || a.empty() || a.back() != w[0] || w[0] == w[1]) return nullptr;
  std::string prefix = a.substr(0, a.size() - 1);
  if (o != prefix + w[1]) return nullptr;
  // A prefix that holds one of the weight letters is no plain matrix product: in "ii,ij->ij" the
  // letter i is kept in the output instead of being summed.
  if (prefix.find(w[0]) != std::string::npos || prefix.find(w[1]) != std::string::npos) return nullptr;
  return make_linear(b, std::nullopt, Act::None);
}

// Rewrites an Einsum "<prefix>gi,gio-><prefix>go" with a constant 3-D right
// operand (a grouped linear layer) into GroupedLinear; null otherwise.
OpPtr try_grouped_linear(const Op& op, const Tensor& b) {
  if (b.dtype() != DType::F32 || b.shape().rank() != 3) return nullptr;
  auto* es = dynamic_cast<const EinsumOp*>(&op);
  if (!es) return nullptr;
  auto operands = split_two_operands(es->equation);
  if (!operands) return nullptr;
  const auto& [a, w, o] = *operands;
  // For "btgi,gio->btgo" the letters are g, i and o and the prefix is "bt". The group letter must
  // come right before the summed one in x, because GroupedLinearOp takes its last two axes as G
  // and K.
  if (w.size() != 3 || a.size() < 2) return nullptr;
  const char g = w[0], i = w[1], out = w[2];
  if (g == i || g == out || i == out) return nullptr;
  if (a[a.size() - 2] != g || a.back() != i) return nullptr;
  std::string prefix = a.substr(0, a.size() - 2);
  if (o != prefix + g + out) return nullptr;
  for (char c : {g, i, out})
    if (prefix.find(c) != std::string::npos) return nullptr;
  auto op2 = std::make_shared<GroupedLinearOp>();
  op2->w = b;
  return op2;
}

// ---- GRU ----

namespace {

int64_t direction_count(GruDirection d) { return d == GruDirection::Bidirectional ? 2 : 1; }

// The sizes a compiled GRU works with: its input [seq, batch, input], its
// hidden size H and its directions.
struct GruGeometry {
  size_t seq = 0, batch = 0, input = 0, hidden = 0, dirs = 1;
  // The update, reset and candidate gates side by side, per batch row.
  size_t gates() const { return 3 * hidden; }
  // The hidden state of every direction and batch row.
  size_t hidden_values() const { return dirs * batch * hidden; }
};

// One direction's weights, packed once so that each step's gates are
// products against panels whose rows are the batch: W^T [input, 3H]; R^T
// [H, 3H] with the linear layer before the reset gate, else R^T's update and
// reset part [H, 2H] and its candidate part [H, H] apart (the candidate then
// reads r * H).
struct GruWeights {
  // Either r is filled or the pair r_zr and r_h, by the linear_before_reset flag given to
  // pack_gru_weights; advance must branch on the same flag or it would use empty panels.
  PackedWeights w, r, r_zr, r_h;
};

// y[rows, cols] = a[rows, k] * weights + bias, rows `a_row` and `y_row` apart.
void gru_product(size_t rows, const float* a, size_t a_row, const PackedWeights& weights, const float* bias,
                 float* y, size_t y_row) {
  // No activation is set, because the input's and the hidden state's parts must be added together
  // before the sigmoid or tanh is applied.
  PackedGemm g;
  g.rows = rows;
  g.a = a;
  g.a_row = static_cast<ptrdiff_t>(a_row);
  g.b = &weights;
  g.bias = bias;
  g.y = y;
  g.y_row = static_cast<ptrdiff_t>(y_row);
  gemm_packed(g);
}

// A GRU compiled for concrete sizes.
//
// Its state between runs: the number of runs so far (an int64_t), then, from
// the next cache line, the hidden state [dirs, batch, H].
// Its scratch, in floats: gx [batch, 3H] (the input's part of the gates, then
// the gates themselves), gh [batch, 3H] (the hidden state's part) and rh
// [batch, H] (r * H).
struct GruKernel final : Kernel {
  static constexpr size_t kRunsOffset = 0;
  static constexpr size_t kHiddenOffset = 64;

  GruGeometry geo;
  GruParams params;
  bool has_initial_h = false;
  std::vector<GruWeights> weights;  // per direction
  Tensor bias;                      // [dirs, 6H]: W's bias, then R's

  // Seven blocks of batch * H floats: three each for gx and gh and one for rh. With batch 2 and H
  // = 4 that is 56 floats, so 224 + 64 = 288 bytes.
  size_t scratch_bytes() const override {
    // Room to align the floats to 64 bytes, as the plan hands them out.
    return (2 * geo.batch * geo.gates() + geo.batch * geo.hidden) * sizeof(float) + 64;
  }
  // The hidden state is worked on in place here even when nothing is carried between runs, so the
  // space is needed in both modes.
  size_t state_bytes() const override { return kHiddenOffset + geo.hidden_values() * sizeof(float); }

  void run(std::span<const TensorView> in, std::span<Tensor* const> out, std::byte* scratch,
           std::byte* state) const override {
    const float* x = reinterpret_cast<const float*>(in[0].data());
    float* y = reinterpret_cast<float*>(out[0]->data());
    float* y_last = reinterpret_cast<float*>(out[1]->data());
    int64_t& runs = *reinterpret_cast<int64_t*>(state + kRunsOffset);
    float* hidden = reinterpret_cast<float*>(state + kHiddenOffset);
    const size_t hidden_bytes = geo.hidden_values() * sizeof(float);
    // Streaming: the runs before the sequence starts leave the state alone;
    // the first run after them starts from the initial state.
    const bool first = !params.carry_state || runs == params.skip_runs;
    // With skip_runs = 2, runs 0 and 1 are skipped, run 2 loads the initial state and run 3
    // continues from it. Both tests must read the counter before it is incremented below.
    const bool skip = params.carry_state && runs < params.skip_runs;
    if (params.carry_state) ++runs;
    if (skip) {
      // A skipped run still has to fill both outputs: zeros for the sequence, and the untouched
      // hidden state for the last one.
      std::memset(y, 0, out[0]->byte_len());
      std::memcpy(y_last, hidden, out[1]->byte_len());
      return;
    }
    if (first) {
      // The initial state is read on the first run only; when state is carried, later runs ignore
      // this input.
      if (has_initial_h) std::memcpy(hidden, in[1].data(), hidden_bytes);
      else std::memset(hidden, 0, hidden_bytes);
    }
    float* gx = fscratch(scratch);
    float* gh = gx + geo.batch * geo.gates();
    float* rh = gh + geo.batch * geo.gates();
    const size_t row = geo.batch * geo.hidden;  // one direction's hidden state
    for (size_t d = 0; d < geo.dirs; ++d) {
      // The second direction exists only in a bidirectional GRU and is the one that reads
      // backwards.
      const bool reverse = params.direction == GruDirection::Reverse || d == 1;
      float* h = hidden + d * row;
      // Steps follow the order of the recurrence, while t is the place in the sequence, so a
      // reversed direction still stores its output beside the frame it read. With seq = 5 its
      // first step reads and writes t = 4.
      for (size_t step = 0; step < geo.seq; ++step) {
        const size_t t = reverse ? geo.seq - 1 - step : step;
        advance(d, x + t * geo.batch * geo.input, h, gx, gh, rh);
        std::memcpy(y + (t * geo.dirs + d) * row, h, row * sizeof(float));
      }
    }
    // Has to follow the loops: by now each direction's slice holds the state after its final step,
    // which for a reversed direction is the one at t = 0.
    std::memcpy(y_last, hidden, out[1]->byte_len());
  }

 private:
  // One time step of direction d: the input xt [batch, input] and the hidden
  // state h [batch, H], which it updates.
  void advance(size_t d, const float* xt, float* h, float* gx, float* gh, float* rh) const {
    const GruWeights& wt = weights[d];
    const size_t nb = geo.batch, hh = geo.hidden, g3 = geo.gates();
    // Each direction owns 6H biases, the first 3H for W and the rest for R. With H = 4, direction
    // 1 has its W biases at 24 and its R biases at 36.
    const float* w_bias = reinterpret_cast<const float*>(bias.data()) + d * 2 * g3;
    const float* r_bias = w_bias + g3;
    gru_product(nb, xt, geo.input, wt.w, w_bias, gx, g3);
    if (params.linear_before_reset) {
      gru_product(nb, h, hh, wt.r, r_bias, gh, g3);
      for (size_t n = 0; n < nb; ++n) {
        float* gxn = gx + n * g3;
        const float* ghn = gh + n * g3;
        // Only update and reset are summed here. The candidate's hidden part must first be scaled
        // by the reset gate, which is not known until the sigmoid has run, so the order of these
        // four steps matters.
        for (size_t j = 0; j < 2 * hh; ++j) gxn[j] += ghn[j];
        apply_act(gxn, 2 * hh, Act::Sigmoid);  // z, r
        for (size_t j = 0; j < hh; ++j) gxn[2 * hh + j] += gxn[hh + j] * ghn[2 * hh + j];
        apply_act(gxn + 2 * hh, hh, Act::Tanh);
      }
    } else {
      // z and r from H, then the candidate from (r * H).
      gru_product(nb, h, hh, wt.r_zr, r_bias, gh, g3);
      for (size_t n = 0; n < nb; ++n) {
        float* gxn = gx + n * g3;
        const float* ghn = gh + n * g3;
        for (size_t j = 0; j < 2 * hh; ++j) gxn[j] += ghn[j];
        apply_act(gxn, 2 * hh, Act::Sigmoid);
        // The reset gate is applied to the hidden state itself in this variant, so the candidate
        // needs a second product, which can start only when rh is filled for every batch row.
        for (size_t j = 0; j < hh; ++j) rh[n * hh + j] = gxn[hh + j] * h[n * hh + j];
      }
      // Writes into the last third of each gh row, which the first product left free as it has
      // only 2H columns; the row distance therefore stays 3H.
      gru_product(nb, rh, hh, wt.r_h, r_bias + 2 * hh, gh + 2 * hh, g3);
      for (size_t n = 0; n < nb; ++n) {
        float* gxn = gx + n * g3;
        const float* ghn = gh + n * g3;
        for (size_t j = 0; j < hh; ++j) gxn[2 * hh + j] += ghn[2 * hh + j];
        apply_act(gxn + 2 * hh, hh, Act::Tanh);
      }
    }
    // The hidden state is overwritten last because the products above read the old one. The update
    // gate says how much of it to keep: z = 0.75, a candidate of 0.4 and an old value of 0.8 give
    // 0.1 + 0.6 = 0.7.
    for (size_t n = 0; n < nb; ++n) {
      const float* z = gx + n * g3;
      const float* c = z + 2 * hh;
      float* hn = h + n * hh;
      for (size_t j = 0; j < hh; ++j) hn[j] = (1.0f - z[j]) * c[j] + z[j] * hn[j];
    }
  }
};

// W [dirs, 3H, input] and R [dirs, 3H, H] as each direction's GruWeights.
std::vector<GruWeights> pack_gru_weights(const Tensor& w, const Tensor& r, const GruGeometry& geo,
                                         bool linear_before_reset) {
  const size_t in = geo.input, hh = geo.hidden, g3 = geo.gates();
  // The rows of every product in advance are the batch, so the panels are grouped for that count
  // and the packed weights belong to one batch size.
  const size_t group = panel_group(geo.batch);
  std::vector<GruWeights> packed;
  for (size_t d = 0; d < geo.dirs; ++d) {
    const float* wd = reinterpret_cast<const float*>(w.data()) + d * g3 * in;
    const float* rd = reinterpret_cast<const float*>(r.data()) + d * g3 * hh;
    GruWeights dir;
    // Strides 1 and in read the stored [3H, input] matrix as its transpose without copying it
    // first: the weight from input i to gate g lies at g * in + i.
    dir.w = pack_weights(wd, in, g3, 1, in, group);
    if (linear_before_reset) {
      dir.r = pack_weights(rd, hh, g3, 1, hh, group);
    } else {
      dir.r_zr = pack_weights(rd, hh, 2 * hh, 1, hh, group);
      // Skips the 2H rows of H weights for update and reset; with H = 4 the candidate part begins
      // 32 floats in.
      dir.r_h = pack_weights(rd + 2 * hh * hh, hh, hh, 1, hh, group);
    }
    packed.push_back(std::move(dir));
  }
  return packed;
}

}  // namespace

struct GruOp : Op {
  GruParams p;
  Tensor w, r;  // [dirs, 3H, in], [dirs, 3H, H]
  Tensor b;     // [dirs, 6H] (zeros when absent)
  bool has_initial_h = false;

  std::string type() const override { return "GRU"; }
  // Carrying the hidden state makes the result of a run depend on the runs before it.
  bool stateless() const override { return !p.carry_state; }
  int64_t dirs() const { return direction_count(p.direction); }

  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    // The weights and biases are members, not inputs, so the count is one, or two with an initial
    // state.
    if (in.size() != 1 + (has_initial_h ? 1 : 0)) return arity("GRU", 1 + (has_initial_h ? 1 : 0), in.size());
    const Fact& x = in[0];
    if (x.dtype != DType::F32 || x.shape.size() != 3)
      return Error("GRU input must be F32 [seq, batch, input]");
    int64_t h = p.hidden;
    if (!(x.shape[2] == Dim(w.shape()[2]))) return Error("GRU input size does not match its weights");
    if (has_initial_h) {
      const Fact& h0 = in[1];
      if (h0.shape.size() != 3 || !(h0.shape[0] == Dim(dirs())) || !(h0.shape[1] == x.shape[1]) ||
          !(h0.shape[2] == Dim(h)))
        return Error("GRU initial_h shape " + h0.to_string() + " does not fit");
    }
    // The order [seq, dirs, batch, H] is the one GruKernel::run writes: one block of batch * H per
    // direction within each step.
    Fact y{DType::F32, {x.shape[0], Dim(dirs()), x.shape[1], Dim(h)}};
    Fact yh{DType::F32, {Dim(dirs()), x.shape[1], Dim(h)}};
    return std::vector<Fact>{y, yh};
  }

  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape xs, in[0].concrete_shape());
    auto k = std::make_unique<GruKernel>();
    // The values follow the field order of GruGeometry. All sizes are fixed here, so another
    // sequence length or batch size needs another compile.
    k->geo = GruGeometry{static_cast<size_t>(xs[0]), static_cast<size_t>(xs[1]), static_cast<size_t>(xs[2]),
                         static_cast<size_t>(p.hidden), static_cast<size_t>(dirs())};
    k->params = p;
    k->has_initial_h = has_initial_h;
    k->weights = pack_gru_weights(w, r, k->geo, p.linear_before_reset);
    k->bias = b;
    return std::unique_ptr<Kernel>(std::move(k));
  }
  // Streams forward only, one step per run, keeping its hidden state between
  // runs; the runs before the start of its input leave the state alone. Its
  // last-state output depends on the whole sequence.
  Result<void> stream(StreamStep& s) const override {
    const auto& si = s.in;
    // The kernel loads the initial state on one run only, so it has to be a constant that is known
    // from the start.
    if (si.size() > 1 && si[1].stream) return s.refuse("its initial state depends on the input");
    if (si[0].axis != 0) return s.refuse("time does not run along its sequence axis");
    if (si[0].off > 0) return s.refuse("its input starts with padding frames the recurrence would have seen");
    if (p.direction != GruDirection::Forward)
      return s.refuse("a GRU that reads the sequence backwards cannot stream");
    GruParams q = p;
    q.carry_state = true;
    // The offset is zero or negative at this point, as positive ones were refused above. An offset
    // of -3 means three runs pass before the sequence begins.
    q.skip_runs = -si[0].off;
    QUENDA_TRY_ASSIGN(size_t node, s.emit(gru_with(*this, q), s.inputs));
    StreamInfo y = si[0];
    // Biases and the remembered state can give a nonzero output for a zero frame.
    y.lead_zero = false;
    StreamInfo last;
    // The two infos passed to finish follow the output order of infer: the sequence first, then
    // the last state.
    last.poisoned = true;
    s.finish(node, {y, last});
    return {};
  }
};

OpPtr make_gru(GruParams p, Tensor w, Tensor r, std::optional<Tensor> b, bool has_initial_h) {
  auto op = std::make_shared<GruOp>();
  op->p = p;
  op->w = std::move(w);
  op->r = std::move(r);
  // Zeros stand in for a missing bias so that the kernel can always read 6H values per direction.
  op->b = b ? std::move(*b) : Tensor::zeros_f32(Shape{direction_count(p.direction), 6 * p.hidden});
  op->has_initial_h = has_initial_h;
  return op;
}
// Copies the op with its weights and swaps the parameters, leaving the original unchanged;
// GruOp::stream uses it to switch on the carried state. The new parameters must keep the hidden
// size and direction the weights were made for.
OpPtr gru_with(const GruOp& op, GruParams p) {
  auto g = std::make_shared<GruOp>(op);
  g->p = p;
  return g;
}

Result<Converted> import_matmul(const OnnxImport& n) {
  QUENDA_TRY(n.need(2));
  return n.simple(make_matmul(), 2);
}

Result<Converted> import_einsum(const OnnxImport& n) {
  const auto& in = n.in;
  // The number of operands is taken from the node, since an Einsum may have any number;
  // parse_equation later checks it against the equation.
  return n.simple(make_einsum(attr_s(n.node, "equation", "")), in.size());
}

Result<Converted> import_gru(const OnnxImport& n) {
  const auto& in = n.in;
  Converted c;
  // Has to come before the constants are read, since in[1] and in[2] are used without a further
  // check.
  QUENDA_TRY(n.need(3));
  GruParams p;
  p.hidden = attr_i(n.node, "hidden_size", 0);
  p.linear_before_reset = attr_i(n.node, "linear_before_reset", 0) != 0;
  const std::string dir = attr_s(n.node, "direction", "forward");
  if (dir == "forward") p.direction = GruDirection::Forward;
  else if (dir == "reverse") p.direction = GruDirection::Reverse;
  else if (dir == "bidirectional") p.direction = GruDirection::Bidirectional;
  else return Error("GRU direction '" + dir + "' is not supported");
  const int64_t nd = direction_count(p.direction);
  // These settings would change the arithmetic or the axis order that GruKernel has built in, so
  // they are refused and not silently ignored.
  if (n.node.attr("clip")) return Error("GRU attribute 'clip' is not supported");
  if (attr_i(n.node, "layout", 0) != 0) return Error("GRU attribute 'layout' = 1 is not supported");
  if (const Attribute* a = n.node.attr("activations")) {
    // The list holds one pair per direction, so a bidirectional GRU must name Sigmoid, Tanh,
    // Sigmoid, Tanh. The match is exact, including upper and lower case.
    std::vector<std::string> want;
    for (int64_t d = 0; d < nd; ++d) {
      want.push_back("Sigmoid");
      want.push_back("Tanh");
    }
    if (a->strings != want) return Error("GRU activations other than Sigmoid and Tanh are not supported");
  }
  if (n.node.attr("activation_alpha") || n.node.attr("activation_beta"))
    return Error("GRU activation parameters are not supported");
  if (n.has(4)) return Error("GRU input 'sequence_lens' is not supported");
  // W and R must be constants because they are packed when the kernel is compiled.
  QUENDA_TRY_ASSIGN(Tensor w, required_const(*in[1], "GRU W"));
  QUENDA_TRY_ASSIGN(Tensor r, required_const(*in[2], "GRU R"));
  if (w.dtype() != DType::F32 || r.dtype() != DType::F32) return Error("GRU supports F32 only");
  // Without the attribute the hidden size is read from the last axis of R; the shape checks below
  // then hold W, R and B to it.
  if (p.hidden <= 0 && r.shape().rank() == 3) p.hidden = r.shape()[2];
  if (p.hidden <= 0) return Error("GRU without hidden_size");
  // These checks protect the pointer arithmetic in pack_gru_weights and advance, which do not
  // check again. With H = 4, two directions and 10 inputs, W is [2, 12, 10], R is [2, 12, 4] and B
  // is [2, 24].
  if (w.shape().rank() != 3 || w.shape()[0] != nd || w.shape()[1] != 3 * p.hidden)
    return Error("GRU W has shape [" + w.shape().to_string() + "]");
  if (!(r.shape() == Shape{nd, 3 * p.hidden, p.hidden}))
    return Error("GRU R has shape [" + r.shape().to_string() + "]");
  std::optional<Tensor> b;
  if (n.has(3)) {
    QUENDA_TRY_ASSIGN(Tensor bb, required_const(*in[3], "GRU B"));
    if (!(bb.shape() == Shape{nd, 6 * p.hidden}) || bb.dtype() != DType::F32)
      return Error("GRU B has shape [" + bb.shape().to_string() + "]");
    b = std::move(bb);
  }
  bool h0 = n.has(5);
  c.op = make_gru(p, std::move(w), std::move(r), std::move(b), h0);
  // Only run-time inputs are passed on, so the initial state moves from position 5 in the node to
  // position 1 in the op, where infer and the kernel look for it.
  c.rt.push_back(n.node.inputs[0]);
  if (h0) c.rt.push_back(n.node.inputs[5]);
  return c;
}

}  // namespace quenda::nn::detail

// From the ONNX graph to a typed model.
//
// Nodes are visited in dependency order. Each one becomes a typed operator
// whose shape rule runs on the facts of its inputs; inputs that are constant
// fold the node away. Shape arithmetic (Shape, Gather, Concat, Unsqueeze,
// Reshape of a shape...) is folded even when a dimension is symbolic: such
// values are tracked as lists of dimensions, so that a Reshape whose target
// was computed from the input's own shape ends up with a known target.
//
// A node that cannot be settled is recorded and the analysis goes on with the
// nodes that do not depend on it; all failures are reported together.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

namespace {

struct Val {
  Fact fact;
  std::optional<Tensor> konst;
  std::optional<std::vector<Dim>> sym;  // integer values, symbolic allowed (row-major)
  std::optional<OutletId> outlet;
  bool failed = false;
};

struct Analysis {
  const OnnxGraph& og;
  Graph& g;
  std::map<std::string, Val> vals;
  std::vector<std::string> errors;

  // The outlet carrying a value, materialising constants on demand.
  Result<OutletId> outlet_of(const std::string& name) {
    Val& v = vals.at(name);
    if (v.outlet) return *v.outlet;
    if (v.sym && !v.konst) {
      std::vector<int64_t> c;
      for (const Dim& d : *v.sym) {
        if (!d.is_const())
          return Error("value '" + name + "' depends on a symbolic dimension and is needed as data");
        c.push_back(d.offset());
      }
      QUENDA_TRY_ASSIGN(Shape s, v.fact.concrete_shape());
      v.konst = Tensor::from_values<int64_t>(s, std::span<const int64_t>(c));
    }
    if (!v.konst) return Error("value '" + name + "' has no producer");
    size_t n = g.add_node(name, make_const(*v.konst), {}, {v.fact});
    g.nodes[n].labels[0] = name;
    v.outlet = OutletId{n, 0};
    return *v.outlet;
  }
};

Val const_val(Tensor t) {
  Val v;
  v.fact.dtype = t.dtype();
  for (int64_t d : t.shape()) v.fact.shape.push_back(Dim(d));
  if (t.dtype() == DType::I64 || t.dtype() == DType::I32) {
    std::vector<Dim> s;
    for (size_t i = 0; i < t.len(); ++i)
      s.push_back(Dim(t.dtype() == DType::I64 ? reinterpret_cast<const int64_t*>(t.data())[i]
                                               : reinterpret_cast<const int32_t*>(t.data())[i]));
    v.sym = std::move(s);
  }
  v.konst = std::move(t);
  return v;
}

Val sym_val(std::vector<Dim> elems, std::vector<Dim> shape) {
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
  Dim v(1);
  for (const Dim& d : dims) {
    QUENDA_TRY_ASSIGN(v, v.times(d));
  }
  return v;
}

// a / b exactly, for affine dims.
Result<Dim> exact_div(const Dim& a, const Dim& b) {
  if (b.is_const()) {
    if (b.offset() == 0) return Error("division by a zero dimension");
    if (a.is_const()) {
      if (a.offset() % b.offset() != 0) return Error("dimensions do not divide");
      return Dim(a.offset() / b.offset());
    }
    return a.div_floor(b.offset());
  }
  if (a.is_const() || a.symbol_id() != b.symbol_id() || a.coef() % b.coef() != 0)
    return Error("cannot divide " + a.to_string() + " by " + b.to_string());
  int64_t r = a.coef() / b.coef();
  if (a.offset() != r * b.offset()) return Error("cannot divide " + a.to_string() + " by " + b.to_string());
  return Dim(r);
}

Result<Tensor> required_const(const Val& v, const std::string& what) {
  if (!v.konst) return Error(what + " must be a constant");
  return *v.konst;
}

// Resolves 0 and -1 of an ONNX Reshape target against the input shape.
Result<std::vector<Dim>> reshape_target(const std::vector<Dim>& in, const std::vector<Dim>& spec, bool allowzero) {
  std::vector<Dim> out = spec;
  int infer = -1;
  for (size_t i = 0; i < out.size(); ++i) {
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
    for (size_t i = 0; i < out.size(); ++i)
      if (static_cast<int>(i) != infer) others.push_back(out[i]);
    QUENDA_TRY_ASSIGN(Dim vin, volume(in));
    QUENDA_TRY_ASSIGN(Dim vo, volume(others));
    QUENDA_TRY_ASSIGN(out[static_cast<size_t>(infer)], exact_div(vin, vo));
  }
  return out;
}

// Builds the typed op for a node whose inputs are all known. Sets `folded`
// instead when the node reduces to values (shape arithmetic). `rt` lists the
// node inputs that become runtime inputs of the op.
struct Converted {
  OpPtr op;
  std::vector<std::string> rt;
  std::vector<Val> folded;
};

Result<Converted> convert(const OnnxNode& n, std::vector<const Val*> in, int64_t opset) {
  const std::string& t = n.op_type;
  auto has = [&](size_t i) { return i < in.size() && in[i] != nullptr; };
  auto need = [&](size_t k) -> Result<void> {
    for (size_t i = 0; i < k; ++i)
      if (!has(i)) return Error(t + " needs input " + std::to_string(i));
    return {};
  };
  Converted c;
  auto simple = [&](OpPtr op, size_t count) {
    c.op = std::move(op);
    for (size_t i = 0; i < count; ++i) c.rt.push_back(n.inputs[i]);
    return c;
  };
  if (!n.domain.empty() && n.domain != "ai.onnx") return Error("operator domain '" + n.domain + "' is not supported");

  if (t == "Constant") {
    if (const Attribute* a = n.attr("value"); a && a->t) {
      c.folded.push_back(const_val(*a->t));
    } else if (const Attribute* a = n.attr("value_float")) {
      c.folded.push_back(const_val(Tensor::scalar<float>(a->f)));
    } else if (const Attribute* a = n.attr("value_int")) {
      c.folded.push_back(const_val(Tensor::scalar<int64_t>(a->i)));
    } else if (const Attribute* a = n.attr("value_floats")) {
      c.folded.push_back(const_val(Tensor::from_values<float>(Shape{static_cast<int64_t>(a->floats.size())}, std::span<const float>(a->floats))));
    } else if (const Attribute* a = n.attr("value_ints")) {
      c.folded.push_back(const_val(Tensor::from_values<int64_t>(Shape{static_cast<int64_t>(a->ints.size())}, std::span<const int64_t>(a->ints))));
    } else {
      return Error("Constant without a supported value attribute");
    }
    return c;
  }
  if (t == "Shape") {
    QUENDA_TRY(need(1));
    const auto& shape = in[0]->fact.shape;
    int64_t r = static_cast<int64_t>(shape.size());
    int64_t s = attr_i(n, "start", 0), e = attr_i(n, "end", r);
    if (s < 0) s += r;
    if (e < 0) e += r;
    s = std::clamp<int64_t>(s, 0, r);
    e = std::clamp<int64_t>(e, s, r);
    std::vector<Dim> elems(shape.begin() + s, shape.begin() + e);
    c.folded.push_back(sym_val(elems, {Dim(e - s)}));
    return c;
  }
  if (t == "ConstantOfShape") {
    QUENDA_TRY(need(1));
    if (!in[0]->sym) return Error("ConstantOfShape needs a constant shape");
    Tensor value = Tensor::zeros_f32(Shape{1});
    if (const Attribute* a = n.attr("value"); a && a->t) {
      if (a->t->len() != 1) return Error("ConstantOfShape value must hold one element");
      value = *a->t;
    }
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
        if (vol > (int64_t{1} << 30)) return Error("ConstantOfShape too large");
      }
      QUENDA_TRY_ASSIGN(auto outs, eval_op(*make_fill(shape, one), {}));
      c.folded.push_back(const_val(std::move(outs[0])));
      return c;
    }
    c.op = make_fill(shape, one);
    return c;
  }
  if (t == "Identity" || t == "Dropout") {
    QUENDA_TRY(need(1));
    Val v = *in[0];
    v.outlet.reset();
    if (v.konst || v.sym) {
      c.folded.push_back(v);
      if (t == "Dropout" && n.outputs.size() > 1) return Error("Dropout mask output is not supported");
      return c;
    }
    return simple(make_unary("Identity"), 1);
  }
  if (t == "Relu" || t == "Sigmoid" || t == "Tanh" || t == "Neg") {
    QUENDA_TRY(need(1));
    return simple(make_unary(t), 1);
  }
  if (t == "Cast") {
    QUENDA_TRY(need(1));
    static const std::map<int64_t, DType> codes = {
        {1, DType::F32}, {2, DType::U8},  {3, DType::I8},   {4, DType::U16}, {5, DType::I16}, {6, DType::I32},
        {7, DType::I64}, {9, DType::Bool}, {10, DType::F16}, {11, DType::F64}, {12, DType::U32}, {13, DType::U64}};
    auto it = codes.find(attr_i(n, "to", 0));
    if (it == codes.end()) return Error("Cast to element type " + std::to_string(attr_i(n, "to", 0)) + " is not supported");
    if (in[0]->sym && !in[0]->konst && (it->second == DType::I64 || it->second == DType::I32)) {
      Val v = *in[0];
      v.fact.dtype = it->second;
      v.outlet.reset();
      c.folded.push_back(v);
      return c;
    }
    return simple(make_cast(it->second), 1);
  }
  if (t == "Add" || t == "Mul" || t == "Sub" || t == "Div") {
    QUENDA_TRY(need(2));
    const Val& a = *in[0];
    const Val& b = *in[1];
    bool symbolic = (a.sym && !a.konst) || (b.sym && !b.konst);
    if (symbolic && a.sym && b.sym) {
      auto sa = *a.sym, sb = *b.sym;
      size_t len = std::max(sa.size(), sb.size());
      if ((sa.size() == len || sa.size() == 1) && (sb.size() == len || sb.size() == 1)) {
        std::vector<Dim> r;
        for (size_t i = 0; i < len; ++i) {
          const Dim& x = sa[sa.size() == 1 ? 0 : i];
          const Dim& y = sb[sb.size() == 1 ? 0 : i];
          Result<Dim> z = t == "Add" ? x.plus(y) : t == "Sub" ? x.minus(y) : t == "Mul" ? x.times(y)
                          : y.is_const() ? x.div_floor(y.offset()) : Result<Dim>(Error("division by a symbol"));
          if (!z) return z.error().context(t + " of shape values");
          r.push_back(*z);
        }
        QUENDA_TRY_ASSIGN(auto shape, broadcast_dims(a.fact.shape, b.fact.shape));
        c.folded.push_back(sym_val(r, shape));
        return c;
      }
    }
    return simple(make_binary(t), 2);
  }
  if (t == "Unsqueeze" || t == "Squeeze") {
    QUENDA_TRY(need(1));
    std::vector<int64_t> axes;
    bool given = false;
    if (opset >= 13 && has(1)) {
      QUENDA_TRY_ASSIGN(axes, ints_of(*in[1], t + " axes"));
      given = true;
    } else if (auto a = attr_ints(n, "axes")) {
      axes = *a;
      given = true;
    }
    std::vector<Dim> shape = in[0]->fact.shape;
    if (t == "Unsqueeze") {
      if (!given) return Error("Unsqueeze without axes");
      size_t r = shape.size() + axes.size();
      std::vector<bool> ins(r, false);
      for (int64_t ax : axes) {
        QUENDA_TRY_ASSIGN(size_t a, norm_axis(ax, r));
        if (ins[a]) return Error("Unsqueeze repeats an axis");
        ins[a] = true;
      }
      std::vector<Dim> out;
      size_t k = 0;
      for (size_t i = 0; i < r; ++i) out.push_back(ins[i] ? Dim(1) : shape[k++]);
      shape = out;
    } else {
      std::vector<bool> drop(shape.size(), false);
      if (given) {
        for (int64_t ax : axes) {
          QUENDA_TRY_ASSIGN(size_t a, norm_axis(ax, shape.size()));
          if (!(shape[a] == Dim(1))) return Error("Squeeze of axis " + std::to_string(ax) + " of length " + shape[a].to_string());
          drop[a] = true;
        }
      } else {
        for (size_t a = 0; a < shape.size(); ++a) drop[a] = shape[a] == Dim(1);
      }
      std::vector<Dim> out;
      for (size_t i = 0; i < shape.size(); ++i)
        if (!drop[i]) out.push_back(shape[i]);
      shape = out;
    }
    if (shape.size() > kMaxRank) return Error(t + " above the maximum rank");
    if (in[0]->sym && !in[0]->konst) {
      c.folded.push_back(sym_val(*in[0]->sym, shape));
      return c;
    }
    c.op = make_reshape(shape);
    c.rt.push_back(n.inputs[0]);
    return c;
  }
  if (t == "Flatten") {
    QUENDA_TRY(need(1));
    const auto& shape = in[0]->fact.shape;
    QUENDA_TRY_ASSIGN(size_t ax, norm_axis(attr_i(n, "axis", 1), shape.size() + 1));
    QUENDA_TRY_ASSIGN(Dim a, volume(std::vector<Dim>(shape.begin(), shape.begin() + static_cast<long>(ax))));
    QUENDA_TRY_ASSIGN(Dim b, volume(std::vector<Dim>(shape.begin() + static_cast<long>(ax), shape.end())));
    return simple(make_reshape({a, b}), 1);
  }
  if (t == "Reshape") {
    QUENDA_TRY(need(2));
    if (!in[1]->sym) return Error("Reshape needs a constant shape");
    QUENDA_TRY_ASSIGN(auto target, reshape_target(in[0]->fact.shape, *in[1]->sym, attr_i(n, "allowzero", 0) != 0));
    if (target.size() > kMaxRank) return Error("Reshape above the maximum rank");
    if (in[0]->sym && !in[0]->konst) {
      c.folded.push_back(sym_val(*in[0]->sym, target));
      return c;
    }
    return simple(make_reshape(target), 1);
  }
  if (t == "Transpose") {
    QUENDA_TRY(need(1));
    size_t r = in[0]->fact.shape.size();
    std::vector<size_t> perm;
    if (auto p = attr_ints(n, "perm")) {
      std::vector<bool> seen(r, false);
      if (p->size() != r) return Error("Transpose perm does not match the rank");
      for (int64_t x : *p) {
        QUENDA_TRY_ASSIGN(size_t a, norm_axis(x, r));
        if (seen[a]) return Error("Transpose perm repeats an axis");
        seen[a] = true;
        perm.push_back(a);
      }
    } else {
      for (size_t i = r; i-- > 0;) perm.push_back(i);
    }
    return simple(make_transpose(perm), 1);
  }
  if (t == "Concat") {
    if (in.empty()) return Error("Concat of nothing");
    for (size_t i = 0; i < in.size(); ++i)
      if (!has(i)) return Error("Concat with an absent input");
    int64_t axis = attr_i(n, "axis", std::numeric_limits<int64_t>::min());
    if (axis == std::numeric_limits<int64_t>::min()) return Error("Concat without axis");
    bool all_sym = std::all_of(in.begin(), in.end(), [](const Val* v) { return v->sym && v->fact.shape.size() == 1; });
    bool any_symbolic = std::any_of(in.begin(), in.end(), [](const Val* v) { return v->sym && !v->konst; });
    if (all_sym && any_symbolic) {
      std::vector<Dim> r;
      for (const Val* v : in) r.insert(r.end(), v->sym->begin(), v->sym->end());
      c.folded.push_back(sym_val(r, {Dim(static_cast<int64_t>(r.size()))}));
      return c;
    }
    return simple(make_concat(axis), in.size());
  }
  if (t == "Gather") {
    QUENDA_TRY(need(2));
    int64_t axis = attr_i(n, "axis", 0);
    const Val& d = *in[0];
    if (d.sym && !d.konst && in[1]->konst && d.fact.shape.size() == 1 && (axis == 0 || axis == -1)) {
      QUENDA_TRY_ASSIGN(auto idx, ints_of(*in[1], "Gather indices"));
      std::vector<Dim> r;
      int64_t len = static_cast<int64_t>(d.sym->size());
      for (int64_t i : idx) {
        if (i < -len || i >= len) return Error("Gather index " + std::to_string(i) + " out of range");
        r.push_back((*d.sym)[static_cast<size_t>(i < 0 ? i + len : i)]);
      }
      c.folded.push_back(sym_val(r, in[1]->fact.shape));
      return c;
    }
    if (in[1]->konst) {  // constant indices are checked here, once
      QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axis, d.fact.shape.size()));
      auto len = d.fact.shape[ax].as_const();
      QUENDA_TRY_ASSIGN(auto idx, ints_of(*in[1], "Gather indices"));
      if (len)
        for (int64_t i : idx)
          if (i < -*len || i >= *len) return Error("Gather index " + std::to_string(i) + " out of range");
    }
    return simple(make_gather(axis), 2);
  }
  if (t == "Slice") {
    QUENDA_TRY(need(1));
    std::vector<int64_t> starts, ends, axes, steps;
    if (opset >= 10) {
      QUENDA_TRY(need(3));
      QUENDA_TRY_ASSIGN(starts, ints_of(*in[1], "Slice starts"));
      QUENDA_TRY_ASSIGN(ends, ints_of(*in[2], "Slice ends"));
      if (has(3)) {
        QUENDA_TRY_ASSIGN(axes, ints_of(*in[3], "Slice axes"));
      }
      if (has(4)) {
        QUENDA_TRY_ASSIGN(steps, ints_of(*in[4], "Slice steps"));
      }
    } else {
      starts = attr_ints(n, "starts").value_or(std::vector<int64_t>{});
      ends = attr_ints(n, "ends").value_or(std::vector<int64_t>{});
      axes = attr_ints(n, "axes").value_or(std::vector<int64_t>{});
    }
    if (starts.size() != ends.size()) return Error("Slice starts and ends differ in length");
    if (axes.empty())
      for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (axes.size() != starts.size() || steps.size() != starts.size()) return Error("Slice lists differ in length");
    std::vector<SliceAxis> sl;
    std::set<size_t> seen;
    for (size_t i = 0; i < starts.size(); ++i) {
      QUENDA_TRY_ASSIGN(size_t ax, norm_axis(axes[i], in[0]->fact.shape.size()));
      if (!seen.insert(ax).second) return Error("Slice repeats an axis");
      if (steps[i] == 0) return Error("Slice with a step of 0");
      sl.push_back({ax, starts[i], ends[i], steps[i]});
    }
    auto op = make_slice(sl);
    if (in[0]->sym && !in[0]->konst && in[0]->fact.shape.size() == 1) {
      // Shape values: slice the list itself.
      std::vector<Dim> elems;
      int64_t len = static_cast<int64_t>(in[0]->sym->size());
      auto s = sl.empty() ? SliceAxis{0, 0, len, 1} : sl[0];
      int64_t st = s.start < 0 ? s.start + len : s.start, en = s.end < 0 ? s.end + len : s.end;
      st = std::clamp<int64_t>(st, 0, len);
      en = std::clamp<int64_t>(en, 0, len);
      if (s.step != 1) return Error("Slice of a shape value with a step");
      for (int64_t k = st; k < en; ++k) elems.push_back((*in[0]->sym)[static_cast<size_t>(k)]);
      c.folded.push_back(sym_val(elems, {Dim(static_cast<int64_t>(elems.size()))}));
      return c;
    }
    c.op = op;
    c.rt.push_back(n.inputs[0]);
    return c;
  }
  if (t == "Pad") {
    QUENDA_TRY(need(1));
    std::string mode = attr_s(n, "mode", "constant");
    PadMode m = mode == "constant" ? PadMode::Constant : mode == "reflect" ? PadMode::Reflect
                : mode == "edge" ? PadMode::Edge : PadMode(255);
    if (static_cast<int>(m) == 255) return Error("Pad mode '" + mode + "' is not supported");
    std::vector<int64_t> pads;
    double value = 0;
    if (opset >= 11) {
      QUENDA_TRY(need(2));
      QUENDA_TRY_ASSIGN(pads, ints_of(*in[1], "Pad pads"));
      if (has(2)) {
        QUENDA_TRY_ASSIGN(Tensor v, required_const(*in[2], "Pad constant_value"));
        if (v.len() != 1) return Error("Pad constant_value must be one value");
        TensorView vv(v);
        QUENDA_TRY_ASSIGN(auto outs, eval_op(*make_cast(DType::F64), std::span<const TensorView>(&vv, 1)));
        value = *reinterpret_cast<const double*>(outs[0].data());
      }
    } else {
      pads = attr_ints(n, "pads").value_or(std::vector<int64_t>{});
      value = attr_f(n, "value", 0.0f);
    }
    if (pads.size() != 2 * in[0]->fact.shape.size()) return Error("Pad needs 2 pads per axis");
    return simple(make_pad(pads, m, value), 1);
  }
  if (t == "Conv" || t == "ConvTranspose") {
    QUENDA_TRY(need(2));
    const bool tr = t == "ConvTranspose";
    const auto& xs = in[0]->fact.shape;
    const auto& ws = in[1]->fact.shape;
    if (xs.size() < 3 || ws.size() != xs.size()) return Error(t + " input and weights ranks do not fit");
    size_t sp = xs.size() - 2;
    ConvParams p;
    p.group = attr_i(n, "group", 1);
    if (auto k = attr_ints(n, "kernel_shape")) p.kernel = *k;
    else
      for (size_t i = 0; i < sp; ++i) {
        auto d = ws[2 + i].as_const();
        if (!d) return Error(t + " weights of symbolic shape");
        p.kernel.push_back(*d);
      }
    p.strides = attr_ints(n, "strides").value_or(std::vector<int64_t>(sp, 1));
    p.dilations = attr_ints(n, "dilations").value_or(std::vector<int64_t>(sp, 1));
    p.pads = attr_ints(n, "pads").value_or(std::vector<int64_t>(2 * sp, 0));
    p.output_padding = attr_ints(n, "output_padding").value_or(std::vector<int64_t>(sp, 0));
    if (p.kernel.size() != sp || p.strides.size() != sp || p.dilations.size() != sp || p.pads.size() != 2 * sp ||
        p.output_padding.size() != sp)
      return Error(t + " attribute lengths do not match the spatial rank");
    for (size_t i = 0; i < sp; ++i)
      if (p.kernel[i] < 1 || p.strides[i] < 1 || p.dilations[i] < 1 || p.pads[i] < 0 || p.pads[i + sp] < 0 ||
          p.output_padding[i] < 0)
        return Error(t + " with a bad kernel, stride, dilation or pad");
    std::string ap = attr_s(n, "auto_pad", "NOTSET");
    auto output_shape = attr_ints(n, "output_shape");
    if (ap != "NOTSET" && ap != "VALID" && ap != "SAME_UPPER" && ap != "SAME_LOWER")
      return Error(t + " auto_pad '" + ap + "' is not supported");
    if (ap == "VALID") std::fill(p.pads.begin(), p.pads.end(), 0);
    if (output_shape && output_shape->size() < sp) return Error(t + " output_shape shorter than its spatial axes");
    if (ap.starts_with("SAME") || output_shape) {
      for (size_t i = 0; i < sp; ++i) {
        auto len = xs[2 + i].as_const();
        if (!len) return Error(t + " with automatic padding along a symbolic axis");
        int64_t eff = (p.kernel[i] - 1) * p.dilations[i] + 1;
        int64_t total, out;
        if (!tr) {
          out = (*len + p.strides[i] - 1) / p.strides[i];
          total = std::max<int64_t>(0, (out - 1) * p.strides[i] + eff - *len);
        } else {
          out = output_shape ? (*output_shape)[output_shape->size() - sp + i] : *len * p.strides[i];
          if (out < 0) return Error(t + " output_shape with a negative dimension");
          total = p.strides[i] * (*len - 1) + p.output_padding[i] + eff - out;
          if (total < 0) {
            // A wanted output longer than the input reaches: the extra
            // positions come at the end, where no input contributes.
            p.output_padding[i] -= total;
            total = 0;
          }
        }
        // SAME_UPPER puts the odd unit of padding at the end, SAME_LOWER and
        // an explicit output_shape at the start.
        int64_t small = total / 2;
        p.pads[i] = ap == "SAME_UPPER" ? small : total - small;
        p.pads[i + sp] = total - p.pads[i];
      }
    }
    bool bias = has(2);
    if (in[1]->konst && (!bias || in[2]->konst)) {
      Tensor w = *in[1]->konst;
      if (w.dtype() != DType::F32) return Error(t + " supports F32 only");
      std::optional<Tensor> b;
      if (bias) b = *in[2]->konst;
      c.op = tr ? make_conv_transpose(p, std::move(w), std::move(b)) : make_conv(p, std::move(w), std::move(b));
      c.rt.push_back(n.inputs[0]);
      return c;
    }
    c.op = make_conv_dynamic(p, tr, bias);
    for (size_t i = 0; i < (bias ? 3u : 2u); ++i) c.rt.push_back(n.inputs[i]);
    return c;
  }
  if (t == "MatMul") {
    QUENDA_TRY(need(2));
    return simple(make_matmul(), 2);
  }
  if (t == "Einsum") {
    return simple(make_einsum(attr_s(n, "equation", "")), in.size());
  }
  if (t == "GRU") {
    QUENDA_TRY(need(3));
    GruParams p;
    p.hidden = attr_i(n, "hidden_size", 0);
    p.linear_before_reset = attr_i(n, "linear_before_reset", 0) != 0;
    std::string dir = attr_s(n, "direction", "forward");
    p.direction = dir == "forward" ? 0 : dir == "reverse" ? 1 : dir == "bidirectional" ? 2 : -1;
    if (p.direction < 0) return Error("GRU direction '" + dir + "' is not supported");
    if (n.attr("clip")) return Error("GRU attribute 'clip' is not supported");
    if (attr_i(n, "layout", 0) != 0) return Error("GRU attribute 'layout' = 1 is not supported");
    if (const Attribute* a = n.attr("activations")) {
      std::vector<std::string> want;
      for (int d = 0; d < (p.direction == 2 ? 2 : 1); ++d) {
        want.push_back("Sigmoid");
        want.push_back("Tanh");
      }
      if (a->strings != want) return Error("GRU activations other than Sigmoid and Tanh are not supported");
    }
    if (n.attr("activation_alpha") || n.attr("activation_beta"))
      return Error("GRU activation parameters are not supported");
    if (has(4)) return Error("GRU input 'sequence_lens' is not supported");
    QUENDA_TRY_ASSIGN(Tensor w, required_const(*in[1], "GRU W"));
    QUENDA_TRY_ASSIGN(Tensor r, required_const(*in[2], "GRU R"));
    int64_t nd = p.direction == 2 ? 2 : 1;
    if (w.dtype() != DType::F32 || r.dtype() != DType::F32) return Error("GRU supports F32 only");
    if (p.hidden <= 0 && r.shape().rank() == 3) p.hidden = r.shape()[2];
    if (p.hidden <= 0) return Error("GRU without hidden_size");
    if (w.shape().rank() != 3 || w.shape()[0] != nd || w.shape()[1] != 3 * p.hidden)
      return Error("GRU W has shape [" + w.shape().to_string() + "]");
    if (!(r.shape() == Shape{nd, 3 * p.hidden, p.hidden})) return Error("GRU R has shape [" + r.shape().to_string() + "]");
    std::optional<Tensor> b;
    if (has(3)) {
      QUENDA_TRY_ASSIGN(Tensor bb, required_const(*in[3], "GRU B"));
      if (!(bb.shape() == Shape{nd, 6 * p.hidden}) || bb.dtype() != DType::F32)
        return Error("GRU B has shape [" + bb.shape().to_string() + "]");
      b = std::move(bb);
    }
    bool h0 = has(5);
    c.op = make_gru(p, std::move(w), std::move(r), std::move(b), h0);
    c.rt.push_back(n.inputs[0]);
    if (h0) c.rt.push_back(n.inputs[5]);
    return c;
  }
  return Error("operator '" + t + "' is not supported");
}

}  // namespace

Result<std::unique_ptr<Graph>> analyse(const Graph& src) {
  const OnnxGraph& og = *src.onnx;
  auto g = std::make_unique<Graph>();
  Analysis an{og, *g, {}, {}};

  // Which ONNX nodes the selected outputs need, stopping at selected inputs.
  std::map<std::string, size_t> producer;
  for (size_t i = 0; i < og.nodes.size(); ++i)
    for (const auto& o : og.nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  std::set<std::string> inputs(src.sel_inputs.begin(), src.sel_inputs.end());
  std::vector<bool> live(og.nodes.size(), false);
  std::vector<std::string> stack(src.sel_outputs.begin(), src.sel_outputs.end());
  while (!stack.empty()) {
    std::string v = stack.back();
    stack.pop_back();
    if (inputs.count(v)) continue;
    auto it = producer.find(v);
    if (it == producer.end() || live[it->second]) continue;
    live[it->second] = true;
    for (const auto& i : og.nodes[it->second].inputs)
      if (!i.empty()) stack.push_back(i);
  }

  // Sources.
  for (size_t i = 0; i < src.sel_inputs.size(); ++i) {
    const std::string& name = src.sel_inputs[i];
    if (!src.sel_input_facts[i]) {
      an.errors.push_back("input '" + name + "' has no fact (element type and shape)");
      an.vals[name].failed = true;
      continue;
    }
    const Fact& f = *src.sel_input_facts[i];
    size_t n = g->add_node(name, make_source(f), {}, {f});
    g->nodes[n].labels[0] = name;
    g->inputs.push_back(OutletId{n, 0});
    Val v;
    v.fact = f;
    v.outlet = OutletId{n, 0};
    an.vals[name] = v;
  }
  for (const auto& [name, t] : og.initializers)
    if (!an.vals.count(name)) an.vals[name] = const_val(t);

  // Dependency order (the file should already be in it; do not trust it).
  std::vector<size_t> order;
  {
    std::set<std::string> ready;
    for (const auto& [k, v] : an.vals) ready.insert(k);
    std::vector<bool> done(og.nodes.size(), false);
    bool progress = true;
    while (progress) {
      progress = false;
      for (size_t i = 0; i < og.nodes.size(); ++i) {
        if (done[i] || !live[i]) continue;
        bool ok = true;
        for (const auto& in : og.nodes[i].inputs)
          if (!in.empty() && !ready.count(in)) ok = false;
        if (!ok) continue;
        done[i] = true;
        progress = true;
        order.push_back(i);
        for (const auto& o : og.nodes[i].outputs) ready.insert(o);
      }
    }
    for (size_t i = 0; i < og.nodes.size(); ++i)
      if (live[i] && !done[i])
        an.errors.push_back("node '" + og.nodes[i].name + "' (" + og.nodes[i].op_type +
                            ") is part of a cycle or reads a value nothing produces");
  }

  for (size_t idx : order) {
    const OnnxNode& n = og.nodes[idx];
    std::string label = n.name.empty() ? (n.outputs.empty() ? n.op_type : n.outputs[0]) : n.name;
    std::vector<const Val*> ins;
    bool failed = false;
    for (const auto& i : n.inputs) {
      if (i.empty()) {
        ins.push_back(nullptr);
        continue;
      }
      const Val& v = an.vals.at(i);
      failed |= v.failed;
      ins.push_back(&v);
    }
    auto mark_failed = [&] {
      for (const auto& o : n.outputs)
        if (!o.empty()) an.vals[o].failed = true;
    };
    if (failed) {
      mark_failed();
      continue;
    }
    while (!ins.empty() && ins.back() == nullptr) ins.pop_back();
    auto conv = convert(n, ins, og.opset);
    if (!conv) {
      an.errors.push_back("node '" + label + "' (" + n.op_type + "): " + conv.error().full());
      mark_failed();
      continue;
    }
    if (!conv->folded.empty()) {
      for (size_t k = 0; k < n.outputs.size() && k < conv->folded.size(); ++k)
        if (!n.outputs[k].empty()) an.vals[n.outputs[k]] = conv->folded[k];
      continue;
    }
    // Fold when every runtime input is constant.
    std::vector<Fact> in_facts;
    bool all_const = conv->op->stateless();
    for (const auto& r : conv->rt) {
      const Val& v = an.vals.at(r);
      in_facts.push_back(v.fact);
      if (!v.konst && !(v.sym && std::all_of(v.sym->begin(), v.sym->end(), [](const Dim& d) { return d.is_const(); }))) all_const = false;
    }
    auto facts = conv->op->infer(in_facts);
    if (!facts) {
      an.errors.push_back("node '" + label + "' (" + n.op_type + "): " + facts.error().full());
      mark_failed();
      continue;
    }
    if (facts->size() < n.outputs.size()) {
      // Optional outputs the op does not produce.
      size_t extra = 0;
      for (size_t k = facts->size(); k < n.outputs.size(); ++k)
        if (!n.outputs[k].empty()) ++extra;
      if (extra) {
        an.errors.push_back("node '" + label + "' (" + n.op_type + "): unsupported extra output");
        mark_failed();
        continue;
      }
    }
    if (all_const && facts->size() == n.outputs.size()) {
      std::vector<Tensor> holders;
      std::vector<TensorView> views;
      for (const auto& r : conv->rt) {
        Val& v = an.vals.at(r);
        if (!v.konst) {
          auto o = an.outlet_of(r);  // materialises the constant
          (void)o;
        }
        views.emplace_back(*v.konst);
      }
      auto outs = eval_op(*conv->op, views);
      if (!outs) {
        an.errors.push_back("node '" + label + "' (" + n.op_type + "): " + outs.error().full());
        mark_failed();
        continue;
      }
      for (size_t k = 0; k < n.outputs.size(); ++k)
        if (!n.outputs[k].empty()) an.vals[n.outputs[k]] = const_val(std::move((*outs)[k]));
      continue;
    }
    std::vector<OutletId> rt;
    bool ok = true;
    for (const auto& r : conv->rt) {
      auto o = an.outlet_of(r);
      if (!o) {
        an.errors.push_back("node '" + label + "' (" + n.op_type + "): " + o.error().full());
        ok = false;
        break;
      }
      rt.push_back(*o);
    }
    if (!ok) {
      mark_failed();
      continue;
    }
    size_t node = g->add_node(label, conv->op, rt, *facts);
    for (size_t k = 0; k < n.outputs.size() && k < facts->size(); ++k) {
      if (n.outputs[k].empty()) continue;
      g->nodes[node].labels[k] = n.outputs[k];
      Val v;
      v.fact = (*facts)[k];
      v.outlet = OutletId{node, k};
      an.vals[n.outputs[k]] = v;
    }
  }

  for (const auto& name : src.sel_outputs) {
    auto it = an.vals.find(name);
    if (it == an.vals.end() || it->second.failed) continue;
    auto o = an.outlet_of(name);
    if (!o) {
      an.errors.push_back("output '" + name + "': " + o.error().full());
      continue;
    }
    g->outputs.push_back(*o);
    if (g->nodes[o->node].labels[o->slot].empty()) g->nodes[o->node].labels[o->slot] = name;
  }
  if (!an.errors.empty()) {
    std::string msg = "analysis failed on " + std::to_string(an.errors.size()) + " node(s): ";
    for (size_t i = 0; i < an.errors.size(); ++i) msg += (i ? "; " : "") + an.errors[i];
    return Error(msg);
  }
  g->remove_dead();
  return g;
}

}  // namespace quenda::nn::detail

namespace quenda::nn {

Result<TypedModel> InferenceModel::into_typed() && {
  auto g = detail::analyse(*g_);
  if (!g) return g.error();
  return TypedModel(std::move(*g));
}

}  // namespace quenda::nn

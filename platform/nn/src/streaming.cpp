// Streaming conversion along a symbol, one frame per run.
//
// Every value that depends on an input along the symbol becomes a stream: one
// axis (its time axis) carries one frame per run. A stream also has an
// offset: at run t it holds frame t + offset of the whole-sequence value.
// Paddings at the start raise the offset, convolutions over past frames and
// slices lower it. Nodes that look across time get memory:
//   - a convolution with a kernel longer than 1 frame reads a Window: the
//     last frames of its input, kept between runs, then convolves them
//     without time padding and yields exactly one frame;
//   - a GRU keeps its hidden state;
//   - where two streams with different offsets meet, a Delay holds the one
//     that is ahead back;
//   - a padding at the start becomes ZeroUntil: its frames before the start
//     of the sequence are zeros.
// Memories start as zeros, which is what the whole-sequence model sees in
// its padding; where that would not hold (frames before the start that are
// not zeros) the conversion fails instead of streaming wrong values.
#include <algorithm>
#include <functional>

#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

namespace {

struct FrameGeom {
  int64_t outer = 1, inner = 1;
};
FrameGeom geom(const Shape& s, size_t axis) {
  FrameGeom g;
  for (size_t d = 0; d < axis; ++d) g.outer *= s[d];
  for (size_t d = axis + 1; d < s.rank(); ++d) g.inner *= s[d];
  return g;
}

// Output: the last `past` frames followed by the current one.
struct WindowOp : Op {
  size_t axis;
  int64_t past, zero_runs;
  WindowOp(size_t a, int64_t p, int64_t z) : axis(a), past(p), zero_runs(z) {}
  std::string type() const override { return "Window"; }
  bool stateless() const override { return false; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1 || axis >= in[0].shape.size() || !(in[0].shape[axis] == Dim(1)))
      return Error("Window needs one frame along its axis");
    Fact f = in[0];
    f.shape[axis] = Dim(past + 1);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape s, in[0].concrete_shape());
    FrameGeom g = geom(s, axis);
    const size_t es = dtype_size(in[0].dtype);
    const size_t frame = static_cast<size_t>(g.inner) * es;
    const int64_t p = past, z = zero_runs, outer = g.outer;
    auto k = std::make_unique<FnKernel>();
    k->state = 64 + static_cast<size_t>(outer * p) * frame;
    k->fn = [=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte* st) {
      int64_t* runs = reinterpret_cast<int64_t*>(st);
      std::byte* mem = st + 64;
      const bool zero = *runs < z;
      ++*runs;
      std::byte* y = o[0]->data();
      for (int64_t r = 0; r < outer; ++r) {
        std::byte* yr = y + static_cast<size_t>(r * (p + 1)) * frame;
        std::byte* mr = mem + static_cast<size_t>(r * p) * frame;
        if (p) std::memcpy(yr, mr, static_cast<size_t>(p) * frame);
        if (zero)
          std::memset(yr + static_cast<size_t>(p) * frame, 0, frame);
        else
          std::memcpy(yr + static_cast<size_t>(p) * frame, i[0].data() + static_cast<size_t>(r) * frame, frame);
        if (p) std::memcpy(mr, yr + frame, static_cast<size_t>(p) * frame);
      }
    };
    return std::unique_ptr<Kernel>(std::move(k));
  }
};

// Output: the input of `frames` runs ago (zeros before).
struct DelayOp : Op {
  size_t axis;
  int64_t frames;
  DelayOp(size_t a, int64_t f) : axis(a), frames(f) {}
  std::string type() const override { return "Delay"; }
  bool stateless() const override { return false; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1 || axis >= in[0].shape.size() || !(in[0].shape[axis] == Dim(1)))
      return Error("Delay needs one frame along its axis");
    return std::vector<Fact>{in[0]};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape s, in[0].concrete_shape());
    const size_t bytes = static_cast<size_t>(s.volume()) * dtype_size(in[0].dtype);
    const int64_t d = frames;
    auto k = std::make_unique<FnKernel>();
    k->state = 64 + static_cast<size_t>(d) * bytes;
    k->fn = [=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte* st) {
      int64_t* pos = reinterpret_cast<int64_t*>(st);
      std::byte* slot = st + 64 + static_cast<size_t>(*pos) * bytes;
      std::memcpy(o[0]->data(), slot, bytes);
      std::memcpy(slot, i[0].data(), bytes);
      *pos = (*pos + 1) % d;
    };
    return std::unique_ptr<Kernel>(std::move(k));
  }
};

// Zeros for the first `runs` runs, then the input.
struct ZeroUntilOp : Op {
  int64_t runs;
  explicit ZeroUntilOp(int64_t r) : runs(r) {}
  std::string type() const override { return "ZeroUntil"; }
  bool stateless() const override { return false; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return Error("ZeroUntil takes one input");
    return std::vector<Fact>{in[0]};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact>, std::span<const Fact>) const override {
    const int64_t z = runs;
    auto k = std::make_unique<FnKernel>();
    k->state = 64;
    k->fn = [z](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte*, std::byte* st) {
      int64_t* n = reinterpret_cast<int64_t*>(st);
      if (*n < z) {
        ++*n;
        std::memset(o[0]->data(), 0, o[0]->byte_len());
      } else {
        std::memcpy(o[0]->data(), i[0].data(), o[0]->byte_len());
      }
    };
    return std::unique_ptr<Kernel>(std::move(k));
  }
};

struct SInfo {
  bool stream = false;
  bool poisoned = false;  // depends on the whole sequence (e.g. a GRU's last state)
  size_t axis = 0;
  int64_t off = 0;
  bool lead_zero = false;
};

bool has_symbol(const Fact& f, int32_t sym) {
  for (const Dim& d : f.shape)
    if (d.symbol_id() == sym) return true;
  return false;
}

}  // namespace

OpPtr make_window(size_t axis, int64_t past, int64_t zero_runs) { return std::make_shared<WindowOp>(axis, past, zero_runs); }
OpPtr make_delay(size_t axis, int64_t frames) { return std::make_shared<DelayOp>(axis, frames); }
OpPtr make_zero_until(int64_t runs) { return std::make_shared<ZeroUntilOp>(runs); }

Result<std::unique_ptr<Graph>> to_streaming(const Graph& g, int32_t sym) {
  auto ng = std::make_unique<Graph>();
  std::vector<std::vector<OutletId>> map(g.nodes.size());
  std::vector<std::vector<SInfo>> info(g.nodes.size());

  auto node_err = [&](const Node& n, const std::string& why) {
    return Error("cannot stream node '" + n.name + "' (" + n.op->type() + "): " + why);
  };

  for (size_t ni = 0; ni < g.nodes.size(); ++ni) {
    const Node& n = g.nodes[ni];
    std::vector<OutletId> ins;
    std::vector<SInfo> si;
    std::vector<Fact> old_in;
    for (const auto& i : n.inputs) {
      ins.push_back(map[i.node][i.slot]);
      si.push_back(info[i.node][i.slot]);
      old_in.push_back(g.fact(i));
      if (si.back().poisoned) return node_err(n, "it reads a value that depends on the whole sequence");
    }
    const std::string type = n.op->type();
    auto emit = [&](OpPtr op, std::vector<OutletId> inputs, std::string name = "") -> Result<size_t> {
      auto r = ng->wire(name.empty() ? n.name : name, std::move(op), std::move(inputs));
      if (!r) return r.error().context("cannot stream node '" + n.name + "'");
      return *r;
    };
    auto finish = [&](size_t node, std::vector<SInfo> outs) {
      for (size_t k = 0; k < outs.size(); ++k) {
        map[ni].push_back(OutletId{node, k});
        ng->nodes[node].labels[k] = n.labels[k];
      }
      info[ni] = std::move(outs);
    };

    if (type == "Source") {
      const Fact& f = n.facts[0];
      SInfo s;
      Fact nf = f;
      for (size_t a = 0; a < f.shape.size(); ++a)
        if (f.shape[a].symbol_id() == sym) {
          if (s.stream) return node_err(n, "two axes along the streaming symbol");
          if (f.shape[a].coef() != 1 || f.shape[a].offset() != 0)
            return node_err(n, "its time axis is " + f.shape[a].to_string());
          s.stream = true;
          s.axis = a;
          nf.shape[a] = Dim(1);
        }
      size_t node = ng->add_node(n.name, make_source(nf), {}, {nf});
      finish(node, {s});
      ng->inputs.push_back(OutletId{node, 0});
      continue;
    }

    bool any_stream = std::any_of(si.begin(), si.end(), [](const SInfo& s) { return s.stream; });
    if (!any_stream) {
      for (const auto& f : n.facts)
        if (has_symbol(f, sym)) return node_err(n, "its shape depends on the sequence length");
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, std::vector<SInfo>(n.facts.size()));
      continue;
    }

    // Aligns every stream input to the smallest offset with Delays.
    auto align = [&](std::vector<OutletId>& inputs, const std::vector<SInfo>& s) -> Result<int64_t> {
      int64_t target = INT64_MAX;
      for (const auto& x : s)
        if (x.stream) target = std::min(target, x.off);
      for (size_t k = 0; k < s.size(); ++k) {
        if (!s[k].stream || s[k].off == target) continue;
        // The delay line starts with frames target .. off-1 of this input.
        if (s[k].off > std::max<int64_t>(0, target) && !s[k].lead_zero)
          return node_err(n, "its inputs are out of step and the earlier frames are not zeros");
        QUENDA_TRY_ASSIGN(size_t d, emit(make_delay(s[k].axis, s[k].off - target), {inputs[k]}, n.name + ".delay" + std::to_string(k)));
        inputs[k] = OutletId{d, 0};
      }
      return target;
    };

    const SInfo* first = nullptr;
    for (const auto& x : si)
      if (x.stream) {
        first = &x;
        break;
      }

    if (type == "Relu" || type == "Sigmoid" || type == "Tanh" || type == "Identity" || type == "Neg" ||
        type == "Cast") {
      SInfo o = si[0];
      if (type == "Sigmoid") o.lead_zero = false;
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Add" || type == "Mul" || type == "Sub" || type == "Div") {
      size_t orank = n.facts[0].shape.size();
      std::optional<size_t> axis;
      for (size_t k = 0; k < si.size(); ++k)
        if (si[k].stream) {
          size_t a = si[k].axis + (orank - old_in[k].shape.size());
          if (axis && *axis != a) return node_err(n, "its inputs stream along different axes");
          axis = a;
        }
      QUENDA_TRY_ASSIGN(int64_t off, align(ins, si));
      SInfo o;
      o.stream = true;
      o.axis = *axis;
      o.off = off;
      bool all_stream = si[0].stream && si[1].stream;
      if (type == "Mul") o.lead_zero = (si[0].stream && si[0].lead_zero) || (si[1].stream && si[1].lead_zero);
      else if (type == "Div") o.lead_zero = si[0].stream && si[0].lead_zero;
      else o.lead_zero = all_stream && si[0].lead_zero && si[1].lead_zero;
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Reshape") {
      const auto& target = *reshape_target_of(*n.op);
      const auto& shape = old_in[0].shape;
      size_t a = si[0].axis;
      std::optional<size_t> j;
      for (size_t k = 0; k < target.size(); ++k)
        if (target[k].symbol_id() == sym) {
          if (j) return node_err(n, "two axes along the streaming symbol");
          j = k;
        }
      if (!j || !(target[*j] == shape[a])) return node_err(n, "it merges or splits the time axis");
      int64_t pre_in = 1, pre_out = 1;
      for (size_t k = 0; k < a; ++k) pre_in *= shape[k].as_const().value_or(-1);
      for (size_t k = 0; k < *j; ++k) pre_out *= target[k].as_const().value_or(-1);
      if (pre_in != pre_out || pre_in < 0) return node_err(n, "it moves data across the time axis");
      auto nt = target;
      nt[*j] = Dim(1);
      SInfo o = si[0];
      o.axis = *j;
      QUENDA_TRY_ASSIGN(size_t node, emit(make_reshape(nt), ins));
      finish(node, {o});
      continue;
    }
    if (type == "Transpose") {
      const auto& perm = *transpose_perm_of(*n.op);
      SInfo o = si[0];
      o.axis = static_cast<size_t>(std::find(perm.begin(), perm.end(), si[0].axis) - perm.begin());
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Concat") {
      QUENDA_TRY_ASSIGN(size_t ax, norm_axis(*concat_axis_of(*n.op), n.facts[0].shape.size()));
      for (const auto& x : si) {
        if (!x.stream) return node_err(n, "it joins a stream with a constant");
        if (x.axis != first->axis) return node_err(n, "its inputs stream along different axes");
      }
      if (ax == first->axis) return node_err(n, "it concatenates along the time axis");
      QUENDA_TRY_ASSIGN(int64_t off, align(ins, si));
      SInfo o = *first;
      o.off = off;
      o.lead_zero = std::all_of(si.begin(), si.end(), [](const SInfo& x) { return x.lead_zero; });
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Gather") {
      if (si[1].stream) return node_err(n, "its indices depend on the input");
      QUENDA_TRY_ASSIGN(size_t ax, norm_axis(*gather_axis_of(*n.op), old_in[0].shape.size()));
      if (ax == si[0].axis) return node_err(n, "it gathers along the time axis");
      SInfo o = si[0];
      if (si[0].axis > ax) o.axis = si[0].axis - 1 + old_in[1].shape.size();
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Slice") {
      std::vector<SliceAxis> keep;
      SInfo o = si[0];
      for (const auto& s : *slice_axes_of(*n.op)) {
        if (s.axis != si[0].axis) {
          keep.push_back(s);
          continue;
        }
        if (s.step != 1 || s.start < 0 || n.facts[0].shape[s.axis].symbol_id() != sym ||
            n.facts[0].shape[s.axis].coef() != 1)
          return node_err(n, "it slices the time axis other than by dropping leading or trailing frames");
        o.off -= s.start;
      }
      OpPtr op = keep.empty() ? make_unary("Identity") : make_slice(keep);
      QUENDA_TRY_ASSIGN(size_t node, emit(op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Pad") {
      PadInfo p = *pad_of(*n.op);
      size_t r = old_in[0].shape.size(), a = si[0].axis;
      int64_t pb = p.pads[a], pe = p.pads[a + r];
      if ((pb > 0 || pe > 0) && (p.mode != PadMode::Constant || p.value != 0.0))
        return node_err(n, "it pads the time axis with something other than zeros");
      SInfo o = si[0];
      o.off = si[0].off + pb;
      if (pb > 0) o.lead_zero = si[0].off <= 0 || si[0].lead_zero;
      p.pads[a] = 0;
      p.pads[a + r] = 0;
      OutletId cur = ins[0];
      if (std::any_of(p.pads.begin(), p.pads.end(), [](int64_t x) { return x != 0; })) {
        QUENDA_TRY_ASSIGN(size_t node, emit(make_pad(p.pads, p.mode, p.value), {cur}));
        cur = OutletId{node, 0};
      }
      OpPtr last = pb > 0 && si[0].off < 0 ? make_zero_until(-si[0].off) : make_unary("Identity");
      QUENDA_TRY_ASSIGN(size_t node, emit(last, {cur}));
      finish(node, {o});
      continue;
    }
    if (type == "Conv" || type == "ConvTranspose") {
      if (!si[0].stream || (si.size() > 1 && (si[1].stream || (si.size() > 2 && si[2].stream))))
        return node_err(n, "its weights depend on the input");
      const ConvOp& c = *as_conv(*n.op);
      bool tr = false, has_bias = false;
      ConvParams p = conv_params(c, &tr, &has_bias);
      size_t sp = p.kernel.size();
      if (si[0].axis < 2) return node_err(n, "time runs along its batch or channel axis");
      size_t i = si[0].axis - 2;
      SInfo o = si[0];
      if (tr) {
        if (p.kernel[i] != 1 || p.strides[i] != 1 || p.pads[i] != 0 || p.pads[i + sp] != 0 || p.output_padding[i] != 0)
          return node_err(n, "a transposed convolution over time is not supported");
        QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
        o.lead_zero = false;
        finish(node, {o});
        continue;
      }
      if (p.strides[i] != 1) return node_err(n, "it is strided along time");
      int64_t past = (p.kernel[i] - 1) * p.dilations[i];
      int64_t pb = p.pads[i];
      o.off = si[0].off + pb - past;
      o.lead_zero = !has_bias && si[0].lead_zero;
      p.pads[i] = 0;
      p.pads[i + sp] = 0;
      OutletId x = ins[0];
      if (past > 0) {
        if (si[0].off > 0 && !si[0].lead_zero)
          return node_err(n, "the frames before the start of its input are not zeros");
        QUENDA_TRY_ASSIGN(size_t w, emit(make_window(si[0].axis, past, std::max<int64_t>(0, -si[0].off)), {x}, n.name + ".window"));
        x = OutletId{w, 0};
      }
      auto nins = ins;
      nins[0] = x;
      QUENDA_TRY_ASSIGN(size_t node, emit(conv_with(c, p), nins));
      finish(node, {o});
      continue;
    }
    if (type == "GRU") {
      if (si.size() > 1 && si[1].stream) return node_err(n, "its initial state depends on the input");
      if (si[0].axis != 0) return node_err(n, "time does not run along its sequence axis");
      if (si[0].off > 0) return node_err(n, "its input starts with padding frames the recurrence would have seen");
      GruParams p = gru_params(*as_gru(*n.op));
      if (p.direction != 0) return node_err(n, "a GRU that reads the sequence backwards cannot stream");
      p.carry_state = true;
      p.skip_runs = -si[0].off;
      QUENDA_TRY_ASSIGN(size_t node, emit(gru_with(*as_gru(*n.op), p), ins));
      SInfo y = si[0];
      y.lead_zero = false;
      SInfo yh;
      yh.poisoned = true;
      finish(node, {y, yh});
      continue;
    }
    if (type == "MatMul" || type == "Linear") {
      size_t orank = n.facts[0].shape.size();
      std::optional<size_t> axis;
      for (size_t k = 0; k < si.size(); ++k) {
        if (!si[k].stream) continue;
        size_t r = old_in[k].shape.size();
        bool contracted = k == 0 ? si[k].axis + 1 == r : (r >= 2 && si[k].axis + 2 == r) || r == 1;
        if (r == 1 || contracted) return node_err(n, "it sums over the time axis");
        size_t a = si[k].axis + (orank - r);
        if (k == 0 && r >= 2 && si[k].axis + 2 == r) a = orank - (old_in.size() > 1 && old_in[1].shape.size() == 1 ? 1 : 2);
        if (axis && *axis != a) return node_err(n, "its inputs stream along different axes");
        axis = a;
      }
      QUENDA_TRY_ASSIGN(int64_t off, align(ins, si));
      SInfo o;
      o.stream = true;
      o.axis = *axis;
      o.off = off;
      o.lead_zero = type == "MatMul" && std::any_of(si.begin(), si.end(), [](const SInfo& x) { return x.stream && x.lead_zero; });
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "Einsum") {
      std::vector<size_t> ranks;
      for (const auto& f : old_in) ranks.push_back(f.shape.size());
      QUENDA_TRY_ASSIGN(Equation e, parse_equation(*einsum_equation_of(*n.op), ranks));
      std::optional<char> letter;
      for (size_t k = 0; k < si.size(); ++k) {
        if (!si[k].stream) continue;
        char c = e.inputs[k][si[k].axis];
        if (letter && *letter != c) return node_err(n, "its inputs stream along different letters");
        letter = c;
      }
      auto pos = e.output.find(*letter);
      if (pos == std::string::npos) return node_err(n, "it sums over the time axis");
      for (size_t k = 0; k < si.size(); ++k)
        if (!si[k].stream && e.inputs[k].find(*letter) != std::string::npos)
          return node_err(n, "a constant operand spans the time axis");
      QUENDA_TRY_ASSIGN(int64_t off, align(ins, si));
      SInfo o;
      o.stream = true;
      o.axis = pos;
      o.off = off;
      o.lead_zero = std::any_of(si.begin(), si.end(), [](const SInfo& x) { return x.stream && x.lead_zero; });
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    if (type == "ReduceMax" || type == "ReduceSum") {
      for (int64_t ax : *reduce_axes_of(*n.op)) {
        QUENDA_TRY_ASSIGN(size_t a, norm_axis(ax, old_in[0].shape.size()));
        if (a == si[0].axis) return node_err(n, "it reduces over the time axis");
      }
      SInfo o = si[0];
      o.lead_zero = false;
      QUENDA_TRY_ASSIGN(size_t node, emit(n.op, ins));
      finish(node, {o});
      continue;
    }
    return node_err(n, "this operator cannot stream");
  }

  for (const auto& o : g.outputs) {
    const SInfo& s = info[o.node][o.slot];
    if (s.poisoned)
      return Error("cannot stream output '" + g.nodes[o.node].labels[o.slot] + "': it depends on the whole sequence");
    if (s.stream && s.off > 0)
      return Error("cannot stream output '" + g.nodes[o.node].labels[o.slot] + "': it runs ahead of its input");
    ng->outputs.push_back(map[o.node][o.slot]);
  }
  ng->remove_dead();
  return ng;
}

}  // namespace quenda::nn::detail

namespace quenda::nn {

Result<StreamingModel> TypedModel::into_streaming(Symbol symbol, int64_t pulse) && {
  if (pulse != 1) return Error("only a pulse of one frame is supported, not " + std::to_string(pulse));
  if (!symbol.valid()) return Error("streaming along an undeclared symbol");
  auto g = detail::to_streaming(*g_, symbol.id());
  if (!g) return g.error();
  return StreamingModel(std::move(*g));
}

}  // namespace quenda::nn

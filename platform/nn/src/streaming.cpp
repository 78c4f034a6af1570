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
#include "streaming.hpp"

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
        if (zero) std::memset(yr + static_cast<size_t>(p) * frame, 0, frame);
        else
          std::memcpy(yr + static_cast<size_t>(p) * frame, i[0].data() + static_cast<size_t>(r) * frame,
                      frame);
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

bool has_symbol(const Fact& f, int32_t sym) {
  for (const Dim& d : f.shape)
    if (d.symbol_id() == sym) return true;
  return false;
}

}  // namespace

OpPtr make_window(size_t axis, int64_t past, int64_t zero_runs) {
  return std::make_shared<WindowOp>(axis, past, zero_runs);
}
OpPtr make_delay(size_t axis, int64_t frames) { return std::make_shared<DelayOp>(axis, frames); }
OpPtr make_zero_until(int64_t runs) { return std::make_shared<ZeroUntilOp>(runs); }

Error StreamStep::refuse(const std::string& why) const {
  return Error("cannot stream node '" + node.name + "' (" + node.op->type() + "): " + why);
}

Result<size_t> StreamStep::emit(OpPtr op, std::vector<OutletId> op_inputs, std::string name) {
  auto r = out_.wire(name.empty() ? node.name : name, std::move(op), std::move(op_inputs));
  if (!r) return r.error().context("cannot stream node '" + node.name + "'");
  return *r;
}

Result<int64_t> StreamStep::align() {
  int64_t target = INT64_MAX;
  for (const auto& x : in)
    if (x.stream) target = std::min(target, x.off);
  for (size_t k = 0; k < in.size(); ++k) {
    if (!in[k].stream || in[k].off == target) continue;
    // The delay line starts with frames target .. off-1 of this input.
    if (in[k].off > std::max<int64_t>(0, target) && !in[k].lead_zero)
      return refuse("its inputs are out of step and the earlier frames are not zeros");
    QUENDA_TRY_ASSIGN(size_t d, emit(make_delay(in[k].axis, in[k].off - target), {inputs[k]},
                                     node.name + ".delay" + std::to_string(k)));
    inputs[k] = OutletId{d, 0};
  }
  return target;
}

Result<StreamInfo> StreamStep::aligned_stream(size_t axis) {
  QUENDA_TRY_ASSIGN(int64_t off, align());
  StreamInfo o;
  o.stream = true;
  o.axis = axis;
  o.off = off;
  return o;
}

const StreamInfo& StreamStep::first_stream() const {
  return *std::find_if(in.begin(), in.end(), [](const StreamInfo& s) { return s.stream; });
}

void StreamStep::finish(size_t index, std::vector<StreamInfo> outs) {
  finished_ = true;
  index_ = index;
  outs_ = std::move(outs);
}

Result<void> StreamStep::emit_as(OpPtr op, StreamInfo out) {
  QUENDA_TRY_ASSIGN(size_t index, emit(std::move(op), inputs));
  finish(index, {out});
  return {};
}

Result<void> Op::stream(StreamStep& step) const { return step.refuse("this operator cannot stream"); }

Result<std::unique_ptr<Graph>> to_streaming(const Graph& g, int32_t sym) {
  auto ng = std::make_unique<Graph>();
  std::vector<std::vector<OutletId>> map(g.nodes.size());
  std::vector<std::vector<StreamInfo>> info(g.nodes.size());

  auto node_err = [&](const Node& n, const std::string& why) {
    return Error("cannot stream node '" + n.name + "' (" + n.op->type() + "): " + why);
  };

  for (size_t ni = 0; ni < g.nodes.size(); ++ni) {
    const Node& n = g.nodes[ni];
    std::vector<OutletId> ins;
    std::vector<StreamInfo> si;
    std::vector<Fact> old_in;
    for (const auto& i : n.inputs) {
      ins.push_back(map[i.node][i.slot]);
      si.push_back(info[i.node][i.slot]);
      old_in.push_back(g.fact(i));
      if (si.back().poisoned) return node_err(n, "it reads a value that depends on the whole sequence");
    }
    auto finish = [&](size_t node, std::vector<StreamInfo> outs) {
      for (size_t k = 0; k < outs.size(); ++k) {
        map[ni].push_back(OutletId{node, k});
        ng->nodes[node].labels[k] = n.labels[k];
      }
      info[ni] = std::move(outs);
    };

    if (const Fact* f = source_fact(*n.op)) {
      // A model input: its time axis becomes one frame.
      StreamInfo s;
      Fact nf = *f;
      for (size_t a = 0; a < f->shape.size(); ++a)
        if (f->shape[a].symbol_id() == sym) {
          if (s.stream) return node_err(n, "two axes along the streaming symbol");
          if (f->shape[a].coef() != 1 || f->shape[a].offset() != 0)
            return node_err(n, "its time axis is " + f->shape[a].to_string());
          s.stream = true;
          s.axis = a;
          nf.shape[a] = Dim(1);
        }
      size_t node = ng->add_node(n.name, make_source(nf), {}, {nf});
      finish(node, {s});
      ng->inputs.push_back(OutletId{node, 0});
      continue;
    }

    bool any_stream = std::any_of(si.begin(), si.end(), [](const StreamInfo& s) { return s.stream; });
    if (!any_stream) {
      // Constant along time: the node as it is.
      for (const auto& f : n.facts)
        if (has_symbol(f, sym)) return node_err(n, "its shape depends on the sequence length");
      auto r = ng->wire(n.name, n.op, ins);
      if (!r) return r.error().context("cannot stream node '" + n.name + "'");
      finish(*r, std::vector<StreamInfo>(n.facts.size()));
      continue;
    }

    // The operator writes its own streaming form.
    StreamStep step(n, std::move(old_in), std::move(si), std::move(ins), sym, *ng);
    QUENDA_TRY(n.op->stream(step));
    if (!step.finished()) return node_err(n, "its operator left no streaming form");
    finish(step.index(), step.outs());
  }

  for (const auto& o : g.outputs) {
    const StreamInfo& s = info[o.node][o.slot];
    if (s.poisoned)
      return Error("cannot stream output '" + g.nodes[o.node].labels[o.slot] +
                   "': it depends on the whole sequence");
    if (s.stream && s.off > 0)
      return Error("cannot stream output '" + g.nodes[o.node].labels[o.slot] +
                   "': it runs ahead of its input");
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

// Plans and run states.
//
// A plan compiles every node of a concrete model into a kernel once. A run
// state then allocates, once, one buffer per value, one scratch area shared
// by all nodes (they run one after another) and one memory area per node
// that keeps state across runs. `run` only copies the inputs in, calls the
// kernels in order and copies the outputs out: no allocation, no lock.
//
// Two kinds of node do no work in a run: constants are computed once when a
// state is made, and reshapes (Reshape, Identity) are aliases, whose readers
// are handed the bytes of the value they reshape under the new shape.
#include <algorithm>
#include <chrono>

#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

struct PlanNode {
  std::unique_ptr<Kernel> kernel;
  std::vector<OutletId> inputs;
  size_t outputs = 0;
  size_t state_offset = 0;
  enum class Kind : uint8_t { Compute, Source, Const, Alias } kind = Kind::Compute;
  std::string label;
};

struct PlanImpl {
  std::vector<PlanNode> nodes;
  std::vector<std::vector<Fact>> facts;  // per node, per output
  std::vector<OutletId> inputs, outputs;
  std::vector<Fact> input_facts, output_facts;
  size_t scratch_bytes = 0;
  size_t state_bytes = 0;
};

struct StateImpl {
  std::shared_ptr<const Plan> plan;
  const PlanImpl* p = nullptr;
  std::vector<std::vector<Tensor>> values;  // per node, per output
  std::vector<std::vector<TensorView>> in_views;
  std::vector<std::vector<Tensor*>> out_ptrs;
  std::vector<Tensor> outputs;
  std::vector<const std::byte*> output_data;  // where each output's bytes are (aliases resolved)
  Tensor scratch, state;
};

}  // namespace quenda::nn::detail

namespace quenda::nn {

using detail::PlanImpl;
using detail::PlanNode;
using detail::StateImpl;

Plan::Plan(std::unique_ptr<PlanImpl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;
size_t Plan::input_count() const { return impl_->inputs.size(); }
size_t Plan::output_count() const { return impl_->outputs.size(); }
const Fact& Plan::input_fact(size_t i) const { return impl_->input_facts.at(i); }
const Fact& Plan::output_fact(size_t i) const { return impl_->output_facts.at(i); }
size_t Plan::step_count() const { return impl_->nodes.size(); }
std::string Plan::step_label(size_t i) const { return impl_->nodes.at(i).label; }

static size_t round64(size_t n) { return (n + 63) / 64 * 64; }

Result<std::shared_ptr<const Plan>> Plan::create(TypedModel model) {
  if (!model.g_->optimized) {
    QUENDA_TRY_ASSIGN(model, std::move(model).into_optimized());
  }
  const detail::Graph& g = *model.g_;
  auto p = std::make_unique<PlanImpl>();
  p->inputs = g.inputs;
  p->outputs = g.outputs;
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    const auto& node = g.nodes[n];
    for (const auto& f : node.facts) {
      auto s = f.concrete_shape();
      if (!s) return s.error().context("cannot plan node '" + node.name + "'");
    }
    std::vector<Fact> in_facts;
    for (const auto& i : node.inputs) in_facts.push_back(g.fact(i));
    auto k = node.op->compile(in_facts, node.facts);
    if (!k) return k.error().context("cannot plan node '" + node.name + "' (" + node.op->type() + ")");
    detail::PlanNode pn;
    pn.kernel = std::move(*k);
    pn.inputs = node.inputs;
    pn.outputs = node.facts.size();
    pn.state_offset = p->state_bytes;
    if (source_fact(*node.op)) pn.kind = PlanNode::Kind::Source;
    else if (node.inputs.empty() && node.op->stateless()) pn.kind = PlanNode::Kind::Const;
    else if (node.op->copies_input() && node.inputs.size() == 1 && node.facts.size() == 1 &&
             node.facts[0].dtype == g.fact(node.inputs[0]).dtype)
      pn.kind = PlanNode::Kind::Alias;
    pn.label = node.op->type() + " " + node.name + " ->";
    for (const auto& f : node.facts) pn.label += " [" + f.to_string() + "]";
    p->state_bytes += round64(pn.kernel->state_bytes());
    p->scratch_bytes = std::max(p->scratch_bytes, round64(pn.kernel->scratch_bytes()));
    p->nodes.push_back(std::move(pn));
    p->facts.push_back(node.facts);
  }
  for (const auto& i : g.inputs) p->input_facts.push_back(g.fact(i));
  for (const auto& o : g.outputs) p->output_facts.push_back(g.fact(o));
  return std::shared_ptr<const Plan>(new Plan(std::move(p)));
}

PlanState::PlanState(std::unique_ptr<StateImpl> impl) : impl_(std::move(impl)) {}
PlanState::PlanState(PlanState&&) noexcept = default;
PlanState& PlanState::operator=(PlanState&&) noexcept = default;
PlanState::~PlanState() = default;
const Plan& PlanState::plan() const { return *impl_->plan; }

Result<PlanState> PlanState::create(std::shared_ptr<const Plan> plan) {
  if (!plan) return Error("no plan");
  auto s = std::make_unique<StateImpl>();
  const PlanImpl& p = *plan->impl_;
  s->p = &p;
  s->plan = std::move(plan);
  for (const auto& facts : p.facts) {
    std::vector<Tensor> outs;
    for (const auto& f : facts) outs.push_back(Tensor::zeros(f.dtype, *f.concrete_shape()));
    s->values.push_back(std::move(outs));
  }
  // Where each value's bytes live: its own buffer, or for an alias the
  // bytes of the value it reshapes (inputs come before their readers).
  std::vector<std::vector<const std::byte*>> data(p.nodes.size());
  for (size_t n = 0; n < p.nodes.size(); ++n) {
    const auto& node = p.nodes[n];
    for (const auto& t : s->values[n]) data[n].push_back(t.data());
    if (node.kind == detail::PlanNode::Kind::Alias)
      data[n][0] = data[node.inputs[0].node][node.inputs[0].slot];
  }
  for (size_t n = 0; n < p.nodes.size(); ++n) {
    std::vector<TensorView> views;
    for (const auto& i : p.nodes[n].inputs) {
      const Tensor& t = s->values[i.node][i.slot];
      views.emplace_back(t.dtype(), t.shape(), data[i.node][i.slot]);
    }
    s->in_views.push_back(std::move(views));
    std::vector<Tensor*> ptrs;
    for (auto& t : s->values[n]) ptrs.push_back(&t);
    s->out_ptrs.push_back(std::move(ptrs));
  }
  for (const auto& o : p.outputs) {
    s->outputs.push_back(s->values[o.node][o.slot]);
    s->output_data.push_back(data[o.node][o.slot]);
  }
  s->scratch = Tensor::zeros(DType::U8, Shape{static_cast<int64_t>(p.scratch_bytes + 64)});
  s->state = Tensor::zeros(DType::U8, Shape{static_cast<int64_t>(p.state_bytes + 64)});
  for (const auto& n : p.nodes) n.kernel->init_state(s->state.data() + n.state_offset);
  // Constants once; their buffers are never written again.
  for (size_t n = 0; n < p.nodes.size(); ++n) {
    const auto& node = p.nodes[n];
    if (node.kind == detail::PlanNode::Kind::Const)
      node.kernel->run(s->in_views[n], s->out_ptrs[n], s->scratch.data(),
                       s->state.data() + node.state_offset);
  }
  return PlanState(std::move(s));
}

namespace {

struct NoTiming {
  void begin() {}
  void end(size_t) {}
};

struct StepTiming {
  std::vector<double>& ns;
  std::chrono::steady_clock::time_point t0;
  void begin() { t0 = std::chrono::steady_clock::now(); }
  void end(size_t step) {
    ns[step] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
};

template <class Timing>
Result<std::span<const Tensor>> run_plan(StateImpl& s, std::span<const TensorView> inputs, Timing timing) {
  const PlanImpl& p = *s.p;
  if (inputs.size() != p.inputs.size())
    return Error("the network takes " + std::to_string(p.inputs.size()) + " inputs, got " +
                 std::to_string(inputs.size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor& dst = s.values[p.inputs[i].node][p.inputs[i].slot];
    if (inputs[i].dtype() != dst.dtype() || !(inputs[i].shape() == dst.shape()))
      return Error("input " + std::to_string(i) + " is " + dtype_name(inputs[i].dtype()) + " [" +
                   inputs[i].shape().to_string() + "], the network expects " + dtype_name(dst.dtype()) +
                   " [" + dst.shape().to_string() + "]");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor& dst = s.values[p.inputs[i].node][p.inputs[i].slot];
    if (dst.byte_len()) std::memmove(dst.data(), inputs[i].data(), dst.byte_len());
  }
  for (size_t n = 0; n < p.nodes.size(); ++n) {
    const auto& node = p.nodes[n];
    if (node.kind != PlanNode::Kind::Compute) continue;
    timing.begin();
    node.kernel->run(s.in_views[n], s.out_ptrs[n], s.scratch.data(), s.state.data() + node.state_offset);
    timing.end(n);
  }
  for (size_t o = 0; o < p.outputs.size(); ++o) {
    Tensor& dst = s.outputs[o];
    if (dst.byte_len()) std::memcpy(dst.data(), s.output_data[o], dst.byte_len());
  }
  return std::span<const Tensor>(s.outputs);
}

}  // namespace

Result<std::span<const Tensor>> PlanState::run(std::span<const TensorView> inputs) {
  return run_plan(*impl_, inputs, NoTiming{});
}

Result<std::span<const Tensor>> PlanState::run_timed(std::span<const TensorView> inputs,
                                                     std::vector<double>& step_ns) {
  if (step_ns.size() < impl_->p->nodes.size()) step_ns.resize(impl_->p->nodes.size(), 0.0);
  return run_plan(*impl_, inputs, StepTiming{step_ns, {}});
}

}  // namespace quenda::nn

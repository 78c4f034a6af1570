// Rewrites for execution: constant folding, matrix products against constant
// weights as Linear, bias and activation fusion.
#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

namespace {

std::vector<size_t> use_counts(const Graph& g) {
  std::vector<size_t> uses(g.nodes.size(), 0);
  for (const auto& n : g.nodes)
    for (const auto& i : n.inputs) uses[i.node]++;
  for (const auto& o : g.outputs) uses[o.node] += 2;  // never fuse away an output
  return uses;
}

const Tensor* const_of(const Graph& g, OutletId o) {
  const Tensor* t = nullptr;
  if (const_value(*g.nodes[o.node].op, &t)) return t;
  return nullptr;
}

Result<void> fold(Graph& g) {
  for (auto& n : g.nodes) {
    if (n.inputs.empty() || !n.op->stateless() || n.op->type() == "Source") continue;
    std::vector<TensorView> views;
    bool all = true;
    for (const auto& i : n.inputs) {
      const Tensor* t = const_of(g, i);
      if (!t) {
        all = false;
        break;
      }
      views.emplace_back(*t);
    }
    if (!all || n.facts.size() != 1) continue;
    auto outs = eval_op(*n.op, views);
    if (!outs) return outs.error().context("folding node '" + n.name + "'");
    n.op = make_const(std::move((*outs)[0]));
    n.inputs.clear();
  }
  return {};
}

}  // namespace

Result<void> optimize(Graph& g) {
  QUENDA_TRY(fold(g));
  // Products against constant weights.
  for (auto& n : g.nodes) {
    if ((n.op->type() == "MatMul" || n.op->type() == "Einsum") && n.inputs.size() == 2) {
      const Tensor* w = const_of(g, n.inputs[1]);
      if (!w) continue;
      const Fact& a = g.fact(n.inputs[0]);
      if (a.shape.size() < 1) continue;
      if (n.op->type() == "MatMul" && a.shape.size() < 2) continue;
      if (OpPtr lin = try_linear_from_matmul(*n.op, *w)) {
        auto facts = lin->infer(std::vector<Fact>{a});
        if (!facts || !((*facts)[0] == n.facts[0])) continue;
        n.op = lin;
        n.inputs.resize(1);
      }
    }
  }
  // Bias and activations.
  auto uses = use_counts(g);
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    Node& n = g.nodes[k];
    if (n.inputs.empty()) continue;
    OutletId src = n.inputs[0];
    Node& p = g.nodes[src.node];
    if (uses[src.node] != 1) continue;
    Act act = unary_act(*n.op);
    if (act != Act::None && is_linear(*p.op)) {
      // Only when the linear has no activation yet.
      auto l = linear_with_act(*p.op, act);
      n.op = l;
      n.inputs = p.inputs;
      uses[src.node] = 0;
      continue;
    }
    if (act != Act::None && conv_fusable(*p.op)) {
      bool tr = false, hb = false;
      ConvParams cp = conv_params(*as_conv(*p.op), &tr, &hb);
      cp.act = act;
      n.op = conv_with(*as_conv(*p.op), cp);
      n.inputs = p.inputs;
      uses[src.node] = 0;
      continue;
    }
  }
  g.remove_dead();
  g.optimized = true;
  return {};
}

}  // namespace quenda::nn::detail

namespace quenda::nn {

Result<TypedModel> TypedModel::into_optimized() && {
  auto g = std::move(g_);
  QUENDA_TRY(detail::optimize(*g));
  return TypedModel(std::move(g));
}

}  // namespace quenda::nn

// From the ONNX graph to a typed model.
//
// Nodes are visited in dependency order. Each one goes to the import function
// its operator name finds in the table (op_table.cpp) and becomes a typed
// operator whose shape rule runs on the facts of its inputs; inputs that are constant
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
#include "onnx_import.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

namespace {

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

// Reads one node through the operator table.
Result<Converted> convert(const OnnxNode& n, std::span<const Val* const> in, int64_t opset) {
  if (!n.domain.empty() && n.domain != "ai.onnx")
    return Error("operator domain '" + n.domain + "' is not supported");
  const OpEntry* entry = find_onnx_op(n.op_type);
  if (!entry) return Error("operator '" + n.op_type + "' is not supported");
  return entry->import(OnnxImport{n, in, opset});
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
      if (!v.konst &&
          !(v.sym && std::all_of(v.sym->begin(), v.sym->end(), [](const Dim& d) { return d.is_const(); })))
        all_const = false;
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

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

// Reads one node through the operator table.
Result<Converted> convert(const OnnxNode& n, std::span<const Val* const> in, int64_t opset) {
  if (!n.domain.empty() && n.domain != "ai.onnx")
    return Error("operator domain '" + n.domain + "' is not supported");
  const OpEntry* entry = find_onnx_op(n.op_type);
  if (!entry) return Error("operator '" + n.op_type + "' is not supported");
  return entry->import(OnnxImport{n, in, opset});
}

// The name a node gets in the typed graph and in errors.
std::string label_of(const OnnxNode& n) {
  return n.name.empty() ? (n.outputs.empty() ? n.op_type : n.outputs[0]) : n.name;
}

// A value known while analysing: a constant, or a list of dimensions that are
// all numbers.
bool known_now(const Val& v) {
  return v.konst ||
         (v.sym && std::all_of(v.sym->begin(), v.sym->end(), [](const Dim& d) { return d.is_const(); }));
}

// One analysis, in its phases: the nodes the selected outputs need, the
// sources, the dependency order, each node in that order, the outputs, and
// the failures reported together. The values known so far are kept by their
// ONNX names.
class Analysis {
 public:
  Analysis(const Graph& src, Graph& g) : src_(src), og_(*src.onnx), g_(g) {}

  Result<void> run() {
    const std::vector<bool> live = live_nodes();
    add_sources();
    for (size_t i : dependency_order(live)) import_node(og_.nodes[i]);
    add_outputs();
    return report();
  }

 private:
  // Which ONNX nodes the selected outputs need, stopping at selected inputs.
  std::vector<bool> live_nodes() const {
    std::map<std::string, size_t> producer;
    for (size_t i = 0; i < og_.nodes.size(); ++i)
      for (const auto& o : og_.nodes[i].outputs)
        if (!o.empty()) producer[o] = i;
    std::set<std::string> inputs(src_.sel_inputs.begin(), src_.sel_inputs.end());
    std::vector<bool> live(og_.nodes.size(), false);
    std::vector<std::string> stack(src_.sel_outputs.begin(), src_.sel_outputs.end());
    while (!stack.empty()) {
      std::string v = stack.back();
      stack.pop_back();
      if (inputs.count(v)) continue;
      auto it = producer.find(v);
      if (it == producer.end() || live[it->second]) continue;
      live[it->second] = true;
      for (const auto& i : og_.nodes[it->second].inputs)
        if (!i.empty()) stack.push_back(i);
    }
    return live;
  }

  // The selected inputs as source nodes, and the initializers as constants.
  void add_sources() {
    for (size_t i = 0; i < src_.sel_inputs.size(); ++i) {
      const std::string& name = src_.sel_inputs[i];
      if (!src_.sel_input_facts[i]) {
        errors_.push_back("input '" + name + "' has no fact (element type and shape)");
        vals_[name].failed = true;
        continue;
      }
      const Fact& f = *src_.sel_input_facts[i];
      size_t n = g_.add_node(name, make_source(f), {}, {f});
      g_.nodes[n].labels[0] = name;
      g_.inputs.push_back(OutletId{n, 0});
      Val v;
      v.fact = f;
      v.outlet = OutletId{n, 0};
      vals_[name] = v;
    }
    for (const auto& [name, t] : og_.initializers)
      if (!vals_.count(name)) vals_[name] = const_val(t);
  }

  // The live nodes in dependency order (the file should already be in it; do
  // not trust it). A live node left out is recorded as a failure.
  std::vector<size_t> dependency_order(const std::vector<bool>& live) {
    std::vector<size_t> order;
    std::set<std::string> ready;
    for (const auto& [k, v] : vals_) ready.insert(k);
    std::vector<bool> done(og_.nodes.size(), false);
    bool progress = true;
    while (progress) {
      progress = false;
      for (size_t i = 0; i < og_.nodes.size(); ++i) {
        if (done[i] || !live[i]) continue;
        bool ok = true;
        for (const auto& in : og_.nodes[i].inputs)
          if (!in.empty() && !ready.count(in)) ok = false;
        if (!ok) continue;
        done[i] = true;
        progress = true;
        order.push_back(i);
        for (const auto& o : og_.nodes[i].outputs) ready.insert(o);
      }
    }
    for (size_t i = 0; i < og_.nodes.size(); ++i)
      if (live[i] && !done[i])
        errors_.push_back("node '" + og_.nodes[i].name + "' (" + og_.nodes[i].op_type +
                          ") is part of a cycle or reads a value nothing produces");
    return order;
  }

  // One node: a node that reads a failed value fails silently with it; one
  // that cannot be settled is recorded. Either way its outputs fail, and the
  // nodes that read them.
  void import_node(const OnnxNode& n) {
    std::vector<const Val*> ins;
    bool upstream_failed = false;
    for (const auto& i : n.inputs) {
      if (i.empty()) {
        ins.push_back(nullptr);
        continue;
      }
      const Val& v = vals_.at(i);
      upstream_failed |= v.failed;
      ins.push_back(&v);
    }
    if (!upstream_failed) {
      while (!ins.empty() && ins.back() == nullptr) ins.pop_back();
      auto settled = settle(n, ins);
      if (settled) return;
      errors_.push_back("node '" + label_of(n) + "' (" + n.op_type + "): " + settled.error().full());
    }
    for (const auto& o : n.outputs)
      if (!o.empty()) vals_[o].failed = true;
  }

  // The node through its import function: values settled at once, a
  // stateless op over values known now folded into constants, or a typed op
  // in the graph.
  Result<void> settle(const OnnxNode& n, std::span<const Val* const> ins) {
    QUENDA_TRY_ASSIGN(Converted conv, convert(n, ins, og_.opset));
    if (!conv.folded.empty()) {
      for (size_t k = 0; k < n.outputs.size() && k < conv.folded.size(); ++k)
        if (!n.outputs[k].empty()) vals_[n.outputs[k]] = conv.folded[k];
      return {};
    }
    std::vector<Fact> in_facts;
    for (const auto& r : conv.rt) in_facts.push_back(vals_.at(r).fact);
    QUENDA_TRY_ASSIGN(std::vector<Fact> facts, conv.op->infer(in_facts));
    // Optional outputs the op does not produce must go unused.
    for (size_t k = facts.size(); k < n.outputs.size(); ++k)
      if (!n.outputs[k].empty()) return Error("unsupported extra output");
    const bool inputs_known =
        conv.op->stateless() && std::all_of(conv.rt.begin(), conv.rt.end(),
                                            [&](const std::string& r) { return known_now(vals_.at(r)); });
    if (inputs_known && facts.size() == n.outputs.size()) return fold(n, conv);
    return add_op(n, conv, std::move(facts));
  }

  // Runs the op now; its outputs become constants.
  Result<void> fold(const OnnxNode& n, const Converted& conv) {
    std::vector<TensorView> views;
    for (const auto& r : conv.rt) {
      const Val& v = vals_.at(r);
      if (!v.konst) QUENDA_TRY(outlet_of(r));  // a list of dimensions becomes its constant
      views.emplace_back(*v.konst);
    }
    QUENDA_TRY_ASSIGN(auto outs, eval_op(*conv.op, views));
    for (size_t k = 0; k < n.outputs.size(); ++k)
      if (!n.outputs[k].empty()) vals_[n.outputs[k]] = const_val(std::move(outs[k]));
    return {};
  }

  // The op as a node of the typed graph, reading the outlets of its run-time
  // inputs.
  Result<void> add_op(const OnnxNode& n, const Converted& conv, std::vector<Fact> facts) {
    std::vector<OutletId> rt;
    for (const auto& r : conv.rt) {
      QUENDA_TRY_ASSIGN(OutletId o, outlet_of(r));
      rt.push_back(o);
    }
    size_t node = g_.add_node(label_of(n), conv.op, rt, facts);
    for (size_t k = 0; k < n.outputs.size() && k < facts.size(); ++k) {
      if (n.outputs[k].empty()) continue;
      g_.nodes[node].labels[k] = n.outputs[k];
      Val v;
      v.fact = facts[k];
      v.outlet = OutletId{node, k};
      vals_[n.outputs[k]] = v;
    }
    return {};
  }

  // The selected outputs that did not fail, labelled with their names.
  void add_outputs() {
    for (const auto& name : src_.sel_outputs) {
      auto it = vals_.find(name);
      if (it == vals_.end() || it->second.failed) continue;
      auto o = outlet_of(name);
      if (!o) {
        errors_.push_back("output '" + name + "': " + o.error().full());
        continue;
      }
      g_.outputs.push_back(*o);
      if (g_.nodes[o->node].labels[o->slot].empty()) g_.nodes[o->node].labels[o->slot] = name;
    }
  }

  // Every failure recorded, in one error.
  Result<void> report() const {
    if (errors_.empty()) return {};
    std::string msg = "analysis failed on " + std::to_string(errors_.size()) + " node(s): ";
    for (size_t i = 0; i < errors_.size(); ++i) msg += (i ? "; " : "") + errors_[i];
    return Error(msg);
  }

  // The outlet carrying a value, materialising constants on demand.
  Result<OutletId> outlet_of(const std::string& name) {
    Val& v = vals_.at(name);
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
    size_t n = g_.add_node(name, make_const(*v.konst), {}, {v.fact});
    g_.nodes[n].labels[0] = name;
    v.outlet = OutletId{n, 0};
    return *v.outlet;
  }

  const Graph& src_;
  const OnnxGraph& og_;
  Graph& g_;
  std::map<std::string, Val> vals_;
  std::vector<std::string> errors_;
};

}  // namespace

Result<std::unique_ptr<Graph>> analyse(const Graph& src) {
  auto g = std::make_unique<Graph>();
  QUENDA_TRY(Analysis(src, *g).run());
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

// Graph bookkeeping and the public model classes that wrap it.
#include <algorithm>
#include <set>

#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

// Keeps the typed graph's node list consistent while it is built, and wraps a Graph in the model
// classes that callers use. Loading parses ONNX bytes into an InferenceModel, whose methods edit
// the sel_ lists and the initializers, while TypedModel works on nodes addressed by OutletId, a
// node index and an output slot. Nodes are appended at the end, so inputs come before their users,
// and remove_dead depends on that order. Since an OutletId is a plain index, whatever drops nodes
// must also rewrite the stored outlets.
std::unique_ptr<Graph> Graph::clone() const {
  auto g = std::make_unique<Graph>();
  // Copies the node records, but each op is a shared pointer to a const Op, so both graphs share
  // the operators. Changing one means putting a new pointer in the node, as concretize does.
  g->nodes = nodes;
  g->inputs = inputs;
  g->outputs = outputs;
  g->optimized = optimized;
  if (onnx) g->onnx = std::make_unique<OnnxGraph>(*onnx);
  g->sel_inputs = sel_inputs;
  g->sel_input_facts = sel_input_facts;
  g->sel_outputs = sel_outputs;
  return g;
}

// Takes the inputs and facts as given, without checks; wire is the checked way in. The returned
// index holds until remove_dead renumbers the nodes.
size_t Graph::add_node(std::string name, OpPtr op, std::vector<OutletId> ins, std::vector<Fact> facts) {
  Node n;
  n.name = std::move(name);
  n.op = std::move(op);
  n.inputs = std::move(ins);
  // Sized before facts is moved from on the next line. Labels and facts must stay the same length,
  // as both are indexed by output slot.
  n.labels.assign(facts.size(), "");
  n.facts = std::move(facts);
  nodes.push_back(std::move(n));
  return nodes.size() - 1;
}

// Every input outlet must already exist, which is what keeps the nodes in topological order. A bad
// outlet or a failed infer returns before anything is appended, so the graph is left as it was.
Result<size_t> Graph::wire(std::string name, OpPtr op, std::vector<OutletId> ins) {
  std::vector<Fact> in_facts;
  for (const OutletId& o : ins) {
    if (o.node >= nodes.size() || o.slot >= nodes[o.node].facts.size())
      return Error("node '" + name + "' is wired to an outlet that does not exist");
    in_facts.push_back(fact(o));
  }
  auto facts = op->infer(in_facts);
  if (!facts) return facts.error().context("node '" + name + "' (" + op->type() + ")");
  return add_node(std::move(name), std::move(op), std::move(ins), std::move(*facts));
}

// Labels of the whole graph are tried before node names, so a label on a late node wins over an
// earlier node of that name. A node name stands for its slot 0, and the first match in node order
// is returned.
Result<OutletId> Graph::find_outlet(std::string_view name) const {
  for (size_t n = 0; n < nodes.size(); ++n)
    for (size_t s = 0; s < nodes[n].labels.size(); ++s)
      if (nodes[n].labels[s] == name) return OutletId{n, s};
  for (size_t n = 0; n < nodes.size(); ++n)
    if (nodes[n].name == name && !nodes[n].facts.empty()) return OutletId{n, 0};
  return Error("no output label or node named '" + std::string(name) + "'");
}

// Marks what the outputs need, then compacts. If node 3 is the output and reads 1, which reads 0,
// node 2 goes: remap is 0, 1, SIZE_MAX, 2 and the output now points at node 2. OutletIds held
// outside the graph are not updated.
void Graph::remove_dead() {
  std::vector<bool> live(nodes.size(), false);
  for (const auto& o : outputs) live[o.node] = true;
  for (const auto& o : inputs) live[o.node] = true;
  // One backward pass is enough, because all users of a node have higher indices and were visited
  // before it. The decrement inside the condition lets the unsigned index reach 0 without
  // wrapping.
  for (size_t n = nodes.size(); n-- > 0;)
    if (live[n])
      for (const auto& i : nodes[n].inputs) live[i.node] = true;
  // SIZE_MAX stands for a dropped node. The lookups below do not meet it, since the inputs of a
  // live node were marked live too.
  std::vector<size_t> remap(nodes.size(), SIZE_MAX);
  std::vector<Node> kept;
  for (size_t n = 0; n < nodes.size(); ++n)
    if (live[n]) {
      remap[n] = kept.size();
      kept.push_back(std::move(nodes[n]));
    }
  for (auto& n : kept)
    for (auto& i : n.inputs) i.node = remap[i.node];
  for (auto& o : outputs) o.node = remap[o.node];
  for (auto& o : inputs) o.node = remap[o.node];
  nodes = std::move(kept);
}

// Goes through infer and compile like any concrete run, with facts built from the tensors' own
// shapes. An op that cannot infer or compile for them gives its error before any output is
// allocated.
Result<std::vector<Tensor>> eval_op(const Op& op, std::span<const TensorView> in) {
  std::vector<Fact> facts;
  for (const auto& t : in) {
    Fact f{t.dtype(), {}};
    for (int64_t d : t.shape()) f.shape.push_back(Dim(d));
    facts.push_back(f);
  }
  QUENDA_TRY_ASSIGN(auto out_facts, op.infer(facts));
  QUENDA_TRY_ASSIGN(auto kernel, op.compile(facts, out_facts));
  std::vector<Tensor> outs;
  for (const auto& f : out_facts) {
    QUENDA_TRY_ASSIGN(Shape s, f.concrete_shape());
    for (int64_t d : s)
      if (d < 0) return Error(op.type() + " gives a negative dimension");
    outs.push_back(Tensor::zeros(f.dtype, s));
  }
  // Addresses are taken only once outs is complete; growing the vector could move the tensors and
  // leave earlier pointers dangling.
  std::vector<Tensor*> ptrs;
  for (auto& t : outs) ptrs.push_back(&t);
  auto scratch = Tensor::zeros(DType::U8, Shape{static_cast<int64_t>(kernel->scratch_bytes())});
  // State is made afresh and zeroed, as init_state expects, for this one call. An op that keeps
  // state therefore behaves as on its first run.
  auto state = Tensor::zeros(DType::U8, Shape{static_cast<int64_t>(kernel->state_bytes())});
  kernel->init_state(state.data());
  kernel->run(in, ptrs, scratch.data(), state.data());
  return outs;
}

}  // namespace quenda::nn::detail

namespace quenda::nn {

using detail::Graph;

// ---- InferenceModel ----

InferenceModel::InferenceModel(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
// The special members are defaulted here because destroying the unique_ptr needs the complete
// Graph, which the internal header defines. A moved-from model holds a null graph and can only be
// destroyed or assigned to.
InferenceModel::InferenceModel(InferenceModel&&) noexcept = default;
InferenceModel& InferenceModel::operator=(InferenceModel&&) noexcept = default;
InferenceModel::~InferenceModel() = default;

Result<InferenceModel> InferenceModel::load_onnx(std::span<const uint8_t> bytes) {
  QUENDA_TRY_ASSIGN(detail::OnnxGraph og, detail::parse_onnx(bytes));
  auto g = std::make_unique<Graph>();
  // The selections are copied out before og is moved into the graph below. They start as the
  // declared lists and then change on their own, while the ONNX graph keeps its declared inputs.
  g->sel_inputs = og.inputs;
  g->sel_input_facts = og.input_decls;
  g->sel_outputs = og.outputs;
  g->onnx = std::make_unique<detail::OnnxGraph>(std::move(og));
  return InferenceModel(std::move(g));
}

std::vector<std::string> InferenceModel::input_names() const { return g_->sel_inputs; }

Symbol InferenceModel::declare_symbol(std::string_view name) { return Symbol::declare(name); }

// The position counts within the current selection, not the declared inputs. Symbolic dimensions
// are accepted; only a constant one can be refused as negative.
Result<void> InferenceModel::set_input_fact(size_t position, Fact fact) {
  if (position >= g_->sel_inputs.size())
    return Error("the model has no input at position " + std::to_string(position) + " (it has " +
                 std::to_string(g_->sel_inputs.size()) + ")");
  if (fact.shape.size() > kMaxRank) return Error("input fact of rank above the maximum");
  for (const Dim& d : fact.shape)
    if (d.is_const() && d.offset() < 0) return Error("input fact with a negative dimension");
  g_->sel_input_facts[position] = std::move(fact);
  return {};
}

// Turns an input into a constant: the value is stored as an initializer under the input's name and
// the input leaves the selection. Later inputs move down, so after fixing position 0 of a, b, c,
// position 0 means b.
Result<void> InferenceModel::set_input_value(size_t position, Tensor value) {
  if (position >= g_->sel_inputs.size())
    return Error("the model has no input at position " + std::to_string(position) + " (it has " +
                 std::to_string(g_->sel_inputs.size()) + ")");
  const std::string name = g_->sel_inputs[position];
  auto& inits = g_->onnx->initializers;
  bool replaced = false;
  for (auto& [n, t] : inits)
    if (n == name) {
      // Copied rather than moved, because the loop goes on and replaces every initializer of that
      // name.
      t = value;
      replaced = true;
    }
  if (!replaced) inits.emplace_back(name, std::move(value));
  g_->sel_inputs.erase(g_->sel_inputs.begin() + static_cast<std::ptrdiff_t>(position));
  // The names and their facts are parallel lists, so both lose the same position.
  g_->sel_input_facts.erase(g_->sel_input_facts.begin() + static_cast<std::ptrdiff_t>(position));
  return {};
}

// Looks at the declared inputs rather than the selected ones, so an input that was deselected can
// be chosen again.
static bool value_exists(const detail::OnnxGraph& og, const std::string& name) {
  for (const auto& i : og.inputs)
    if (i == name) return true;
  for (const auto& [n, t] : og.initializers)
    if (n == name) return true;
  for (const auto& n : og.nodes)
    for (const auto& o : n.outputs)
      if (o == name) return true;
  return false;
}

// Any value of the ONNX graph may become an input, a node's output included, and the order of
// names sets the positions. The selection is replaced only after every name was found, so an error
// leaves the old one in place.
Result<void> InferenceModel::select_inputs(const std::vector<std::string>& names) {
  std::vector<std::optional<Fact>> facts;
  for (const auto& n : names) {
    if (!value_exists(*g_->onnx, n)) return Error("no value named '" + n + "' to use as an input");
    // A fact already set for this name carries over.
    std::optional<Fact> f;
    for (size_t k = 0; k < g_->sel_inputs.size(); ++k)
      if (g_->sel_inputs[k] == n) f = g_->sel_input_facts[k];
    facts.push_back(f);
  }
  g_->sel_inputs = names;
  g_->sel_input_facts = std::move(facts);
  return {};
}

// A value name takes precedence; otherwise a node name stands for that node's first output, the
// same preference find_outlet has in the typed graph. The list is stored only when all names
// resolve.
Result<void> InferenceModel::select_outputs(const std::vector<std::string>& names) {
  std::vector<std::string> values;
  for (const auto& n : names) {
    if (value_exists(*g_->onnx, n)) {
      values.push_back(n);
      continue;
    }
    bool found = false;
    for (const auto& node : g_->onnx->nodes)
      if (node.name == n && !node.outputs.empty() && !node.outputs[0].empty()) {
        values.push_back(node.outputs[0]);
        found = true;
        break;
      }
    if (!found) return Error("no output label or node named '" + n + "'");
  }
  g_->sel_outputs = std::move(values);
  return {};
}

// ---- TypedModel ----

TypedModel::TypedModel(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
TypedModel::TypedModel(TypedModel&&) noexcept = default;
TypedModel& TypedModel::operator=(TypedModel&&) noexcept = default;
TypedModel::~TypedModel() = default;
TypedModel TypedModel::clone() const { return TypedModel(g_->clone()); }

std::vector<OutletId> TypedModel::inputs() const { return g_->inputs; }
std::vector<OutletId> TypedModel::outputs() const { return g_->outputs; }
Result<OutletId> TypedModel::find_outlet(std::string_view name) const { return g_->find_outlet(name); }

// Checks every outlet before replacing the list. Nodes that no output needs any more stay in the
// graph until remove_dead runs.
Result<void> TypedModel::set_outputs(std::vector<OutletId> outputs) {
  for (const auto& o : outputs)
    if (o.node >= g_->nodes.size() || o.slot >= g_->nodes[o.node].facts.size())
      return Error("no such outlet");
  g_->outputs = std::move(outputs);
  return {};
}

Result<void> TypedModel::select_outputs(const std::vector<std::string>& names) {
  std::vector<OutletId> outs;
  for (const auto& n : names) {
    QUENDA_TRY_ASSIGN(OutletId o, g_->find_outlet(n));
    outs.push_back(o);
  }
  g_->outputs = std::move(outs);
  return {};
}

// Refuses a name already taken by a node, as a lookup by name returns just the first match. The
// name is passed to wire by copy because it is needed again for the label.
static Result<OutletId> wire_named(Graph& g, std::string name, detail::OpPtr op, std::vector<OutletId> ins) {
  for (const auto& n : g.nodes)
    if (n.name == name) return Error("a node named '" + name + "' already exists");
  QUENDA_TRY_ASSIGN(size_t node, g.wire(name, std::move(op), std::move(ins)));
  g.nodes[node].labels[0] = name;
  // The appended node has not been through optimisation, so the graph no longer counts as
  // optimized.
  g.optimized = false;
  return OutletId{node, 0};
}

Result<OutletId> TypedModel::wire_reduce(std::string name, Reducer reducer, std::vector<int64_t> axes,
                                         OutletId input) {
  return wire_named(*g_, std::move(name), detail::make_reduce(reducer, std::move(axes)), {input});
}
Result<OutletId> TypedModel::add_const(std::string name, Tensor value) {
  return wire_named(*g_, std::move(name), detail::make_const(std::move(value)), {});
}
Result<OutletId> TypedModel::wire_mul(std::string name, OutletId a, OutletId b) {
  return wire_named(*g_, std::move(name), detail::make_binary(detail::BinaryKind::Mul), {a, b});
}

// Consumes the model and rewrites the facts in place without inferring again: with S = 5, a
// dimension 2*S+1 becomes 11. Ops can hold dimensions too, so they are substituted along with the
// facts to stay in step; a null result means the op has none and is kept. Other symbols are
// untouched.
Result<TypedModel> TypedModel::concretize(Symbol symbol, int64_t value) && {
  auto g = std::move(g_);
  for (auto& n : g->nodes) {
    if (auto op = n.op->substitute(symbol.id(), value)) n.op = op;
    for (auto& f : n.facts)
      for (Dim& d : f.shape) d = d.substitute(symbol.id(), value);
  }
  return TypedModel(std::move(g));
}

// One line per node, with inputs written as node.slot: a node 2 reading the first output of node 1
// shows "#2 name type ( #1.0 ) ->" and then its facts in brackets.
std::string TypedModel::to_string() const {
  std::string s;
  for (size_t n = 0; n < g_->nodes.size(); ++n) {
    const auto& node = g_->nodes[n];
    // Appended piece by piece: GCC 12's -Wrestrict misfires at -O3 on
    // `"#" + temporary`.
    s += '#';
    s += std::to_string(n);
    s += " " + node.name + " " + node.op->type() + " (";
    for (const auto& i : node.inputs) {
      s += " #";
      s += std::to_string(i.node);
      s += '.';
      s += std::to_string(i.slot);
    }
    s += " ) ->";
    for (const auto& f : node.facts) {
      s += " [";
      s += f.to_string();
      s += ']';
    }
    s += "\n";
  }
  return s;
}

// ---- StreamingModel ----

StreamingModel::StreamingModel(std::unique_ptr<Graph> g) : g_(std::move(g)) {}
StreamingModel::StreamingModel(StreamingModel&&) noexcept = default;
StreamingModel& StreamingModel::operator=(StreamingModel&&) noexcept = default;
StreamingModel::~StreamingModel() = default;
// Hands the same graph over without a copy, so the streaming model is empty afterwards.
Result<TypedModel> StreamingModel::into_typed() && { return TypedModel(std::move(g_)); }

}  // namespace quenda::nn

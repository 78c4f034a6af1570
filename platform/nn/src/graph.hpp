// Internal forms of a model: the ONNX graph as loaded, and the typed graph of
// operators that every later stage (streaming, optimisation, plans) rewrites.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "quenda/common/error.hpp"
#include "quenda/nn/model.hpp"
#include "quenda/nn/tensor.hpp"

namespace quenda::nn::detail {

// ---- ONNX form ----

struct Attribute {
  enum class Kind { Float, Int, String, Tensor, Floats, Ints, Strings, Other } kind = Kind::Other;
  float f = 0;
  int64_t i = 0;
  std::string s;
  std::optional<nn::Tensor> t;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
};

struct OnnxNode {
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<std::string> inputs;  // "" marks an absent optional input
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, Attribute>> attrs;

  const Attribute* attr(std::string_view key) const {
    for (const auto& [k, a] : attrs)
      if (k == key) return &a;
    return nullptr;
  }
};

struct OnnxGraph {
  std::vector<OnnxNode> nodes;
  std::vector<std::pair<std::string, nn::Tensor>> initializers;
  std::vector<std::string> inputs;               // declared, initializers excluded
  std::vector<std::optional<Fact>> input_decls;  // declared facts, symbols dropped
  std::vector<std::string> outputs;
  int64_t opset = 12;
};

// Parses ONNX bytes (see InferenceModel::load_onnx).
Result<OnnxGraph> parse_onnx(std::span<const uint8_t> bytes);
// Reads a serialised TensorProto (test data files).
Result<nn::Tensor> parse_tensor_proto(std::span<const uint8_t> bytes);

// ---- Typed form ----

// A kernel is an operator compiled for concrete shapes. It never fails and
// never allocates: every buffer it needs (scratch for one run, state kept
// across runs) is sized at compile time and handed in by the plan.
struct Kernel {
  virtual ~Kernel() = default;
  virtual size_t scratch_bytes() const { return 0; }
  virtual size_t state_bytes() const { return 0; }
  // Puts fresh state in place (called once per run state; the memory is
  // zeroed before).
  virtual void init_state(std::byte* /*state*/) const {}
  virtual void run(std::span<const TensorView> in, std::span<Tensor* const> out, std::byte* scratch,
                   std::byte* state) const = 0;
};

class StreamStep;

// An operator of the typed graph. Each one is a class that owns its shape
// rule (infer), its kernels (compile) and its streaming form (stream); the
// ONNX operators reach theirs through the table in op_table.cpp.
struct Op {
  virtual ~Op() = default;
  virtual std::string type() const = 0;
  // Output facts from input facts; errors name what does not fit.
  virtual Result<std::vector<Fact>> infer(std::span<const Fact> in) const = 0;
  // A kernel for concrete shapes.
  virtual Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                                  std::span<const Fact> out) const = 0;
  // The op with `symbol` replaced by `value` in its own parameters, or null
  // when it holds no dimensions.
  virtual std::shared_ptr<const Op> substitute(int32_t /*symbol*/, int64_t /*value*/) const {
    return nullptr;
  }
  // True for ops whose output does not depend on the run (no state): only
  // those are folded when their inputs are constant.
  virtual bool stateless() const { return true; }
  // Writes the op's form for one frame per run into the streaming graph
  // (streaming.hpp); called when at least one input is a stream. The default
  // refuses: an op that does not say how it streams cannot.
  virtual Result<void> stream(StreamStep& step) const;
  // True when the output is the input's bytes unchanged (Reshape, Identity):
  // plans run such a node as an alias of its input.
  virtual bool copies_input() const { return false; }
  // The op with a constant last operand `w` built in (a product against
  // constant weights as a layer that packs them), for first input `x`; null
  // when that does not apply.
  virtual std::shared_ptr<const Op> with_constant_weights(const Fact& /*x*/, const Tensor& /*w*/) const {
    return nullptr;
  }
};

using OpPtr = std::shared_ptr<const Op>;

struct Node {
  std::string name;
  OpPtr op;
  std::vector<OutletId> inputs;
  std::vector<Fact> facts;          // one per output
  std::vector<std::string> labels;  // one per output ("" for none)
};

struct Graph {
  // Typed form.
  std::vector<Node> nodes;  // topological order: inputs before users
  std::vector<OutletId> inputs;
  std::vector<OutletId> outputs;
  bool optimized = false;

  // ONNX form, before analysis.
  std::unique_ptr<OnnxGraph> onnx;
  std::vector<std::string> sel_inputs;
  std::vector<std::optional<Fact>> sel_input_facts;
  std::vector<std::string> sel_outputs;

  std::unique_ptr<Graph> clone() const;
  const Fact& fact(OutletId o) const { return nodes[o.node].facts[o.slot]; }
  // Appends a node; returns its index.
  size_t add_node(std::string name, OpPtr op, std::vector<OutletId> inputs, std::vector<Fact> facts);
  // Appends a node after inferring its facts.
  Result<size_t> wire(std::string name, OpPtr op, std::vector<OutletId> inputs);
  Result<OutletId> find_outlet(std::string_view name) const;
  // Keeps only the nodes the outputs need (inputs always stay), in order.
  void remove_dead();
};

// Runs an op on concrete tensors, allocating outputs and buffers (constant
// folding and reference runs).
Result<std::vector<Tensor>> eval_op(const Op& op, std::span<const TensorView> in);

// ---- Operator constructors used across stages ----
OpPtr make_const(Tensor value);
bool const_value(const Op& op, const Tensor** value);  // true for a Const op
OpPtr make_reduce(Reducer r, std::vector<int64_t> axes);
OpPtr make_binary(BinaryKind kind);

}  // namespace quenda::nn::detail

// Models, their analysis, streaming conversion and runnable plans.
//
// The life of a network:
//
//   InferenceModel::load_onnx(bytes)          the graph as the file gives it
//     .declare_symbol("S")                    a symbolic dimension (frames)
//     .set_input_fact(i, fact)                element type and shape, by position
//     .select_inputs / .select_outputs        by name
//   .into_typed()                             types and shapes of every value,
//                                             constants folded, dead nodes gone
//   TypedModel::into_streaming(S, 1)          every node that looks across S
//                                             gets its own memory; one run
//                                             computes one frame
//   StreamingModel::into_typed()              back to a typed model (S is 1)
//   TypedModel::wire_* / add_const            extra nodes (mask reductions)
//   TypedModel::into_optimized()              weights packed, ops fused
//   Plan::create(model)                       executable steps, buffer sizes
//   PlanState::create(plan) ... .run(inputs)  the run state with per-node
//                                             memory; `run` allocates nothing
//
// Every step reports problems as error values naming the node and operator
// concerned; nothing here panics on bad input bytes or contradicting facts.
//
// Threading: models and plans are plain values used by one thread at a time;
// a `Plan` is immutable once made and may be shared by several states. A
// `PlanState` must not be run from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenda/common/error.hpp"
#include "quenda/nn/tensor.hpp"

namespace quenda::nn {

// A symbolic dimension. Each `declare` makes a new symbol, distinct from every
// other even under the same name.
class Symbol {
 public:
  Symbol() = default;
  static Symbol declare(std::string_view name);

  int32_t id() const { return id_; }
  std::string name() const;
  bool valid() const { return id_ >= 0; }
  friend bool operator==(Symbol a, Symbol b) { return a.id_ == b.id_; }

 private:
  explicit Symbol(int32_t id) : id_(id) {}
  int32_t id_ = -1;
};

// A dimension: an integer, or an affine expression `coef * symbol + offset`
// of one symbol. Affine forms are what convolutions, paddings and slices make
// of a symbolic length.
class Dim {
 public:
  Dim(int64_t value = 0) : offset_(value) {}  // NOLINT(implicit)
  explicit Dim(Symbol s) : coef_(1), symbol_(s.id()) {}
  static Dim affine(Symbol s, int64_t coef, int64_t offset);

  bool is_const() const { return coef_ == 0; }
  std::optional<int64_t> as_const() const {
    if (coef_ == 0) return offset_;
    return std::nullopt;
  }
  int64_t coef() const { return coef_; }
  int64_t offset() const { return offset_; }
  // The symbol, or an invalid Symbol for a constant.
  int32_t symbol_id() const { return coef_ == 0 ? -1 : symbol_; }

  // Arithmetic is exact or an error (two different symbols, a product of two
  // symbolic dims, a division that does not come out even).
  Result<Dim> plus(const Dim& other) const;
  Result<Dim> minus(const Dim& other) const;
  Result<Dim> times(const Dim& other) const;
  Result<Dim> div_floor(int64_t divisor) const;  // exact for symbolic dims
  // Value with `symbol` = value; other symbols are left alone.
  Dim substitute(int32_t symbol, int64_t value) const;

  std::string to_string() const;  // "32", "S", "S+2", "2*S-1"
  friend bool operator==(const Dim& a, const Dim& b) {
    return a.coef_ == b.coef_ && a.offset_ == b.offset_ && (a.coef_ == 0 || a.symbol_ == b.symbol_);
  }

 private:
  int64_t coef_ = 0;
  int64_t offset_ = 0;
  int32_t symbol_ = -1;
};

// What is known of a value: its element type and shape.
struct Fact {
  DType dtype = DType::F32;
  std::vector<Dim> shape;

  static Fact f32(std::vector<Dim> shape) { return Fact{DType::F32, std::move(shape)}; }
  bool is_concrete() const;
  // The concrete shape; an error while a dimension is symbolic.
  Result<Shape> concrete_shape() const;
  // Text form, e.g. "1,1,S,32,F32".
  std::string to_string() const;
  friend bool operator==(const Fact& a, const Fact& b) = default;
};

// One output of one node.
struct OutletId {
  size_t node = 0;
  size_t slot = 0;
  friend bool operator==(const OutletId& a, const OutletId& b) = default;
};

enum class Reducer : uint8_t { Max, Sum };

namespace detail {
struct Graph;
struct PlanImpl;
struct StateImpl;
}  // namespace detail

class TypedModel;
class StreamingModel;

// A graph as loaded from an ONNX file: node names, declared inputs (in file
// order, initializers excluded), output labels, initializers and attributes.
class InferenceModel {
 public:
  // Parses and validates the bytes of an ONNX file. Empty, truncated or
  // malformed bytes, tensors whose data does not match their shape, external
  // data and unknown element types are error values.
  static Result<InferenceModel> load_onnx(std::span<const uint8_t> bytes);

  InferenceModel(InferenceModel&&) noexcept;
  InferenceModel& operator=(InferenceModel&&) noexcept;
  ~InferenceModel();

  // Currently selected inputs, by value name.
  std::vector<std::string> input_names() const;

  // Declares a symbol in this model's scope; use it in facts as a Dim.
  Symbol declare_symbol(std::string_view name);
  // Sets the fact of the input at `position` of the current input list.
  Result<void> set_input_fact(size_t position, Fact fact);
  // Fixes the input at `position` of the current input list to a constant
  // value: it leaves the input list (later inputs move up one place) and the
  // analysis folds it like a weight stored in the file. This is how inputs
  // that the runtime needs at analysis time (shapes, axes, slice bounds,
  // recurrent weights) can be given when a file declares them as inputs.
  Result<void> set_input_value(size_t position, Tensor value);
  // Chooses the inputs, in order, among the model's values.
  Result<void> select_inputs(const std::vector<std::string>& names);
  // Chooses the outputs, in order; each name is looked up among the output
  // labels (value names) and then among node names.
  Result<void> select_outputs(const std::vector<std::string>& names);

  // Analyses types and shapes over the whole graph, folds what the facts fix
  // and removes dead nodes. Analysis goes on past nodes it cannot settle and
  // reports all of them in one error.
  Result<TypedModel> into_typed() &&;

 private:
  explicit InferenceModel(std::unique_ptr<detail::Graph> g);
  std::unique_ptr<detail::Graph> g_;
};

// A graph in which every value's type and shape is known (symbols allowed).
class TypedModel {
 public:
  TypedModel(TypedModel&&) noexcept;
  TypedModel& operator=(TypedModel&&) noexcept;
  ~TypedModel();
  TypedModel clone() const;

  std::vector<OutletId> inputs() const;
  std::vector<OutletId> outputs() const;
  // An outlet by output label, then by node name.
  Result<OutletId> find_outlet(std::string_view name) const;
  Result<void> set_outputs(std::vector<OutletId> outputs);
  Result<void> select_outputs(const std::vector<std::string>& names);

  // Reduction over `axes` (negative counts from the end), keeping each reduced
  // axis with length 1.
  Result<OutletId> wire_reduce(std::string name, Reducer reducer, std::vector<int64_t> axes, OutletId input);
  // A constant.
  Result<OutletId> add_const(std::string name, Tensor value);
  // Element-wise product with broadcasting.
  Result<OutletId> wire_mul(std::string name, OutletId a, OutletId b);

  // Streaming along `symbol`, one frame per run (the only pulse supported).
  // Nodes that look into the future or reduce over the symbol are errors.
  Result<StreamingModel> into_streaming(Symbol symbol, int64_t pulse) &&;
  // Replaces `symbol` by `value` everywhere (for whole-sequence runs).
  Result<TypedModel> concretize(Symbol symbol, int64_t value) &&;
  // Rewrites for execution: folds, fuses and packs weights.
  Result<TypedModel> into_optimized() &&;

  // One line per node, for debugging.
  std::string to_string() const;

 private:
  friend class InferenceModel;
  friend class StreamingModel;
  friend class Plan;
  explicit TypedModel(std::unique_ptr<detail::Graph> g);
  std::unique_ptr<detail::Graph> g_;
};

// A typed model converted for streaming: shapes carry the pulse in place of
// the symbol and nodes that look across time keep memory.
class StreamingModel {
 public:
  StreamingModel(StreamingModel&&) noexcept;
  StreamingModel& operator=(StreamingModel&&) noexcept;
  ~StreamingModel();

  Result<TypedModel> into_typed() &&;

 private:
  friend class TypedModel;
  explicit StreamingModel(std::unique_ptr<detail::Graph> g);
  std::unique_ptr<detail::Graph> g_;
};

// An executable form of a model whose shapes are all concrete. Immutable.
class Plan {
 public:
  // Optimises the model first when that was not done yet.
  static Result<std::shared_ptr<const Plan>> create(TypedModel model);
  ~Plan();

  size_t input_count() const;
  size_t output_count() const;
  const Fact& input_fact(size_t i) const;
  const Fact& output_fact(size_t i) const;

  // The executed steps, for tuning: "<operator> <node name> -> <output facts>".
  size_t step_count() const;
  std::string step_label(size_t i) const;

 private:
  friend class PlanState;
  explicit Plan(std::unique_ptr<detail::PlanImpl> impl);
  std::unique_ptr<detail::PlanImpl> impl_;
};

// The run state of a plan: every value's buffer and every node's memory,
// allocated once here. A fresh state has seen no frame.
class PlanState {
 public:
  static Result<PlanState> create(std::shared_ptr<const Plan> plan);
  PlanState(PlanState&&) noexcept;
  PlanState& operator=(PlanState&&) noexcept;
  ~PlanState();

  // Runs the plan once on `inputs` (one per plan input, of exactly the input's
  // type and shape) and returns the outputs in order. The returned tensors
  // belong to the state and stay valid until the next run. Allocates nothing
  // on success.
  Result<std::span<const Tensor>> run(std::span<const TensorView> inputs);
  // The same run, adding each step's wall time in nanoseconds to
  // `step_ns[step]` (resized to the plan's step count when shorter). For
  // tuning only: it reads the clock around every step.
  Result<std::span<const Tensor>> run_timed(std::span<const TensorView> inputs, std::vector<double>& step_ns);

  const Plan& plan() const;

 private:
  explicit PlanState(std::unique_ptr<detail::StateImpl> impl);
  std::unique_ptr<detail::StateImpl> impl_;
};

}  // namespace quenda::nn

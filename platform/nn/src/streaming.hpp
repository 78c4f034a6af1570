// The streaming conversion as the operators see it: what a stream is, and the
// step through which each operator writes its own streaming form
// (Op::stream). streaming.cpp walks the graph and explains the memories.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "graph.hpp"

namespace quenda::nn::detail {

// What the conversion knows of one value.
struct StreamInfo {
  bool stream = false;    // carries one frame per run along `axis`
  bool poisoned = false;  // depends on the whole sequence (e.g. a GRU's last state)
  size_t axis = 0;
  int64_t off = 0;         // at run t it holds frame t + off of the whole-sequence value
  bool lead_zero = false;  // its frames before the start of the sequence are zeros
};

// One node of the whole-sequence graph being converted, at least one of its
// inputs a stream.
class StreamStep {
 public:
  StreamStep(const Node& node, std::vector<Fact> in_facts, std::vector<StreamInfo> in,
             std::vector<OutletId> inputs, int32_t symbol, Graph& out)
      : node(node),
        in_facts(std::move(in_facts)),
        in(std::move(in)),
        inputs(std::move(inputs)),
        symbol(symbol),
        out_(out) {}

  const Node& node;                  // in the whole-sequence graph
  const std::vector<Fact> in_facts;  // its inputs' facts there
  const std::vector<StreamInfo> in;  // its inputs' streams
  std::vector<OutletId> inputs;      // its inputs in the streaming graph
  const int32_t symbol;              // the symbol time runs along

  // "cannot stream node ...: <why>".
  Error refuse(const std::string& why) const;
  // Appends `op` reading `inputs` to the streaming graph (named after the
  // node unless `name` is given); returns its index.
  Result<size_t> emit(OpPtr op, std::vector<OutletId> inputs, std::string name = "");
  // Delays the stream inputs that run ahead (`inputs` is updated) so that
  // all have the smallest offset among them, which it returns.
  Result<int64_t> align();
  // align(), then a stream along `axis` at the offset it returns.
  Result<StreamInfo> aligned_stream(size_t axis);
  // The first stream input.
  const StreamInfo& first_stream() const;
  // The node's streaming form is node `index`, its outputs streaming as `outs`.
  void finish(size_t index, std::vector<StreamInfo> outs);
  // The usual case: `op` on the (aligned) inputs, one output streaming as `out`.
  Result<void> emit_as(OpPtr op, StreamInfo out);
  // The node's own op on its inputs.
  Result<void> keep(StreamInfo out) { return emit_as(node.op, out); }

  // Read by the conversion once the op has written its form.
  bool finished() const { return finished_; }
  size_t index() const { return index_; }
  const std::vector<StreamInfo>& outs() const { return outs_; }

 private:
  Graph& out_;
  bool finished_ = false;
  size_t index_ = 0;
  std::vector<StreamInfo> outs_;
};

// Streaming memories, inserted by the conversion.
OpPtr make_window(size_t axis, int64_t past, int64_t zero_runs);
OpPtr make_delay(size_t axis, int64_t frames);
OpPtr make_zero_until(int64_t runs);

}  // namespace quenda::nn::detail

// Reading one ONNX node into a typed operator, and the table that says, per
// ONNX operator name, which code does it.
//
// The analysis (analysis.cpp) walks the ONNX graph in dependency order and
// hands each node to the import function its operator name finds in the
// table (op_table.cpp). That function reads the node's attributes and its
// inputs as far as they are known, and either builds the typed operator (the
// class beside it, which owns shape inference, compilation and streaming) or
// settles the node to values at once (constants and shape arithmetic).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "ops.hpp"

namespace quenda::nn::detail {

// What the analysis knows of one ONNX value.
struct Val {
  Fact fact;
  std::optional<Tensor> konst;
  std::optional<std::vector<Dim>> sym;  // integer values, symbolic allowed (row-major)
  std::optional<OutletId> outlet;
  bool failed = false;
};

// A constant value; integer ones are also kept as dimension lists.
Val const_val(Tensor t);
// A list of integers, some of them symbolic (a constant when none is).
Val sym_val(std::vector<Dim> elems, std::vector<Dim> shape);

// Attribute readers: the default when the attribute is absent or of another kind.
int64_t attr_i(const OnnxNode& n, std::string_view k, int64_t def);
float attr_f(const OnnxNode& n, std::string_view k, float def);
std::string attr_s(const OnnxNode& n, std::string_view k, std::string def);
std::optional<std::vector<int64_t>> attr_ints(const OnnxNode& n, std::string_view k);

// A value that must be a constant list of integers, or a constant.
Result<std::vector<int64_t>> ints_of(const Val& v, const std::string& what);
Result<Tensor> required_const(const Val& v, const std::string& what);
// Volume as a Dim (at most one symbolic factor).
Result<Dim> volume(const std::vector<Dim>& dims);

// What a node became: a typed op reading the named values `rt` at run time,
// or values settled during the analysis (`folded`, one per output).
struct Converted {
  OpPtr op;
  std::vector<std::string> rt;
  std::vector<Val> folded;
};

// One ONNX node being read.
struct OnnxImport {
  const OnnxNode& node;
  std::span<const Val* const> in;  // null for an absent optional input
  int64_t opset;

  const std::string& type() const { return node.op_type; }
  bool has(size_t i) const { return i < in.size() && in[i] != nullptr; }
  // An error unless the first `k` inputs are present.
  Result<void> need(size_t k) const;
  // `op` reading the node's first `count` inputs at run time.
  Converted simple(OpPtr op, size_t count) const;
  // The node settled to one value.
  static Converted fold(Val v);
};

using ImportFn = Result<Converted> (*)(const OnnxImport&);

struct OpEntry {
  std::string_view onnx_name;
  ImportFn import;
};

// Every ONNX operator the runtime reads, in one table (op_table.cpp).
std::span<const OpEntry> onnx_ops();
// Its entry, or null for an operator the runtime does not read.
const OpEntry* find_onnx_op(std::string_view name);

// The import functions, each defined beside the operator class it builds.
// ops_basic.cpp
Result<Converted> import_constant(const OnnxImport& n);
Result<Converted> import_shape(const OnnxImport& n);
Result<Converted> import_constant_of_shape(const OnnxImport& n);
Result<Converted> import_identity(const OnnxImport& n, bool dropout);
Result<Converted> import_unary(const OnnxImport& n, UnaryKind kind);
Result<Converted> import_cast(const OnnxImport& n);
Result<Converted> import_binary(const OnnxImport& n, BinaryKind kind);
// ops_shape.cpp
Result<Converted> import_squeeze(const OnnxImport& n, bool unsqueeze);
Result<Converted> import_flatten(const OnnxImport& n);
Result<Converted> import_reshape(const OnnxImport& n);
Result<Converted> import_transpose(const OnnxImport& n);
Result<Converted> import_concat(const OnnxImport& n);
Result<Converted> import_gather(const OnnxImport& n);
Result<Converted> import_slice(const OnnxImport& n);
Result<Converted> import_pad(const OnnxImport& n);
// ops_conv.cpp
Result<Converted> import_conv(const OnnxImport& n, bool transpose);
// ops_nn.cpp
Result<Converted> import_matmul(const OnnxImport& n);
Result<Converted> import_einsum(const OnnxImport& n);
Result<Converted> import_gru(const OnnxImport& n);

}  // namespace quenda::nn::detail

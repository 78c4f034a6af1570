// The ONNX operators the runtime reads: one entry per ONNX name, naming the
// function that turns such a node into a typed operator. Adding an operator
// starts here (platform/nn/README.md).
#include <algorithm>
#include <array>

#include "onnx_import.hpp"

namespace quenda::nn::detail {

namespace {

// Maps the ONNX name of a node to the importer that converts it. The table is a compile-time
// constant, and find_onnx_op looks names up in it by binary search, which is why a static_assert
// holds the entries in strict name order. Importers that serve several operators are wrapped in
// lambdas fixing the extra argument, so Conv and ConvTranspose both reach import_conv and differ
// only in its flag.
constexpr std::array kOps = {
    OpEntry{"Add", [](const OnnxImport& n) { return import_binary(n, BinaryKind::Add); }},
    OpEntry{"Cast", import_cast},
    OpEntry{"Concat", import_concat},
    OpEntry{"Constant", import_constant},
    OpEntry{"ConstantOfShape", import_constant_of_shape},
    OpEntry{"Conv", [](const OnnxImport& n) { return import_conv(n, false); }},
    OpEntry{"ConvTranspose", [](const OnnxImport& n) { return import_conv(n, true); }},
    OpEntry{"Div", [](const OnnxImport& n) { return import_binary(n, BinaryKind::Div); }},
    OpEntry{"Dropout", [](const OnnxImport& n) { return import_identity(n, true); }},
    OpEntry{"Einsum", import_einsum},
    OpEntry{"Flatten", import_flatten},
    OpEntry{"GRU", import_gru},
    OpEntry{"Gather", import_gather},
    OpEntry{"Identity", [](const OnnxImport& n) { return import_identity(n, false); }},
    OpEntry{"MatMul", import_matmul},
    OpEntry{"Mul", [](const OnnxImport& n) { return import_binary(n, BinaryKind::Mul); }},
    OpEntry{"Neg", [](const OnnxImport& n) { return import_unary(n, UnaryKind::Neg); }},
    OpEntry{"Pad", import_pad},
    OpEntry{"Relu", [](const OnnxImport& n) { return import_unary(n, UnaryKind::Relu); }},
    OpEntry{"Reshape", import_reshape},
    OpEntry{"Shape", import_shape},
    OpEntry{"Sigmoid", [](const OnnxImport& n) { return import_unary(n, UnaryKind::Sigmoid); }},
    OpEntry{"Slice", import_slice},
    OpEntry{"Squeeze", [](const OnnxImport& n) { return import_squeeze(n, false); }},
    OpEntry{"Sub", [](const OnnxImport& n) { return import_binary(n, BinaryKind::Sub); }},
    OpEntry{"Tanh", [](const OnnxImport& n) { return import_unary(n, UnaryKind::Tanh); }},
    OpEntry{"Transpose", import_transpose},
    OpEntry{"Unsqueeze", [](const OnnxImport& n) { return import_squeeze(n, true); }},
};

// The comparison is strict, so a duplicated name stops the build just as a misplaced one does.
// Order goes by character code, capitals before lowercase: "GRU" comes before "Gather" because 'R'
// sorts before 'a'.
constexpr bool sorted_by_name() {
  for (size_t i = 1; i < kOps.size(); ++i)
    if (!(kOps[i - 1].onnx_name < kOps[i].onnx_name)) return false;
  return true;
}
static_assert(sorted_by_name(), "keep the table sorted by name (it is searched by halving)");

}  // namespace

std::span<const OpEntry> onnx_ops() { return kOps; }

const OpEntry* find_onnx_op(std::string_view name) {
  auto it = std::lower_bound(kOps.begin(), kOps.end(), name,
                             [](const OpEntry& e, std::string_view n) { return e.onnx_name < n; });
  // For an unknown name lower_bound gives the end or a neighbour, so both have to be ruled out:
  // "Max" lands on "Mul" and yields null. The pointer returned refers to the static table and
  // needs no freeing.
  return it != kOps.end() && it->onnx_name == name ? &*it : nullptr;
}

}  // namespace quenda::nn::detail

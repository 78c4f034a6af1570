// ONNX models that a test writes node by node, read through the loader and
// the analysis as a file's bytes are.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "onnx.pb.h"
#include "quenda/nn/model.hpp"

namespace quenda::nn::testing {

class OnnxModel {
 public:
  OnnxModel() {
    proto_.set_ir_version(7);
    proto_.add_opset_import()->set_version(12);
  }

  // A graph input of `length` floats.
  void float_input(const std::string& name, int64_t length) {
    auto* in = graph().add_input();
    in->set_name(name);
    auto* type = in->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnxpb::TensorProto::FLOAT);
    type->mutable_shape()->add_dim()->set_dim_value(length);
  }
  // A graph input that says nothing of its type.
  void untyped_input(const std::string& name) { graph().add_input()->set_name(name); }
  void node(const std::string& name, const std::string& op, std::initializer_list<std::string> inputs,
            const std::string& output) {
    auto* n = graph().add_node();
    n->set_name(name);
    n->set_op_type(op);
    for (const auto& i : inputs) n->add_input(i);
    n->add_output(output);
  }
  void output(const std::string& name) { graph().add_output()->set_name(name); }

  Result<TypedModel> into_typed() const {
    const std::string bytes = proto_.SerializeAsString();
    QUENDA_TRY_ASSIGN(InferenceModel loaded,
                      InferenceModel::load_onnx(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    return std::move(loaded).into_typed();
  }

 private:
  onnxpb::GraphProto& graph() { return *proto_.mutable_graph(); }

  onnxpb::ModelProto proto_;
};

}  // namespace quenda::nn::testing

// The table of ONNX operators: every name in it is found by its own entry,
// names outside it are not, and a model using one of those is refused by name.
#include <gtest/gtest.h>

#include <string>

#include "onnx.pb.h"
#include "onnx_import.hpp"
#include "test_util.hpp"

namespace quenda::nn {
namespace {

TEST(OpTable, EveryNameFindsItsOwnEntryAndNoOtherNameFindsOne) {
  ASSERT_FALSE(detail::onnx_ops().empty());
  for (const detail::OpEntry& e : detail::onnx_ops()) {
    SCOPED_TRACE(std::string(e.onnx_name));
    ASSERT_NE(e.import, nullptr);
    EXPECT_EQ(detail::find_onnx_op(e.onnx_name), &e);
  }
  // Before the first name, after the last, between two, a case variant and a
  // prefix of a known name.
  for (const char* name : {"", "Abs", "Zzz", "Convolution", "relu", "Con", "GRUs"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detail::find_onnx_op(name), nullptr);
  }
}

TEST(OpTable, ModelWithAnOperatorOutsideTheTableIsRefusedByName) {
  onnxpb::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(12);
  auto* g = model.mutable_graph();
  auto* in = g->add_input();
  in->set_name("x");
  auto* tt = in->mutable_type()->mutable_tensor_type();
  tt->set_elem_type(onnxpb::TensorProto::FLOAT);
  tt->mutable_shape()->add_dim()->set_dim_value(4);
  auto* n = g->add_node();
  n->set_op_type("Softsign");
  n->set_name("soft");
  // Moved in as strings: from a literal, GCC 12's -Wrestrict misfires at -O3.
  n->add_input(std::string("x"));
  n->add_output(std::string("y"));
  g->add_output()->set_name("y");
  std::string bytes = model.SerializeAsString();

  auto loaded = InferenceModel::load_onnx(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  auto typed = std::move(*loaded).into_typed();
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().full().find("operator 'Softsign' is not supported"), std::string::npos)
      << typed.error().full();
}

}  // namespace
}  // namespace quenda::nn

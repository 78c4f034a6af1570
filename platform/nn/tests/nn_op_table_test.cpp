// The table of ONNX operators: every name in it is found by its own entry,
// names outside it are not, and a model using one of those is refused by name.
#include <gtest/gtest.h>

#include <string>

#include "onnx_import.hpp"
#include "onnx_model.hpp"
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
  testing::OnnxModel model;
  model.float_input("x", 4);
  model.node("soft", "Softsign", {"x"}, "y");
  model.output("y");
  auto typed = model.into_typed();
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().full().find("operator 'Softsign' is not supported"), std::string::npos)
      << typed.error().full();
}

}  // namespace
}  // namespace quenda::nn

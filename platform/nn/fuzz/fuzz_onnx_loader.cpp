// libFuzzer target: arbitrary bytes through the ONNX loader and, when they
// load, through analysis. Any crash, leak or undefined behaviour is a bug;
// error values are the expected outcome for garbage.
#include <cstddef>
#include <cstdint>

#include "quenda/nn/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = quenda::nn::InferenceModel::load_onnx(std::span<const uint8_t>(data, size));
  if (m.ok()) (void)std::move(*m).into_typed();
  return 0;
}

// The three networks of the model archive as streaming networks.
//
// Each ONNX network processes a whole sequence of frames along a symbolic
// time axis S. A build fixes the input shapes from the configuration and the
// channel count, selects inputs and outputs by name, converts the network so
// that one run computes exactly one new frame (recurrent state and the past
// frames convolutions still need stay inside the run state) and optimises
// it. `StreamingNetwork::start` makes the plan and a fresh run state.
//
// Builds are costly (parsing and optimising megabytes of weights) and happen
// once per start of an audio path, on the denoiser thread. `run` is the per
// frame call: it allocates nothing and takes no lock.
//
// The sizes come from the model's geometry (model_geometry.hpp), read and
// checked once before any build.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "quenda/common/error.hpp"
#include "quenda/denoiser/model_geometry.hpp"
#include "quenda/nn/model.hpp"
#include "quenda/nn/tensor.hpp"

namespace quenda::denoiser {

// How the ERB decoder combines the band gains of several channels.
enum class MaskReduction : uint8_t {
  None = 0,  // every channel keeps its own gains
  Max = 1,   // per band, the largest gain over the channels
  Mean = 2,  // per band, the sum of the gains times 1/channels
};

// Encoder: inputs feat_erb [channels, 1, S, nb_erb], feat_spec
// [channels, 2, S, nb_df]; outputs e0, e1, e2, e3, emb, c0, lsnr.
Result<nn::TypedModel> build_encoder(std::span<const uint8_t> bytes, const ModelGeometry& geometry,
                                     uint64_t channels);

// ERB decoder: inputs emb, e3, e2, e1, e0; one output, "m" or its mask
// reduction ("reduce_mask_max" / "reduce_mask_div_ch"). Sized by nb_erb
// and conv_ch.
Result<nn::TypedModel> build_erb_decoder(std::span<const uint8_t> bytes, const ModelGeometry& geometry,
                                         uint64_t channels, MaskReduction mask_reduction);

// DF decoder: inputs emb, c0; output coefs. Sized by nb_erb, nb_df and
// conv_ch.
Result<nn::TypedModel> build_df_decoder(std::span<const uint8_t> bytes, const ModelGeometry& geometry,
                                        uint64_t channels);

// One network's plan and run state. Movable, not copyable; used by one thread.
class StreamingNetwork {
 public:
  // Makes the plan of an optimised streaming model and a fresh run state (no
  // frame seen).
  static Result<StreamingNetwork> start(nn::TypedModel model);

  // Runs one frame: one tensor per selected input, in the selected order, each
  // of exactly the input's shape (one frame long along S). Returns the
  // selected outputs in order; they belong to the network and stay valid
  // until the next run. Advances the run state. Allocates nothing on success.
  Result<std::span<const nn::Tensor>> run(std::span<const nn::TensorView> inputs);
  Result<std::span<const nn::Tensor>> run(std::initializer_list<nn::TensorView> inputs) {
    return run(std::span<const nn::TensorView>(inputs.begin(), inputs.size()));
  }

  size_t input_count() const;
  size_t output_count() const;
  // Shapes the inputs must have and the outputs will have.
  const nn::Fact& input_fact(size_t i) const;
  const nn::Fact& output_fact(size_t i) const;

 private:
  explicit StreamingNetwork(nn::PlanState state) : state_(std::move(state)) {}
  nn::PlanState state_;
};

}  // namespace quenda::denoiser

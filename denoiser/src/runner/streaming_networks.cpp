// Building the three networks as streaming networks, and running them.
#include "quenda/denoiser/streaming_networks.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quenda/common/log.hpp"
#include "quenda/common/panic.hpp"

namespace quenda::denoiser {

namespace {

// Sizes from the configuration become dimensions; one that does not fit a
// signed 64-bit dimension is reported instead of wrapping.
Result<int64_t> dim_of(uint64_t v, const char* what) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Error(std::string("configuration value for ") + what + " is too large");
  return static_cast<int64_t>(v);
}

// Unsigned multiplication wraps silently, so the overflow is detected by division beforehand, with
// a = 0 excluded from the divisor. Two limits apply: 2 * 2^62 = 2^63 still fits 64 unsigned bits
// and passes here, but dim_of then refuses it.
Result<int64_t> product(uint64_t a, uint64_t b, const char* what) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return Error(std::string("configuration value for ") + what + " is too large");
  return dim_of(a * b, what);
}

nn::Fact fact(std::vector<nn::Dim> dims) { return nn::Fact::f32(std::move(dims)); }

// What sets one network apart in its build: its name in the log, its inputs
// (named, in run order) and their facts along the time axis S, and the
// outputs it selects (none: the network's own).
struct NetworkInterface {
  const char* name;
  // Parallel to `facts`: facts[i] describes inputs[i], and describe_inputs indexes both with one
  // counter.
  std::vector<std::string> inputs;
  std::vector<nn::Fact> facts;
  std::vector<std::string> outputs;
  bool log_inputs = true;
};

// "<Name> input: " and one line per input, the names padded to one width.
std::string describe_inputs(const NetworkInterface& net) {
  // The padding lines up the brackets: with "emb" and "e3" the width is 3, so "emb" is followed by
  // one space and "e3" by two.
  std::size_t width = 0;
  for (const std::string& n : net.inputs) width = std::max(width, n.size());
  std::string text = net.name;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  text += " input: ";
  for (std::size_t i = 0; i < net.inputs.size(); ++i)
    text += "\n " + net.inputs[i] + std::string(width - net.inputs[i].size() + 1, ' ') + "[" +
            net.facts[i].to_string() + "]";
  return text;
}

// The steps every network shares: fix the input facts, select inputs and
// outputs, and convert it so that one run computes one frame along `s`.
// The result is typed but not yet optimised.
Result<nn::TypedModel> streaming_model(nn::InferenceModel m, nn::Symbol s, const NetworkInterface& net) {
  auto& log = log::denoiser();
  if (net.log_inputs) log.debug("{}", describe_inputs(net));
  // Facts are set by position before the inputs are selected by name, so the order in
  // NetworkInterface has to agree with the input order the model has at this point. They also have
  // to be in place before into_typed, which works out the types from them.
  for (size_t i = 0; i < net.facts.size(); ++i) QUENDA_TRY(m.set_input_fact(i, net.facts[i]));
  QUENDA_TRY(m.select_inputs(net.inputs));
  if (!net.outputs.empty()) QUENDA_TRY(m.select_outputs(net.outputs));
  QUENDA_TRY_ASSIGN(nn::TypedModel typed, std::move(m).into_typed());
  // The 1 is the number of frames along `s` that each run takes.
  QUENDA_TRY_ASSIGN(nn::StreamingModel streaming, std::move(typed).into_streaming(s, 1));
  log.info("Init {}", net.name);
  // Going back to a typed model lets a caller still add nodes, as build_erb_decoder does, before
  // optimising.
  return std::move(streaming).into_typed();
}

// Loads a network and declares its time symbol S, logging the start.
Result<std::pair<nn::InferenceModel, nn::Symbol>> load_network(std::span<const uint8_t> bytes,
                                                               const char* name) {
  QUENDA_TRY_ASSIGN(nn::InferenceModel m, nn::InferenceModel::load_onnx(bytes));
  log::denoiser().debug("Start init {}.", name);
  // The symbol is declared on this model and returned with it, because the input facts must use
  // the same symbol that the streaming conversion is later given.
  nn::Symbol s = m.declare_symbol("S");
  return std::pair<nn::InferenceModel, nn::Symbol>(std::move(m), s);
}

}  // namespace

// Axes are channel, feature plane, time, frequency, so all audio channels go through the network
// in one run. Of the selected outputs, "emb" and "e0" to "e3" carry the names of the ERB decoder's
// inputs, "emb" and "c0" those of the DF decoder's; "lsnr" is an input of neither.
Result<nn::TypedModel> build_encoder(std::span<const uint8_t> bytes, const ModelGeometry& geometry,
                                     uint64_t channels) {
  QUENDA_TRY_ASSIGN(auto loaded, load_network(bytes, "encoder"));
  // The bindings refer into `loaded`, so moving `m` below moves the model out of the pair.
  auto& [m, s] = loaded;
  QUENDA_TRY_ASSIGN(int64_t ch, dim_of(channels, "channels"));
  QUENDA_TRY_ASSIGN(int64_t erb, dim_of(geometry.nb_erb, "nb_erb"));
  QUENDA_TRY_ASSIGN(int64_t ndf, dim_of(geometry.nb_df, "nb_df"));
  const nn::Dim S(s);
  const NetworkInterface net{"encoder",
                             {"feat_erb", "feat_spec"},
                             {fact({ch, 1, S, erb}), fact({ch, 2, S, ndf})},
                             {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
  QUENDA_TRY_ASSIGN(nn::TypedModel model, streaming_model(std::move(m), s, net));
  return std::move(model).into_optimized();
}

Result<nn::TypedModel> build_erb_decoder(std::span<const uint8_t> bytes, const ModelGeometry& geometry,
                                         uint64_t channels, MaskReduction mask_reduction) {
  QUENDA_TRY_ASSIGN(auto loaded, load_network(bytes, "ERB decoder"));
  auto& [m, s] = loaded;
  QUENDA_TRY_ASSIGN(int64_t ch, dim_of(channels, "channels"));
  // For nb_erb = 32 and conv_ch = 64 this is 2048, which makes "emb" 2048 / 4 = 512 wide. The band
  // axis is 8 for "e3" and "e2", 16 for "e1" and 32 for "e0". These are integer divisions, so a
  // remainder is dropped.
  QUENDA_TRY_ASSIGN(int64_t emb_dim, product(geometry.nb_erb, geometry.conv_ch, "nb_erb * conv_ch"));
  QUENDA_TRY_ASSIGN(int64_t cc, dim_of(geometry.conv_ch, "conv_ch"));
  QUENDA_TRY_ASSIGN(int64_t erb, dim_of(geometry.nb_erb, "nb_erb"));
  const nn::Dim S(s);
  const NetworkInterface net{"ERB decoder",
                             {"emb", "e3", "e2", "e1", "e0"},
                             {fact({ch, S, emb_dim / 4}), fact({ch, cc, S, erb / 4}),
                              fact({ch, cc, S, erb / 4}), fact({ch, cc, S, erb / 2}), fact({ch, cc, S, erb})},
                             {}};
  QUENDA_TRY_ASSIGN(nn::TypedModel model, streaming_model(std::move(m), s, net));

  std::vector<nn::OutletId> outputs = model.outputs();
  // outputs[0] on an empty vector would be undefined behaviour.
  ensure(!outputs.empty(), "the ERB decoder has no output to reduce");
  const nn::OutletId mask = outputs[0];
  // The reduction is wired in before into_optimized so that it becomes part of the optimised
  // network. Axis 0 is the channel axis, so Max and Mean give one mask shared by all channels.
  switch (mask_reduction) {
    case MaskReduction::None:
      // Narrows the outputs to the mask alone, as the other cases do with their reduced result.
      QUENDA_TRY(model.set_outputs({mask}));
      break;
    case MaskReduction::Max: {
      QUENDA_TRY_ASSIGN(nn::OutletId r, model.wire_reduce("reduce_mask_max", nn::Reducer::Max, {0}, mask));
      QUENDA_TRY(model.set_outputs({r}));
      break;
    }
    // The mean is built as a sum times a constant 1 / channels. With two channels whose mask
    // values are 0.4 and 0.8, the sum 1.2 times 0.5 gives 0.6.
    case MaskReduction::Mean: {
      QUENDA_TRY_ASSIGN(nn::OutletId sum, model.wire_reduce("reduce_mask_sum", nn::Reducer::Sum, {0}, mask));
      const float inv = 1.0f / static_cast<float>(channels);
      // Four axes of length 1, so the single value broadcasts over the four-axis mask.
      auto ch_node = model.add_const("ch", nn::Tensor::from_values<float>(nn::Shape{1, 1, 1, 1}, {inv}));
      if (!ch_node) panic("could not add the constant \"ch\": " + ch_node.error().full());
      QUENDA_TRY_ASSIGN(nn::OutletId div, model.wire_mul("reduce_mask_div_ch", sum, *ch_node));
      QUENDA_TRY(model.set_outputs({div}));
      break;
    }
    // An enum variable can hold a value outside its enumerators through a cast; that ends in an
    // error carrying the number.
    default:
      return Error("unknown mask reduction " + std::to_string(static_cast<int>(mask_reduction)));
  }
  return std::move(model).into_optimized();
}

// Both inputs bear names of encoder outputs, and their facts must agree with what the encoder
// produces: "emb" has the same width as in the ERB decoder, and "c0" has conv_ch planes over nb_df
// bins, 64 by 96 for conv_ch = 64 and nb_df = 96. Only the listing of inputs is left out of the
// log; the "Init" line still appears.
Result<nn::TypedModel> build_df_decoder(std::span<const uint8_t> bytes, const ModelGeometry& geometry,
                                        uint64_t channels) {
  QUENDA_TRY_ASSIGN(auto loaded, load_network(bytes, "DF decoder"));
  auto& [m, s] = loaded;
  QUENDA_TRY_ASSIGN(int64_t ch, dim_of(channels, "channels"));
  QUENDA_TRY_ASSIGN(int64_t emb_dim, product(geometry.nb_erb, geometry.conv_ch, "nb_erb * conv_ch"));
  QUENDA_TRY_ASSIGN(int64_t cc, dim_of(geometry.conv_ch, "conv_ch"));
  QUENDA_TRY_ASSIGN(int64_t ndf, dim_of(geometry.nb_df, "nb_df"));
  const nn::Dim S(s);
  const NetworkInterface net{"DF decoder",
                             {"emb", "c0"},
                             {fact({ch, S, emb_dim / 4}), fact({ch, cc, S, ndf})},
                             {"coefs"},
                             /*log_inputs=*/false};
  QUENDA_TRY_ASSIGN(nn::TypedModel model, streaming_model(std::move(m), s, net));
  return std::move(model).into_optimized();
}

// Consumes the model. A StreamingNetwork comes out only if both the plan and its state could be
// created; otherwise the first error is returned.
Result<StreamingNetwork> StreamingNetwork::start(nn::TypedModel model) {
  QUENDA_TRY_ASSIGN(std::shared_ptr<const nn::Plan> plan, nn::Plan::create(std::move(model)));
  QUENDA_TRY_ASSIGN(nn::PlanState state, nn::PlanState::create(std::move(plan)));
  return StreamingNetwork(std::move(state));
}

// Inputs go in the order named when the network was built, one frame per call. The result is a
// view that does not own its tensors.
Result<std::span<const nn::Tensor>> StreamingNetwork::run(std::span<const nn::TensorView> inputs) {
  return state_.run(inputs);
}

// Indices follow the order selected at build time: for the encoder, input 0 is "feat_erb" and
// output 6 is "lsnr".
size_t StreamingNetwork::input_count() const { return state_.plan().input_count(); }
size_t StreamingNetwork::output_count() const { return state_.plan().output_count(); }
const nn::Fact& StreamingNetwork::input_fact(size_t i) const { return state_.plan().input_fact(i); }
const nn::Fact& StreamingNetwork::output_fact(size_t i) const { return state_.plan().output_fact(i); }

}  // namespace quenda::denoiser

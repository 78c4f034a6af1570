// The three builds over the runtime's fixture networks (random weights with
// the real interfaces): shapes, mask reductions, failures and log lines.
#include "quenda/denoiser/streaming_networks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "quenda/testing/log_capture.hpp"

namespace quenda::denoiser {
namespace {

namespace fs = std::filesystem;
// The runtime keeps its fixture networks beside its own tests.
const fs::path kDir =
    fs::path(__FILE__).parent_path().parent_path().parent_path() / "platform/nn/tests/fixtures/full";

// An unreadable file gives an empty vector rather than a failure here: the iterators meet the end
// at once, and the build that gets the bytes reports the error.
std::vector<uint8_t> read(const char* name) {
  std::ifstream f(kDir / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The interface sizes of the fixture networks.
ModelGeometry fixture_geometry() {
  ModelGeometry g;
  g.nb_erb = 32;
  g.nb_df = 96;
  g.conv_ch = 64;
  return g;
}

class StreamingNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Only the encoder is looked for, so when
    // just a decoder file is missing, the tests that read it fail instead of being skipped.
    if (!fs::exists(kDir / "enc.onnx")) GTEST_SKIP() << "fixture networks not generated";
  }

 public:
  // Public because erb_gains, a free function, takes the fixture and reads the geometry from it.
  ModelGeometry geometry = fixture_geometry();

  // Makes one tensor per network input, in input order, which needs every input shape to be
  // concrete. The values repeat every seven elements and are negated on odd inputs: with 0.1,
  // input 0 holds 0.1 to 0.7 and input 1 holds -0.1 to -0.7.
  std::vector<nn::Tensor> frame_inputs(const StreamingNetwork& net, float value) {
    std::vector<nn::Tensor> out;
    for (size_t i = 0; i < net.input_count(); ++i) {
      auto t = nn::Tensor::zeros_f32(*net.input_fact(i).concrete_shape());
      auto v = *t.as_f32_mut();
      for (size_t k = 0; k < v.size(); ++k)
        v[k] = value * static_cast<float>((k % 7) + 1) * (i % 2 ? -1.0f : 1.0f);
      out.push_back(std::move(t));
    }
    return out;
  }
};

std::string shape_of(const nn::Tensor& t) { return t.shape().to_string(); }

TEST_F(StreamingNetworks, OneChannelShapes) {
  auto enc = build_encoder(read("enc.onnx"), geometry, 1);
  ASSERT_TRUE(enc.ok()) << enc.error().full();
  auto erb = build_erb_decoder(read("erb_dec.onnx"), geometry, 1, MaskReduction::Max);
  ASSERT_TRUE(erb.ok()) << erb.error().full();
  auto dfd = build_df_decoder(read("df_dec.onnx"), geometry, 1);
  ASSERT_TRUE(dfd.ok()) << dfd.error().full();
  auto e = StreamingNetwork::start(std::move(*enc));
  auto r = StreamingNetwork::start(std::move(*erb));
  auto d = StreamingNetwork::start(std::move(*dfd));
  ASSERT_TRUE(e.ok() && r.ok() && d.ok());

  auto ein = frame_inputs(*e, 0.1f);
  std::vector<nn::TensorView> ev(ein.begin(), ein.end());
  auto eo = e->run(ev);
  ASSERT_TRUE(eo.ok()) << eo.error().full();
  ASSERT_EQ(eo->size(), 7u);
  // The order matters because the decoders below pick these outputs by position. Entries 2 and 3
  // have the same shape, so this check would not notice the two being swapped.
  const std::vector<std::string> want = {"1,64,1,32", "1,64,1,16", "1,64,1,8", "1,64,1,8",
                                         "1,1,512",   "1,64,1,96", "1,1,1"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(shape_of((*eo)[i]), want[i]) << i;
  std::vector<nn::Tensor> enc_out(eo->begin(), eo->end());

  // The decoder takes output 4 first and then 3 down to 0, which is the order emb, e3, e2, e1, e0
  // that LogLines expects.
  auto ro = r->run({enc_out[4], enc_out[3], enc_out[2], enc_out[1], enc_out[0]});
  ASSERT_TRUE(ro.ok()) << ro.error().full();
  ASSERT_EQ(ro->size(), 1u);
  EXPECT_EQ(shape_of((*ro)[0]), "1,1,1,32");
  auto dout = d->run({enc_out[4], enc_out[5]});
  ASSERT_TRUE(dout.ok()) << dout.error().full();
  ASSERT_EQ(dout->size(), 1u);
  EXPECT_EQ(shape_of((*dout)[0]), "1,1,96,10");

  // A frame of the wrong shape is an error value, not a crash.
  auto bad = d->run({enc_out[5], enc_out[4]});
  // The swapped inputs put 1,64,1,96 where 1,1,512 belongs.
  EXPECT_FALSE(bad.ok());
}

// Runs the ERB decoder with `channels` rows for a few frames and returns the
// outputs of the last one.
std::vector<float> erb_gains(StreamingNetworks& t, uint64_t channels, MaskReduction red, std::string* shape) {
  auto erb = build_erb_decoder(read("erb_dec.onnx"), t.geometry, channels, red);
  EXPECT_TRUE(erb.ok()) << erb.error().full();
  auto net = StreamingNetwork::start(std::move(*erb));
  EXPECT_TRUE(net.ok());
  std::vector<float> last;
  // One started network takes all four frames, so whatever it carries from frame to frame is part
  // of the result compared.
  for (int frame = 0; frame < 4; ++frame) {
    std::vector<nn::Tensor> ins;
    for (size_t i = 0; i < net->input_count(); ++i) {
      auto x = nn::Tensor::zeros_f32(*net->input_fact(i).concrete_shape());
      auto v = *x.as_f32_mut();
      // Each channel row gets its own values; row 0 is the same whatever the
      // channel count.
      size_t row = v.size() / channels;
      // With two channels and 1024 values, row is 512. Element 513 is then entry 1 of row 1: 0.05
      // * 1 * -1.5 = -0.075, plus 0.01 times the frame number, so -0.055 in frame 2.
      for (size_t k = 0; k < v.size(); ++k)
        v[k] = 0.05f * static_cast<float>((k % row) % 11) * (k / row == 0 ? 1.0f : -1.5f) + 0.01f * frame;
      ins.push_back(std::move(x));
    }
    std::vector<nn::TensorView> views(ins.begin(), ins.end());
    auto out = net->run(views);
    EXPECT_TRUE(out.ok());
    auto f = *(*out)[0].as_f32();
    last.assign(f.begin(), f.end());
    *shape = (*out)[0].shape().to_string();
  }
  return last;
}

TEST_F(StreamingNetworks, MaskReductions) {
  std::string shape;
  auto none1 = erb_gains(*this, 1, MaskReduction::None, &shape);
  EXPECT_EQ(shape, "1,1,1,32");
  auto max1 = erb_gains(*this, 1, MaskReduction::Max, &shape);
  EXPECT_EQ(shape, "1,1,1,32");
  EXPECT_EQ(none1, max1);  // one channel: the maximum is the channel itself

  auto none2 = erb_gains(*this, 2, MaskReduction::None, &shape);
  EXPECT_EQ(shape, "2,1,1,32");
  auto max2 = erb_gains(*this, 2, MaskReduction::Max, &shape);
  EXPECT_EQ(shape, "1,1,1,32");
  auto mean2 = erb_gains(*this, 2, MaskReduction::Mean, &shape);
  EXPECT_EQ(shape, "1,1,1,32");
  // Guards the comparisons below: if both rows were equal, the maximum and the mean would equal
  // either row, and a reduction that merely passed on one channel would go unnoticed.
  bool rows_differ = false;
  for (size_t b = 0; b < 32; ++b) {
    // The unreduced output is row 0's 32 bands followed by row 1's, so band b of row 1 sits at 32
    // + b.
    float a = none2[b], c = none2[32 + b];
    rows_differ |= a != c;
    EXPECT_FLOAT_EQ(max2[b], std::max(a, c)) << b;
    EXPECT_NEAR(mean2[b], (a + c) * 0.5f, 1e-6) << b;
    EXPECT_FLOAT_EQ(none2[b], none1[b]) << b;  // row 0 does not depend on row 1
  }
  EXPECT_TRUE(rows_differ);
}

TEST_F(StreamingNetworks, ReductionOutputsAreNamed) {
  for (auto [red, name] :
       {std::pair{MaskReduction::Max, "reduce_mask_max"},
        std::pair{MaskReduction::Mean, "reduce_mask_div_ch"}, std::pair{MaskReduction::None, "m"}}) {
    auto erb = build_erb_decoder(read("erb_dec.onnx"), geometry, 2, red);
    ASSERT_TRUE(erb.ok());
    auto outs = erb->outputs();
    ASSERT_EQ(outs.size(), 1u);
    // Finding the name is not enough, as it could belong to an inner node; the outlet must also be
    // the network's single output.
    auto found = erb->find_outlet(name);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_EQ(*found, outs[0]) << name;
  }
}

TEST_F(StreamingNetworks, BadBytesAreErrors) {
  // Must hold at least 1000 bytes, since the cut copy below takes its first 1000.
  const std::vector<uint8_t> whole = read("enc.onnx");
  // Empty, garbage, and a file cut short.
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xff, 0x01, 0x02, 0x03},
                            std::vector<uint8_t>(whole.begin(), whole.begin() + 1000)}) {
    EXPECT_FALSE(build_encoder(bytes, geometry, 1).ok());
    EXPECT_FALSE(build_erb_decoder(bytes, geometry, 1, MaskReduction::Max).ok());
    EXPECT_FALSE(build_df_decoder(bytes, geometry, 1).ok());
  }
}

TEST_F(StreamingNetworks, FactsThatContradictTheNetworkAreErrors) {
  ModelGeometry wrong = geometry;
  // The fixture networks have 32 bands. The mismatch has to surface from the build itself, before
  // a network is started.
  wrong.nb_erb = 24;
  auto enc = build_encoder(read("enc.onnx"), wrong, 1);
  EXPECT_FALSE(enc.ok());
}

TEST_F(StreamingNetworks, LogLines) {
  quenda::testing::LogCapture cap;
  ASSERT_TRUE(build_encoder(read("enc.onnx"), geometry, 1).ok());
  ASSERT_TRUE(build_erb_decoder(read("erb_dec.onnx"), geometry, 1, MaskReduction::None).ok());
  ASSERT_TRUE(build_df_decoder(read("df_dec.onnx"), geometry, 1).ok());
  auto debug = cap.at(spdlog::level::debug);
  auto info = cap.at(spdlog::level::info);
  // The encoder and the ERB decoder log two debug lines each, the DF decoder one. Asserted, as the
  // checks below index up to 4.
  ASSERT_EQ(debug.size(), 5u);
  EXPECT_EQ(debug[0], "Start init encoder.");
  EXPECT_EQ(debug[1], "Encoder input: \n feat_erb  [1,1,S,32,F32]\n feat_spec [1,2,S,96,F32]");
  EXPECT_EQ(debug[2], "Start init ERB decoder.");
  // The axis logged as S is the one that has length 1 in the frames OneChannelShapes runs.
  EXPECT_EQ(debug[3],
            "ERB decoder input: \n emb [1,S,512,F32]\n e3  [1,64,S,8,F32]\n e2  [1,64,S,8,F32]\n e1  "
            "[1,64,S,16,F32]\n e0  [1,64,S,32,F32]");
  EXPECT_EQ(debug[4], "Start init DF decoder.");
  EXPECT_EQ(info, (std::vector<std::string>{"Init encoder", "Init ERB decoder", "Init DF decoder"}));
}

}  // namespace
}  // namespace quenda::denoiser

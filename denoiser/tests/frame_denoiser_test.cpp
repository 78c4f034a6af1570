/*
 * Drives the denoiser from creation to output samples. Configuration text is edited by replace,
 * joined to the built-in networks by bundle_with, turned into a denoiser by make and fed hop by
 * hop by run; max_abs_diff_delayed then compares output with shifted input. Several tests push the
 * SNR bounds far out of range to force one processing path, so the expected samples are known
 * without knowing what the networks compute. A denoiser carries state from hop to hop, so tests
 * and table cases build their own and feed hops in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/ini/ini.hpp"
#include "quenda/testing/log_capture.hpp"

namespace quenda::denoiser {
namespace {

using testing::LogCapture;

// A configuration that matches the built-in networks' interface sizes.
const std::string kConfig = R"([df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
norm_tau = 1
lsnr_max = 35
lsnr_min = -15
min_nb_erb_freqs = 2
pad_mode = output
df_order = 5
df_lookahead = 2

[sorvane]
conv_lookahead = 2
conv_ch = 64

[train]
model = sorvane3
)";

// Changes the first match only. A pattern that is not found fails the test and returns the text
// unchanged, so an edit that no longer matches kConfig cannot pass unnoticed. EXPECT is used
// because gtest's ASSERT macros need a function returning void.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// The built-in networks with another configuration text.
ModelBundle bundle_with(const std::string& config_text) {
  // If the text does not parse, the failure is recorded and the bundle keeps the configuration it
  // was loaded with.
  ModelBundle bundle = load_embedded_bundle();
  auto config = ini::parse(config_text);
  EXPECT_TRUE(config.ok());
  if (config.ok()) bundle.config = std::move(config).value();
  return bundle;
}

FrameDenoiser make(const DenoiseSettings& settings = {}, const std::string& config = kConfig) {
  auto d = FrameDenoiser::create(bundle_with(config), settings);
  if (!d.ok()) ADD_FAILURE() << d.error().full();
  return std::move(d).value();
}

// Runs `input` (a whole number of hops) through `d`, one channel.
std::vector<float> run(FrameDenoiser& d, const std::vector<float>& input,
                       std::vector<float>* lsnr = nullptr) {
  // The output starts at zero and results are collected only for hops that succeed, so a caller
  // indexing lsnr by hop should check its size. The denoiser is not reset, so a second call would
  // continue the same stream.
  std::vector<float> out(input.size(), 0.0f);
  const std::size_t hop = d.geometry().hop_size;
  for (std::size_t h = 0; h + hop <= input.size(); h += hop) {
    auto r = d.process_hop(AudioBlock<const float>::contiguous(input.data() + h, 1, hop),
                           AudioBlock<float>::contiguous(out.data() + h, 1, hop));
    EXPECT_TRUE(r.ok());
    if (lsnr && r.ok()) lsnr->push_back(*r);
  }
  return out;
}

std::vector<float> noise(std::size_t n, float amplitude, uint32_t seed = 1) {
  std::vector<float> v(n);
  for (auto& x : v) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed repeats the same sequence on every
    // platform.
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 and subtracting 1
    // maps them to [-1, 1): 8388608 gives 0 and 12582912 gives 0.5, before scaling by the
    // amplitude.
    x = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// Largest error between out[i] and scale * in[i - delay]. The first delay samples have no matching
// input and are skipped, so a caller that cares about them must check them separately. The input
// must hold at least out.size() - delay samples.
float max_abs_diff_delayed(const std::vector<float>& out, const std::vector<float>& in, std::size_t delay,
                           float scale = 1.0f) {
  float worst = 0.0f;
  for (std::size_t i = delay; i < out.size(); ++i)
    worst = std::max(worst, std::fabs(out[i] - scale * in[i - delay]));
  return worst;
}

TEST(FrameDenoiserCreate, BuiltInArchiveWithEngineSettings) {
  // The capture has to exist before create runs, because the model line checked at the end is
  // logged during creation.
  LogCapture log;
  auto created = FrameDenoiser::create(load_embedded_bundle(), DenoiseSettings{});
  ASSERT_TRUE(created.ok()) << created.error().full();
  const FrameDenoiser& d = *created;
  const ModelGeometry& g = d.geometry();
  EXPECT_EQ(g.sr, 48000u);
  EXPECT_EQ(g.hop_size, 480u);
  EXPECT_EQ(g.fft_size, 960u);
  EXPECT_EQ(g.bin_count(), 481u);
  EXPECT_EQ(g.nb_erb, 32u);
  EXPECT_EQ(g.min_nb_erb_freqs, 2u);
  EXPECT_EQ(g.nb_df, 96u);
  EXPECT_EQ(g.df_order, 5u);
  EXPECT_EQ(g.conv_ch, 64u);
  EXPECT_EQ(g.norm_alpha, 0.99f);
  EXPECT_EQ(g.lookahead(), 2u);
  EXPECT_EQ(d.channels(), 1u);
  EXPECT_FALSE(d.attenuation_limit().has_value());
  // 1440 is the 960 - 480 = 480 samples of window overlap plus two lookahead hops of 480. The
  // delay comparisons further down rely on this number.
  EXPECT_EQ(d.latency_samples(), 1440u);
  EXPECT_EQ(d.quiet_frames(), 0u);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Running with model type sorvane3 lookahead 2"));
}

TEST(FrameDenoiserCreate, AttenuationLimitTable) {
  struct Case {
    float db;
    std::optional<float> limit;
    const char* info;
    bool warned;
  };
  // The sign of the setting is ignored: 20 and -20 both give 10^(-20/20) = 0.1. At 100 dB there is
  // no limit at all, so the optional is empty. At 0.005 dB the formula would give about 0.9994,
  // but the value is expected to be exactly 1, with a warning in place of the info line.
  const Case cases[] = {
      {-20.0f, 0.1f, "Running with an attenuation limit of 20 dB", false},
      {20.0f, 0.1f, "Running with an attenuation limit of 20 dB", false},
      {6.0f, std::pow(10.0f, 6.0f / -20.0f), "Running with an attenuation limit of 6 dB", false},
      {100.0f, std::nullopt, nullptr, false},
      {-100.0f, std::nullopt, nullptr, false},
      {0.0f, 1.0f, nullptr, true},
      {0.005f, 1.0f, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    LogCapture log;
    DenoiseSettings s;
    s.attenuation_limit_db = c.db;
    FrameDenoiser d = make(s);
    ASSERT_EQ(d.attenuation_limit().has_value(), c.limit.has_value());
    if (c.limit) {
      EXPECT_FLOAT_EQ(*d.attenuation_limit(), *c.limit);
    }
    std::vector<std::string> infos;
    // Creation also logs the model type at info level, so lines are filtered by their prefix
    // before being counted.
    for (auto& line : log.at(spdlog::level::info))
      if (line.rfind("Running with an attenuation", 0) == 0) infos.push_back(line);
    if (c.info) {
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0], c.info);
    } else {
      EXPECT_TRUE(infos.empty());
    }
    EXPECT_EQ(log.contains(spdlog::level::warn,
                           "Attenuation limit too strong. No noise reduction will be performed"),
              c.warned);
  }
}

TEST(FrameDenoiserCreate, ConfigurationFallbacksAndParseErrors) {
  // df_order only in the network section is used from there; 4 does not fit
  // the built-in deep-filter decoder, which names the value read.
  const std::string no_df_order = replace(kConfig, "df_order = 5\n", "");
  // The conv_ch line sits in the sorvane section, so text inserted after it lands in that section.
  // This moves df_order there without rewriting the configuration.
  FrameDenoiser d = make({}, replace(no_df_order, "conv_ch = 64\n", "conv_ch = 64\ndf_order = 5\n"));
  EXPECT_EQ(d.geometry().df_order, 5u);
  auto four = FrameDenoiser::create(
      bundle_with(replace(no_df_order, "conv_ch = 64\n", "conv_ch = 64\ndf_order = 4\n")), {});
  ASSERT_FALSE(four.ok());
  EXPECT_NE(four.error().message().find("df_order = 4"), std::string::npos) << four.error().message();

  // A df_order in `df` that does not parse is an error, whatever `sorvane` holds.
  auto bad = FrameDenoiser::create(bundle_with(replace(replace(kConfig, "df_order = 5", "df_order = five"),
                                                       "conv_ch = 64\n", "conv_ch = 64\ndf_order = 5\n")),
                                   {});
  EXPECT_FALSE(bad.ok());

  // norm_alpha is used unchanged and norm_tau is then not needed.
  FrameDenoiser alpha = make({}, replace(kConfig, "norm_tau = 1", "norm_alpha = 0.9"));
  EXPECT_EQ(alpha.geometry().norm_alpha, 0.9f);

  // Neither key: the thread stops.
  EXPECT_THROW((void)FrameDenoiser::create(bundle_with(replace(kConfig, "norm_tau = 1\n", "")), {}), Panic);
  // A missing section stops too.
  EXPECT_THROW(
      (void)FrameDenoiser::create(bundle_with(replace(kConfig, "[train]\nmodel = sorvane3\n", "")), {}),
      Panic);
  // A size with a decimal point is an error value.
  EXPECT_FALSE(
      FrameDenoiser::create(bundle_with(replace(kConfig, "hop_size = 480", "hop_size = 480.0")), {}).ok());
}

TEST(FrameDenoiserCreate, ModelTypeIsCheckedAfterTheNetworks) {
  auto old = FrameDenoiser::create(bundle_with(replace(kConfig, "model = sorvane3", "model = sorvane2")), {});
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(),
            "Sorvane2 models are deprecated. Please use version v0.3.1 for these models.");

  // The model name is matched with case: a capital S is an unsupported type, not a variant of
  // sorvane3.
  auto capital =
      FrameDenoiser::create(bundle_with(replace(kConfig, "model = sorvane3", "model = Sorvane3")), {});
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().message(), "Unsupported model type Sorvane3");

  // A broken network is reported before a wrong model type.
  ModelBundle broken = bundle_with(replace(kConfig, "model = sorvane3", "model = sorvane2"));
  // An empty decoder cannot be loaded, so this bundle has two faults at once and the message shows
  // which one is reported.
  broken.df_dec.clear();
  auto result = FrameDenoiser::create(std::move(broken), {});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message(),
            "Sorvane2 models are deprecated. Please use version v0.3.1 for these models.");
}

TEST(ProcessHop, SilentHopsWithoutGainsAreBypassedFromTheFourth) {
  DenoiseSettings s;
  s.max_lsnr_gain_db = -1000.0f;  // every frame is "too clean": no gains
  FrameDenoiser d = make(s);
  std::vector<float> silent(480, 0.0f);
  std::vector<float> out(480, 7.0f);
  // Each of these hops adds two to the count, one for being silent and one for getting no gains.
  // The fourth adds only one, reaching 7, because the bypass returns before the gain stage is
  // decided.
  const uint64_t expected_counts[] = {2, 4, 6};
  for (uint64_t expected : expected_counts) {
    auto r = d.process_hop(AudioBlock<const float>::contiguous(silent.data(), 1, 480),
                           AudioBlock<float>::contiguous(out.data(), 1, 480));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(*r, -15.0f);
    EXPECT_EQ(d.quiet_frames(), expected);
  }
  // Refilling with 7 proves that the bypass writes zeros itself and does not leave the caller's
  // buffer as it was.
  std::fill(out.begin(), out.end(), 7.0f);
  auto bypassed = d.process_hop(AudioBlock<const float>::contiguous(silent.data(), 1, 480),
                                AudioBlock<float>::contiguous(out.data(), 1, 480));
  ASSERT_TRUE(bypassed.ok());
  EXPECT_EQ(*bypassed, -15.0f);
  EXPECT_EQ(d.quiet_frames(), 7u);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));

  // Sound again: the counter is cleared and the hop processed (no gains: 1).
  auto loud = noise(480, 0.1f);
  auto r = d.process_hop(AudioBlock<const float>::contiguous(loud.data(), 1, 480),
                         AudioBlock<float>::contiguous(out.data(), 1, 480));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(*r, -15.0f);
  EXPECT_EQ(d.quiet_frames(), 1u);
}

TEST(ProcessHop, SilenceWithTheEngineSettingsIsNeverBypassed) {
  FrameDenoiser d = make();
  std::vector<float> lsnr;
  // Twelve hops are well past the fourth, where the bypass starts in the test above. The count
  // still ends at 0, so a silent frame that goes on to receive gains does not build up towards the
  // bypass.
  run(d, std::vector<float>(480 * 12, 0.0f), &lsnr);
  ASSERT_EQ(lsnr.size(), 12u);
  for (float v : lsnr) {
    EXPECT_GE(v, -15.0f);
    EXPECT_LE(v, 35.0f);
  }
  EXPECT_EQ(d.quiet_frames(), 0u);
}

TEST(ProcessHop, SilenceThresholdAndNaNSamples) {
  // Find two sample values whose squares over 480 samples are exactly the
  // threshold in float arithmetic (one alone may step over it).
  float v = std::sqrt(1e-7f * 480.0f);
  for (int i = 0; i < 50; ++i) v = std::nextafter(v, 0.0f);
  float w = 0.0f;
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i, v = std::nextafter(v, 1.0f)) {
    for (int k = 0; k < 4000 && !found; ++k) {
      w = static_cast<float>(k) * 1e-7f;
      found = (v * v + w * w) / 480.0f == 1e-7f;
    }
  }
  ASSERT_TRUE(found);
  DenoiseSettings s;
  s.max_lsnr_gain_db = -1000.0f;
  FrameDenoiser d = make(s);
  std::vector<float> hop(480, 0.0f);
  hop[17] = v;
  hop[18] = w;
  std::vector<float> out(480);
  ASSERT_TRUE(d.process_hop(AudioBlock<const float>::contiguous(hop.data(), 1, 480),
                            AudioBlock<float>::contiguous(out.data(), 1, 480))
                  .ok());
  EXPECT_EQ(d.quiet_frames(), 1u);  // not silent (0), then no gains (+1)

  // Two silent hops bring the count near the bypass (each counts as quiet
  // and as without gains).
  const std::vector<float> silent(480, 0.0f);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(d.process_hop(AudioBlock<const float>::contiguous(silent.data(), 1, 480),
                              AudioBlock<float>::contiguous(out.data(), 1, 480))
                    .ok());
  // One from the first hop plus two for each silent hop makes 5. Another silent hop would raise
  // the count to at least 6, which is what lets the check after the NaN hop tell the two outcomes
  // apart.
  ASSERT_EQ(d.quiet_frames(), 5u);
  LogCapture log;
  std::vector<float> with_nan(480, 0.0f);
  with_nan[3] = std::numeric_limits<float>::quiet_NaN();
  (void)d.process_hop(AudioBlock<const float>::contiguous(with_nan.data(), 1, 480),
                      AudioBlock<float>::contiguous(out.data(), 1, 480));
  EXPECT_LE(d.quiet_frames(), 1u);  // cleared by the NaN hop
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());
}

TEST(ProcessHop, ClippingWarning) {
  struct Case {
    float peak;
    bool warned;
  };
  // The noise stays within 0.1, so the planted sample is the peak. 0.9999 would also print as
  // 1.000 with three decimals, so its case shows that no warning was logged, not merely one with
  // other text. The -1 case shows that the magnitude counts.
  for (const Case& c : {Case{0.9999f, false}, Case{1.0f, true}, Case{-1.0f, true}}) {
    SCOPED_TRACE(c.peak);
    FrameDenoiser d = make();
    LogCapture log;
    std::vector<float> hop = noise(480, 0.1f);
    hop[100] = c.peak;
    std::vector<float> out(480);
    (void)d.process_hop(AudioBlock<const float>::contiguous(hop.data(), 1, 480),
                        AudioBlock<float>::contiguous(out.data(), 1, 480));
    EXPECT_EQ(log.contains(spdlog::level::warn, "Possible clipping detected (1.000)."), c.warned);
  }
}

TEST(ProcessHop, PassThroughIsBitExact) {
  DenoiseSettings s;
  // A limit of 0 dB becomes a factor of 1, meaning no noise reduction. The input must then come
  // back equal to the last bit and without the 1440-sample delay, and each hop reports 35, the
  // configured lsnr_max.
  s.attenuation_limit_db = 0.0f;
  FrameDenoiser d = make(s);
  auto input = noise(480 * 6, 0.3f);
  std::vector<float> lsnr;
  auto out = run(d, input, &lsnr);
  EXPECT_EQ(out, input);
  EXPECT_EQ(lsnr, std::vector<float>(6, 35.0f));
}

TEST(ProcessHop, WithoutGainsOrFilterTheInputComesOutDelayed) {
  DenoiseSettings s;
  s.max_lsnr_gain_db = -1000.0f;  // no gains, no deep filter
  FrameDenoiser d = make(s);
  auto input = noise(480 * 20, 0.3f);
  auto out = run(d, input);
  // Unlike the pass-through case, the samples do go through the transforms, so the latency applies
  // and a small rounding error is allowed.
  EXPECT_LT(max_abs_diff_delayed(out, input, 1440), 1e-5f);
}

TEST(ProcessHop, ZeroGainsBelowTheLowerBoundAndTheAttenuationMix) {
  auto input = noise(480 * 20, 0.3f);
  DenoiseSettings s;
  s.min_lsnr_db = 1000.0f;  // every frame is below: zero gains, no deep filter
  FrameDenoiser silent = make(s);
  auto out = run(silent, input);
  for (float x : out) ASSERT_EQ(x, 0.0f);

  // With a limit the output is limit x the noisy reference.
  s.attenuation_limit_db = 6.0f;
  FrameDenoiser mixed = make(s);
  auto mixed_out = run(mixed, input);
  // The denoised part is zero, so only the mixed-in reference remains: 6 dB gives a factor of
  // about 0.501, and the output is the delayed input times that.
  EXPECT_LT(max_abs_diff_delayed(mixed_out, input, 1440, *mixed.attenuation_limit()), 1e-5f);
}

std::vector<uint8_t> read_fixture(const std::string& relative) {
  // Binary mode and the stream buffer iterators keep the bytes unchanged, with no whitespace
  // skipped. A missing file fails the test and yields an empty vector.
  std::ifstream in(std::string(QUENDA_SOURCE_DIR) + "/platform/nn/tests/fixtures/" + relative,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decoders whose gains are all 1 and whose deep filter takes, with weight 1,
// the tap holding the same frame as the gained target: the denoiser then
// reproduces its input, delayed by exactly its latency.
TEST(ProcessHop, UnityNetworksReproduceTheInputDelayedByTheLatency) {
  ModelBundle bundle;
  bundle.enc = read_fixture("full/enc.onnx");
  bundle.erb_dec = read_fixture("unity/erb_dec_unity.onnx");
  bundle.df_dec = read_fixture("unity/df_dec_unity.onnx");
  auto config = ini::parse(kConfig);
  ASSERT_TRUE(config.ok());
  bundle.config = std::move(config).value();
  auto created = FrameDenoiser::create(std::move(bundle), DenoiseSettings{});
  ASSERT_TRUE(created.ok()) << created.error().full();
  FrameDenoiser& d = *created;
  auto input = noise(480 * 40, 0.5f, 7);
  std::vector<float> lsnr;
  auto out = run(d, input, &lsnr);
  // Every frame went through both stages (the encoder's SNR is inside the
  // engine's window), so the identity comes from the networks, not a bypass.
  for (float v : lsnr) ASSERT_TRUE(stages_for(v, -15.0f, 35.0f, 35.0f).deep_filter) << v;
  EXPECT_LT(max_abs_diff_delayed(out, input, 1440), 1e-5f);
  // The comparison above skips the first 1440 samples, so the start-up stretch is checked here to
  // be near silence.
  for (std::size_t i = 0; i < 1440; ++i) ASSERT_LT(std::fabs(out[i]), 1e-6f) << i;
  // And not delayed by any other amount.
  EXPECT_GT(max_abs_diff_delayed(out, input, 1440 - 480), 0.1f);
}

// The widths 1 and 2 give bin 0 the first gain and bins 1 and 2 the second. Channels lie one after
// another, so channel 1 starts at index 3. With a single row both channels use 2 and 3; with two
// rows channel 1 takes 5 and 7 instead.
TEST(ApplyFrameGains, OneRowServesEveryChannelAndRowsPairOtherwise) {
  const std::vector<std::size_t> widths = {1, 2};
  const std::size_t bins = 3;
  std::vector<Complex> target(2 * bins, Complex(1.0f, 1.0f));
  const std::vector<float> one_row = {2.0f, 3.0f};
  apply_frame_gains(widths, target, bins, one_row, 1, 2);
  EXPECT_EQ(target[0], Complex(2.0f, 2.0f));
  EXPECT_EQ(target[2], Complex(3.0f, 3.0f));
  EXPECT_EQ(target[3], Complex(2.0f, 2.0f));
  EXPECT_EQ(target[5], Complex(3.0f, 3.0f));

  std::vector<Complex> paired(2 * bins, Complex(1.0f, 1.0f));
  const std::vector<float> two_rows = {2.0f, 3.0f, 5.0f, 7.0f};
  apply_frame_gains(widths, paired, bins, two_rows, 2, 2);
  EXPECT_EQ(paired[1], Complex(3.0f, 3.0f));
  EXPECT_EQ(paired[3], Complex(5.0f, 5.0f));
  EXPECT_EQ(paired[4], Complex(7.0f, 7.0f));
}

TEST(ProcessHop, MultiChannelRowsAreIndependent) {
  DenoiseSettings s;
  s.channels = 2;
  s.max_lsnr_gain_db = -1000.0f;
  FrameDenoiser d = make(s);
  EXPECT_EQ(d.channels(), 2u);
  auto a = noise(480 * 10, 0.3f, 1);
  auto b = noise(480 * 10, 0.2f, 2);
  std::vector<float> out_a(a.size()), out_b(b.size());
  for (std::size_t h = 0; h < a.size(); h += 480) {
    // Both channels share one buffer, all 480 samples of the first followed by all 480 of the
    // second. Different seeds and amplitudes make any mixing between them show up as an error.
    std::vector<float> in(2 * 480), out(2 * 480);
    std::copy_n(a.begin() + h, 480, in.begin());
    std::copy_n(b.begin() + h, 480, in.begin() + 480);
    ASSERT_TRUE(d.process_hop(AudioBlock<const float>::contiguous(in.data(), 2, 480),
                              AudioBlock<float>::contiguous(out.data(), 2, 480))
                    .ok());
    std::copy_n(out.begin(), 480, out_a.begin() + h);
    std::copy_n(out.begin() + 480, 480, out_b.begin() + h);
  }
  EXPECT_LT(max_abs_diff_delayed(out_a, a, 1440), 1e-5f);
  EXPECT_LT(max_abs_diff_delayed(out_b, b, 1440), 1e-5f);
}

}  // namespace
}  // namespace quenda::denoiser

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "pipeline/render_source.hpp"
#include "virtual_mic/render_callbacks.hpp"

namespace quenda::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A render source over a fresh output ring; the test plays the denoiser by
// writing into the producer end.
struct Rig {
  explicit Rig(double cable_rate = 48000.0, std::size_t channels = 1) {
    auto [p, c] = SampleRing::create();
    producer = std::make_unique<SampleProducer>(std::move(p));
    cb = std::make_unique<RenderCallback>(RenderCallback::create(
        RenderSource::create(48000.0, cable_rate, 480, std::move(c), stats), channels));
  }
  RenderSource& source() { return cb->source; }
  // Writes samples numbered from `next` on (value = index / 65536).
  void supply(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(producer->push(value(next++)));
  }
  static float value(std::size_t i) { return static_cast<float>(i % 60000) / 65536.0f; }
  std::vector<float> pull(std::size_t n) {
    std::vector<float> out(n, -7.0f);
    source().pull(out);
    return out;
  }

  std::shared_ptr<AudioStats> stats = std::make_shared<AudioStats>();
  std::unique_ptr<SampleProducer> producer;
  std::unique_ptr<RenderCallback> cb;
  std::size_t next = 0;
};

TEST(RenderSource, TargetsComeFromTheFirstRequest) {
  Rig rig;
  EXPECT_FALSE(rig.source().targets_set());
  rig.pull(480);
  EXPECT_TRUE(rig.source().targets_set());
  EXPECT_EQ(rig.source().setpoint(), 624.0);
  EXPECT_EQ(rig.source().high_mark(), 1584.0);
  rig.pull(128);  // later requests never move them
  EXPECT_EQ(rig.source().high_mark(), 1584.0);

  Rig cable44(44100.0);
  EXPECT_DOUBLE_EQ(cable44.source().step(), 48000.0 / 44100.0);
  cable44.pull(441);
  EXPECT_DOUBLE_EQ(cable44.source().setpoint(), 48000.0 / 44100.0 * 441 + 144);
  EXPECT_DOUBLE_EQ(cable44.source().high_mark(), 480 + 2 * (48000.0 / 44100.0 * 441) + 144);
}

TEST(RenderSource, PrimesWithSilenceUntilTheHighMark) {
  Rig rig;
  EXPECT_EQ(rig.pull(480), std::vector<float>(480, 0.0f));  // empty ring: priming, no underrun
  EXPECT_EQ(rig.stats->underruns.load(), 0u);
  rig.supply(1583);
  EXPECT_EQ(rig.pull(480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(rig.stats->render_fill(), 1583.0);
  EXPECT_TRUE(rig.source().priming());
  rig.supply(1);
  const auto out = rig.pull(480);
  EXPECT_FALSE(rig.source().priming());
  EXPECT_EQ(rig.stats->render_fill(), 1584.0);
  // Nothing was consumed while priming: output is the ring's start, 12
  // samples late through the resampler.
  for (std::size_t k = 0; k < 480; ++k) ASSERT_NEAR(out[k], k >= 12 ? Rig::value(k - 12) : 0.0f, 1e-6f) << k;
  EXPECT_EQ(rig.stats->underruns.load(), 0u);
  EXPECT_EQ(rig.stats->overruns.load(), 0u);
}

TEST(RenderSource, CatchUpDropsTheSurplusAboveTheHighMark) {
  struct Case {
    std::size_t fill;
    std::size_t left_after;
    std::uint64_t overruns;
  };
  for (const Case c : {Case{4000, 4000 - 2416 - 480, 1}, Case{3984, 3984 - 480, 0}}) {
    SCOPED_TRACE(c.fill);
    Rig rig;
    rig.supply(c.fill);
    const auto out = rig.pull(480);
    EXPECT_EQ(rig.stats->overruns.load(), c.overruns);
    EXPECT_EQ(rig.stats->render_fill(), static_cast<double>(c.fill));
    rig.pull(0);  // an empty request only measures the fill
    EXPECT_EQ(rig.stats->render_fill(), static_cast<double>(c.left_after));
    // After a drop, playback continues from sample `fill - high_mark`.
    const std::size_t first = c.overruns ? 2416 : 0;
    EXPECT_NEAR(out[100], Rig::value(first + 100 - 12), 1e-6f);
  }
}

TEST(RenderSource, EmptyRingMidRequestUnderrunsAndPrimesAgain) {
  Rig rig;
  rig.supply(1584);
  rig.pull(480);
  rig.pull(480);
  rig.pull(480);  // 144 left
  const auto out = rig.pull(480);
  EXPECT_EQ(rig.stats->underruns.load(), 1u);
  EXPECT_TRUE(rig.source().priming());
  for (std::size_t k = 0; k < 144; ++k) ASSERT_NEAR(out[k], Rig::value(1440 + k - 12), 1e-6f) << k;
  for (std::size_t k = 144; k < 480; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  // Silent until the fill is back at the high mark.
  rig.supply(1000);
  EXPECT_EQ(rig.pull(480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(rig.stats->underruns.load(), 1u);
  rig.supply(584);
  const auto resumed = rig.pull(480);
  EXPECT_FALSE(rig.source().priming());
  EXPECT_NE(resumed[200], 0.0f);
}

TEST(RenderSource, CorrectionFollowsTheWindowMinimum) {
  struct Case {
    double min_fill;
    double correction;
  };
  for (const Case c :
       {Case{724, 0.001}, Case{524, -0.001}, Case{674, 0.0005}, Case{624, 0.0}, Case{2000, 0.001}}) {
    SCOPED_TRACE(c.min_fill);
    Rig rig;
    rig.supply(1584);
    rig.pull(480);  // starts the window: min 1104, 480 consumed
    // Nine more requests; before each, top the ring up to 480 above the wanted
    // minimum projected fill (fill - need), once exactly at it.
    for (int i = 0; i < 9; ++i) {
      const std::size_t target = static_cast<std::size_t>(c.min_fill) + 480 + (i == 4 ? 0 : 200);
      rig.pull(0);
      const auto fill = static_cast<std::size_t>(rig.stats->render_fill());
      ASSERT_LE(fill, target);
      rig.supply(target - fill);
      EXPECT_EQ(rig.source().correction(), 0.0) << "only after 4800 consumed samples";
      rig.pull(480);
    }
    EXPECT_NEAR(rig.source().correction(), c.correction, 1e-12);
  }
}

TEST(RenderSource, CorrectionScalesTheStepFromTheNextRequest) {
  Rig rig;
  rig.supply(1584);
  rig.pull(480);
  for (int i = 0; i < 9; ++i) {
    rig.supply(480);
    rig.pull(480);
  }
  // Window minimum 1104, far above the set point 624: the bound applies.
  ASSERT_EQ(rig.source().correction(), 0.001);
  rig.pull(0);
  const double fill_before = rig.stats->render_fill();
  for (int i = 0; i < 9; ++i) {  // 9 x 480 x 1.001 < 4800: no new correction yet
    rig.supply(480);
    rig.pull(480);
  }
  rig.pull(0);
  ASSERT_EQ(rig.source().correction(), 0.001);
  const double consumed = 9 * 480 + fill_before - rig.stats->render_fill();
  // 9 x 480 x 1.001 = 4324.3 input samples instead of 4320.
  EXPECT_GE(consumed, 4323.0);
  EXPECT_LE(consumed, 4326.0);
  EXPECT_EQ(rig.stats->underruns.load(), 0u);
}

struct I16Case {
  float x;
  std::int16_t expected;
};
struct I32Case {
  float x;
  std::int32_t expected;
};

TEST(RenderConversions, SixteenBit) {
  for (const I16Case c : {I16Case{1.0f, 32767},
                          {-1.0f, -32768},
                          {0.5f, 16384},
                          {kNaN, 0},
                          {kInf, 32767},
                          {-kInf, -32768},
                          {-0.00001f, 0},
                          {0.99999f, 32767},
                          {-0.75f, -24576},
                          {2.0f, 32767}}) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(render_sample_i16(c.x), c.expected);
  }
}

TEST(RenderConversions, ThirtyTwoBit) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  for (const I32Case c : {I32Case{1.0f, max},
                          {-1.0f, min},
                          {0.5f, 1 << 30},
                          {kNaN, 0},
                          {kInf, max},
                          {-kInf, min},
                          {-2.0f, min},
                          {0.99999994f, 2147483520},
                          {-1e-10f, 0}}) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(render_sample_i32(c.x), c.expected);
  }
}

TEST(RenderCallbacks, EverySampleGoesToEveryChannel) {
  Rig rig(48000.0, 2);
  rig.supply(4000);                                // catch-up leaves playback at the high mark
  std::vector<std::int16_t> i16(2 * 480 + 1, 99);  // one stray sample of a partial frame
  render_i16(*rig.cb, i16);
  for (std::size_t j = 0; j < 480; ++j) ASSERT_EQ(i16[2 * j], i16[2 * j + 1]) << j;
  EXPECT_EQ(i16.back(), 0);
  EXPECT_EQ(i16[2 * 100], render_sample_i16(Rig::value(2416 + 100 - 12)));

  std::vector<float> f32(2 * 480);
  render_f32(*rig.cb, f32);
  for (std::size_t j = 0; j < 480; ++j) {
    ASSERT_EQ(f32[2 * j], f32[2 * j + 1]);
    ASSERT_NEAR(f32[2 * j], Rig::value(2416 + 480 + j - 12), 1e-6f);
  }
  std::vector<std::int32_t> i32(2 * 480);
  render_i32(*rig.cb, i32);
  for (std::size_t j = 0; j < 480; ++j) ASSERT_EQ(i32[2 * j], i32[2 * j + 1]);
  EXPECT_NE(i32[2 * 300], 0);
}

TEST(RenderCallbacks, LongBuffersArePulledInChunks) {
  Rig rig(48000.0, 1);
  // The first chunk (8192 frames) fixes the high mark at 480 + 2 x 8192 + 144.
  rig.supply(18000);
  std::vector<float> out(kCallbackChunkFrames + 5000, -7.0f);
  render_f32(*rig.cb, out);
  EXPECT_EQ(rig.source().high_mark(), 480.0 + 2 * 8192 + 144);
  EXPECT_EQ(rig.stats->underruns.load(), 0u);
  EXPECT_EQ(rig.stats->overruns.load(), 0u);
  // One continuous stream across the chunk boundary: the first chunk is the
  // input 12 samples late; the second runs with the correction the first one
  // earned (its window minimum sat far above the set point), so it reads
  // 0.1 % faster and drifts ahead by up to 5 samples.
  for (std::size_t j = 12; j < kCallbackChunkFrames; ++j) ASSERT_NEAR(out[j], Rig::value(j - 12), 1e-5f) << j;
  for (std::size_t j = kCallbackChunkFrames; j < out.size(); ++j) {
    const double lead = (out[j] - Rig::value(j - 12)) * 65536.0;
    ASSERT_GE(lead, -0.01) << j;
    ASSERT_LE(lead, 5.01) << j;
  }
}

TEST(RenderCallbacks, StreamErrorSetsTheFailedFlag) {
  std::atomic<bool> failed{false};
  on_stream_error(failed);
  EXPECT_TRUE(failed.load());
}

}  // namespace
}  // namespace quenda::engine

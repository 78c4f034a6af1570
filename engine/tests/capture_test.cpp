/*
 * Exercises the capture path without an audio device, from raw callback buffers through the sink
 * to the sample ring. A test builds a Rig, hands samples to a callback function or straight to the
 * sink, then drains the ring and reads the shared statistics and the wake-up token. The callback
 * tests cover format conversion, channel picking and chunking; the sink tests cover peak, overrun,
 * stride and resampling rules. No second thread is involved, so results can be compared right
 * after a push.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "microphone/capture_callbacks.hpp"
#include "pipeline/capture_sink.hpp"

namespace quenda::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A capture sink at equal rates with the consumer end kept for inspection.
struct Rig {
  // The default member initialisers below run before this body, so waker and stats already exist
  // when the sink receives them. The callback starts with one channel; tests for interleaved input
  // overwrite cb->channels.
  explicit Rig(double mic_rate = 48000.0, double model_rate = 48000.0) {
    auto [producer, consumer] = SampleRing::create();
    ring = std::make_unique<SampleConsumer>(std::move(consumer));
    cb = std::make_unique<CaptureCallback>(CaptureCallback::create(
        CaptureSink::create(mic_rate, model_rate, std::move(producer), waker, stats), 1));
  }
  // Popping empties the ring, so a second drain in the same test returns only what was pushed in
  // between.
  std::vector<float> drain() {
    std::vector<float> out;
    float x;
    while (ring->pop(x)) out.push_back(x);
    return out;
  }
  // The zero time-out turns the park into a poll: it tells whether a wake-up is pending and does
  // not hold up the test.
  bool woken() { return waker->park_timeout(std::chrono::nanoseconds(0)); }

  std::shared_ptr<rt::Parker> waker = std::make_shared<rt::Parker>();
  std::shared_ptr<AudioStats> stats = std::make_shared<AudioStats>();
  std::unique_ptr<SampleConsumer> ring;
  std::unique_ptr<CaptureCallback> cb;
};

TEST(CaptureCallbacks, ConvertChannelZeroOfEachFormat) {
  Rig rig;
  rig.cb->channels = 2;
  // Interleaved stereo: the second value of a pair belongs to channel 1 and must not show up in
  // the result. Full scale is 32768, so -32768 gives -1.0 and 16384 gives 0.5, while 32767 stays
  // just below 1.0.
  const std::int16_t i16[] = {-32768, 111, 32767, 222, 0, 333, 16384, 444};
  capture_i16(*rig.cb, i16);
  EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));
  EXPECT_NEAR(32767.0f / 32768.0f, 0.999969f, 1e-6f);

  const std::int32_t i32[] = {
      std::numeric_limits<std::int32_t>::min(), 5, std::numeric_limits<std::int32_t>::max(), 6, 1 << 30, 7};
  capture_i32(*rig.cb, i32);
  // Dividing by 2^31 sends 1 << 30 to 0.5. The largest 32-bit value comes out as exactly 1.0
  // because a float has too few mantissa bits to hold 2147483647 and rounds it up to 2^31.
  EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 1.0f, 0.5f}));

  const float f32[] = {0.25f, 9.0f, -0.125f, 9.0f, 3.5f, 9.0f};
  capture_f32(*rig.cb, f32);
  // Float input passes through unscaled and unclipped: 3.5 stays 3.5 in the ring, although the
  // reported peak stops at 1.0 (see PeakRules).
  EXPECT_EQ(rig.drain(), (std::vector<float>{0.25f, -0.125f, 3.5f}));
}

TEST(CaptureCallbacks, LongBuffersGoThroughInChunksInOrder) {
  Rig rig;
  rig.cb->channels = 3;
  // Two full chunks and a short one of 123 frames, so the data crosses a chunk border twice and
  // ends in a partly filled chunk.
  constexpr std::size_t frames = 2 * kCallbackChunkFrames + 123;
  std::vector<float> data(frames * 3 + 2, -9.0f);  // two stray samples of a partial frame
  // Only channel 0 gets the ramp; a wrong offset after a chunk border would pick up -9 or a ramp
  // value from another frame.
  for (std::size_t j = 0; j < frames; ++j) data[j * 3] = static_cast<float>(j) / frames;
  capture_f32(*rig.cb, data);
  const auto got = rig.drain();
  // The two trailing samples do not make up a frame of three channels, so they add nothing.
  ASSERT_EQ(got.size(), frames);
  for (std::size_t j = 0; j < frames; ++j) ASSERT_EQ(got[j], static_cast<float>(j) / frames) << j;
  EXPECT_TRUE(rig.woken());
}

TEST(CaptureCallbacks, ZeroChannelsCountAsOne) {
  Rig rig;
  auto [producer, consumer] = SampleRing::create();
  auto cb = CaptureCallback::create(
      CaptureSink::create(48000, 48000, std::move(producer), rig.waker, rig.stats), 0);
  EXPECT_EQ(cb.channels, 1u);
  EXPECT_EQ(cb.scratch.size(), kCallbackChunkFrames);
}

// One push and the peak it must leave behind. The comparison is exact, as the peak is one of the
// input magnitudes, 1 or 0.
struct PeakCase {
  std::vector<float> samples;
  float expected;
};

TEST(CaptureSink, PeakRules) {
  // The peak is the largest magnitude, capped at 1. NaN is passed over wherever it stands, so
  // {NaN, 0.3} gives 0.3 and NaN alone gives 0, while an infinity counts as 1.
  const PeakCase cases[] = {
      {{0.5f, kNaN, -0.7f}, 0.7f}, {{2.0f}, 1.0f},    {{kInf}, 1.0f}, {{-kInf, 0.2f}, 1.0f}, {{kNaN}, 0.0f},
      {{kNaN, 0.3f}, 0.3f},        {{-0.25f}, 0.25f}, {{}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.samples.size() << " samples, expected "
                                    << c.expected);
    // A fresh rig per case, since the peak would otherwise carry over from the case before.
    Rig rig;
    rig.cb->sink.push(c.samples);
    EXPECT_EQ(rig.stats->peak(), c.expected);
    EXPECT_TRUE(rig.woken());
  }
}

TEST(CaptureSink, PeakOnlyRisesUntilTaken) {
  Rig rig;
  const float a[] = {0.6f};
  const float b[] = {0.4f};
  const float none[] = {0.0f};
  rig.cb->sink.push(a);
  rig.cb->sink.push(b);
  EXPECT_EQ(rig.stats->peak(), 0.6f);
  rig.cb->sink.push(std::span<const float>());  // empty call: unchanged, still wakes
  EXPECT_EQ(rig.stats->peak(), 0.6f);
  EXPECT_TRUE(rig.woken());
  // Taking the peak also resets it, which is why the later push of 0.4 can set it although 0.4 had
  // no effect while 0.6 stood.
  EXPECT_EQ(rig.stats->take_peak(), 0.6f);
  rig.cb->sink.push(none);
  EXPECT_EQ(rig.stats->peak(), 0.0f);
  rig.cb->sink.push(b);
  EXPECT_EQ(rig.stats->peak(), 0.4f);
}

TEST(CaptureSink, FullRingDropsAndCountsEachSample) {
  Rig rig;
  // Leaves exactly 8 free slots, so of the 20 samples pushed next 8 fit and 12 are counted as
  // overruns.
  std::vector<float> fill(SampleRing::kCapacity - 8, 0.0f);
  rig.cb->sink.push(fill);
  EXPECT_EQ(rig.stats->overruns.load(), 0u);
  std::vector<float> twenty(20);
  for (std::size_t i = 0; i < 20; ++i) twenty[i] = 1.0f + i;
  rig.cb->sink.push(twenty);
  EXPECT_EQ(rig.stats->overruns.load(), 12u);
  const auto got = rig.drain();
  ASSERT_EQ(got.size(), SampleRing::kCapacity);
  // The head of the late block is kept and its tail dropped; samples already in the ring are not
  // overwritten.
  EXPECT_EQ(std::vector<float>(got.end() - 8, got.end()),
            std::vector<float>(twenty.begin(), twenty.begin() + 8));
}

TEST(CaptureSink, StrideTakesEveryStrideThSample) {
  const float data[] = {1, 2, 3, 4, 5, 6, 7};
  // Stride 3 over seven samples reads indices 0, 3 and 6. Stride 0 acts as 1, since a step of zero
  // would never advance.
  for (auto [stride, expected] : {std::pair<std::size_t, std::vector<float>>{2, {1, 3, 5, 7}},
                                  {3, {1, 4, 7}},
                                  {0, {1, 2, 3, 4, 5, 6, 7}},
                                  {1, {1, 2, 3, 4, 5, 6, 7}}}) {
    SCOPED_TRACE(stride);
    Rig rig;
    rig.cb->sink.push(data, stride);
    EXPECT_EQ(rig.drain(), expected);
  }
}

// The step is mic_rate / model_rate, the input samples used per output sample: 44100 / 48000 =
// 0.91875. The tap value is checked only in rows that resample.
struct RateCase {
  double mic_rate;
  bool resamples;
  double cutoff_row0_tap11;  // table value that identifies the cutoff
  double step;
};

TEST(CaptureSink, ResamplerOnlyWhenRatesDiffer) {
  // A relative difference of 5e-10 still counts as equal rates, yet step() reports the true
  // quotient. Going down from 96000 halves the cutoff to 0.5; going up leaves it at 1.
  const RateCase cases[] = {
      {48000, false, 0, 1.0},        {48000 * (1 + 5e-10), false, 0, 1.0 + 5e-10},
      {44100, true, 1.0, 0.91875},   {96000, true, 0.5, 2.0},
      {16000, true, 1.0, 1.0 / 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic_rate);
    Rig rig(c.mic_rate, 48000.0);
    const CaptureSink& sink = rig.cb->sink;
    EXPECT_EQ(sink.resampling(), c.resamples);
    EXPECT_NEAR(sink.step(), c.step, 1e-12);
    // Row 0's centre tap equals the cutoff for cutoffs 1 and 0.5 (sinc(0) x
    // window 1, normalised by a row sum that is 1 / cutoff).
    if (c.resamples) {
      EXPECT_NEAR(sink.resampler()->table_row(0)[11], c.cutoff_row0_tap11, 1e-3);
    }
  }
  // A rate quotient that is not a number means no resampler.
  Rig nan_rig(0.0, 0.0);
  EXPECT_FALSE(nan_rig.cb->sink.resampling());
}

TEST(CaptureSink, ResampledPushDeliversModelRateSamples) {
  for (auto [mic_rate, per_input] : {std::pair{16000.0, 3.0}, std::pair{96000.0, 0.5}}) {
    SCOPED_TRACE(mic_rate);
    Rig rig(mic_rate, 48000.0);
    std::vector<float> block(1600, 0.25f);
    rig.cb->sink.push(block);
    const auto got = rig.drain();
    // 1600 inputs become about 4800 samples from 16 kHz and about 800 from 96 kHz. One sample of
    // slack allows for where the last output position falls.
    EXPECT_NEAR(static_cast<double>(got.size()), 1600 * per_input, 1.0);
    // A constant input settles to the same constant once the delay line fills.
    for (std::size_t i = got.size() / 2; i < got.size(); ++i) ASSERT_NEAR(got[i], 0.25f, 1e-5f);
    EXPECT_EQ(rig.stats->peak(), 0.25f);  // peak of the raw samples
  }
}

}  // namespace
}  // namespace quenda::engine

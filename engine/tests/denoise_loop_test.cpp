#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "denoiser/denoise_loop.hpp"
#include "pipeline/capture_sink.hpp"
#include "quenda/common/panic.hpp"
#include "test_support.hpp"

namespace quenda::engine {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A park time-out no test reaches: a loop that returns from such a park was
// woken by a token, never by the clock.
constexpr auto kForever = std::chrono::hours(24);

// Runs denoise_loop on its own thread with both rings' outer ends kept here.
class LoopRig {
 public:
  LoopRig() {
    auto [in_p, in_c] = SampleRing::create();
    auto [out_p, out_c] = SampleRing::create();
    input = std::make_unique<SampleProducer>(std::move(in_p));
    output = std::make_unique<SampleConsumer>(std::move(out_c));
    loop_input_ = std::make_unique<SampleConsumer>(std::move(in_c));
    loop_output_ = std::make_unique<SampleProducer>(std::move(out_p));
  }
  ~LoopRig() { stop(); }

  void start(std::unique_ptr<HopProcessor> processor, std::chrono::nanoseconds park = kForever) {
    thread_ = std::thread([this, p = std::move(processor), park]() mutable {
      tid.store(current_tid());
      denoise_loop(std::move(p), std::move(*loop_input_), std::move(*loop_output_), stats, stop_flag, *parker,
                   park);
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
  }
  bool parked() { return blocked_in_futex(tid.load()); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_flag.store(true);
    parker->unpark();
    thread_.join();
  }

  std::shared_ptr<AudioStats> stats = std::make_shared<AudioStats>();
  std::shared_ptr<rt::Parker> parker = std::make_shared<rt::Parker>();
  std::atomic<bool> stop_flag{false};
  std::atomic<pid_t> tid{0};
  std::unique_ptr<SampleProducer> input;
  std::unique_ptr<SampleConsumer> output;

 private:
  std::unique_ptr<SampleConsumer> loop_input_;
  std::unique_ptr<SampleProducer> loop_output_;
  std::thread thread_;
};

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(DenoiseLoop, PartialHopParksWithoutProcessing) {
  LoopRig rig;
  std::atomic<int> calls{0};
  ASSERT_TRUE(rig.input->write(ramp(479, 0)));
  rig.start(std::make_unique<FakeProcessor>(480, 48000.0, [&](auto, auto) { ++calls; }));
  ASSERT_TRUE(eventually([&] { return rig.parked(); }));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(rig.output->available(), 0u);
  // A wake-up without a full hop only sends it back to its wait.
  rig.parker->unpark();
  ASSERT_TRUE(eventually([&] { return rig.parked(); }));
  EXPECT_EQ(calls.load(), 0);
  rig.stop();
  EXPECT_EQ(rig.stats->overruns.load(), 0u);
}

TEST(DenoiseLoop, ReadyHopsAreProcessedBackToBack) {
  LoopRig rig;
  ASSERT_TRUE(rig.input->write(ramp(960, 1)));
  std::atomic<int> calls{0};
  // Nothing ever unparks the loop here and its park never times out: both
  // hops must go through before it waits.
  rig.start(std::make_unique<FakeProcessor>(480, 48000.0, [&](auto in, auto out) {
    ++calls;
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = -in[i];
  }));
  ASSERT_TRUE(eventually([&] { return rig.output->available() == 960; }));
  ASSERT_TRUE(eventually([&] { return rig.parked(); }));
  EXPECT_EQ(calls.load(), 2);
  std::vector<float> got(960);
  ASSERT_TRUE(rig.output->read(got));
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(got[i], -(1.0f + i));
}

TEST(DenoiseLoop, CapturePushWakesTheParkedLoop) {
  LoopRig rig;
  rig.start(std::make_unique<FakeProcessor>(480, 48000.0, scale_by(2.0f)));
  ASSERT_TRUE(eventually([&] { return rig.parked(); }));
  // The capture sink writes the input ring and unparks the loop's parker.
  auto sink = CaptureSink::create(48000, 48000, std::move(*rig.input), rig.parker, rig.stats);
  const auto block = ramp(480, 0);
  sink.push(block);
  ASSERT_TRUE(eventually([&] { return rig.output->available() == 480; }));
  std::vector<float> got(480);
  ASSERT_TRUE(rig.output->read(got));
  EXPECT_EQ(got[479], 2.0f * 479);
}

TEST(DenoiseLoop, FullOutputRingDropsTheHopAndCountsOnce) {
  LoopRig rig;
  std::atomic<int> calls{0};
  rig.start(std::make_unique<FakeProcessor>(480, 48000.0, [&](auto in, auto out) {
    ++calls;
    std::copy(in.begin(), in.end(), out.begin());
  }));
  // 68 hops fill 32640 of 32768 slots; the 69th does not fit.
  for (int i = 0; i < 69; ++i) {
    const std::vector<float> hop(480, static_cast<float>(i));
    // The input ring holds fewer than 69 hops: wait for room when needed.
    ASSERT_TRUE(eventually([&] { return rig.input->write(hop); }));
    rig.parker->unpark();
  }
  ASSERT_TRUE(eventually([&] { return calls.load() == 69; }));
  ASSERT_TRUE(eventually([&] { return rig.stats->overruns.load() == 1; }));
  EXPECT_EQ(rig.output->available(), 68u * 480u);
  // The last sample in the ring belongs to hop 67: hop 68 was dropped whole.
  std::vector<float> all(68 * 480);
  ASSERT_TRUE(rig.output->read(all));
  EXPECT_EQ(all.back(), 67.0f);
}

TEST(DenoiseLoop, RecordsTheLongestProcessingTime) {
  LoopRig rig;
  std::atomic<int> calls{0};
  rig.start(std::make_unique<FakeProcessor>(480, 48000.0, [&](auto, auto) {
    // The first hop takes at least 3 ms; the sleep guarantees the minimum.
    if (calls.fetch_add(1) == 0) std::this_thread::sleep_for(3ms);
  }));
  ASSERT_TRUE(rig.input->write(std::vector<float>(960, 0.0f)));
  rig.parker->unpark();
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  rig.stop();
  EXPECT_GE(rig.stats->max_process_us.load(), 3000u);
}

TEST(DenoiseLoop, OutputBlockIsReusedWhenTheProcessorLeavesItAlone) {
  LoopRig rig;
  std::atomic<int> calls{0};
  rig.start(std::make_unique<FakeProcessor>(4, 48000.0, [&](auto in, auto out) {
    // Writes only on the first hop, as a processor that fails afterwards.
    if (calls.fetch_add(1) == 0) std::copy(in.begin(), in.end(), out.begin());
  }));
  ASSERT_TRUE(rig.input->write(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  rig.parker->unpark();
  ASSERT_TRUE(eventually([&] { return rig.output->available() == 8; }));
  std::vector<float> got(8);
  ASSERT_TRUE(rig.output->read(got));
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(DenoiseLoop, FirstBlockStartsZeroed) {
  LoopRig rig;
  rig.start(std::make_unique<FakeProcessor>(3, 48000.0, [](auto, auto) {}));
  ASSERT_TRUE(rig.input->write(std::vector<float>{5, 6, 7}));
  rig.parker->unpark();
  ASSERT_TRUE(eventually([&] { return rig.output->available() == 3; }));
  std::vector<float> got(3, -1.0f);
  ASSERT_TRUE(rig.output->read(got));
  EXPECT_EQ(got, (std::vector<float>{0, 0, 0}));
}

TEST(DenoiseLoop, ZeroHopIsABrokenInvariant) {
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  std::atomic<bool> stop{false};
  rt::Parker parker;
  EXPECT_THROW(denoise_loop(std::make_unique<testing_support::FakeProcessor>(0, 48000.0, [](auto, auto) {}),
                            std::move(in_c), std::move(out_p), std::make_shared<AudioStats>(), stop, parker),
               Panic);
}

TEST(DenoiseLoop, ReturnsAtOnceWhenStopIsAlreadySet) {
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  ASSERT_TRUE(in_p.write(std::vector<float>(480, 1.0f)));
  std::atomic<bool> stop{true};
  rt::Parker parker;
  int calls = 0;
  denoise_loop(std::make_unique<FakeProcessor>(480, 48000.0, [&](auto, auto) { ++calls; }), std::move(in_c),
               std::move(out_p), std::make_shared<AudioStats>(), stop, parker, kForever);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quenda::engine

/*
 * Checks the real denoiser adapter with its built-in model, first called directly and then inside
 * a denoiser thread. The direct tests share one loaded adapter and pin its rate, its hop size and
 * how it treats blocks longer or shorter than a hop. The last test goes through the default
 * factory, the init channel and both rings, as a running pipeline would.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "denoiser/denoiser_adapter.hpp"
#include "denoiser/denoiser_worker.hpp"
#include "quenda/common/panic.hpp"
#include "test_support.hpp"

namespace quenda::engine {
namespace {

using namespace testing_support;

// Loading the built-in model takes a moment: share one adapter.
class DenoiserAdapterTest : public ::testing::Test {
 protected:
  // A failed ASSERT only leaves this function, so adapter_ stays null and the tests check for that
  // before using it. The raw pointer owns the adapter until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto made = DenoiserAdapter::create();
    ASSERT_TRUE(made.ok()) << made.error().full();
    adapter_ = std::move(made).value().release();
  }
  static void TearDownTestSuite() {
    delete adapter_;
    adapter_ = nullptr;
  }
  static HopProcessor* adapter_;
};
HopProcessor* DenoiserAdapterTest::adapter_ = nullptr;

TEST(EngineDenoiseSettings, AreTheFixedEngineValues) {
  const auto s = engine_denoise_settings();
  EXPECT_EQ(s.channels, 1u);
  EXPECT_EQ(s.postfilter_beta, 0.0f);
  EXPECT_EQ(s.attenuation_limit_db, 100.0f);
  EXPECT_EQ(s.min_lsnr_db, -15.0f);
  EXPECT_EQ(s.max_lsnr_gain_db, 35.0f);
  EXPECT_EQ(s.max_lsnr_df_db, 35.0f);
  EXPECT_EQ(s.mask_reduction, denoiser::MaskReduction::Max);
  EXPECT_FALSE(s.postfilter_enabled);
}

TEST_F(DenoiserAdapterTest, BuiltInModelRunsAt48kHzWithHopsOf480) {
  ASSERT_NE(adapter_, nullptr);
  EXPECT_EQ(adapter_->sample_rate(), 48000.0);
  EXPECT_EQ(adapter_->hop_size(), 480u);
}

TEST_F(DenoiserAdapterTest, WritesExactlyOneHop) {
  ASSERT_NE(adapter_, nullptr);
  const std::size_t hop = adapter_->hop_size();
  // NaN serves both checks: a finite value proves that a sample was written, and a remaining NaN
  // proves that it was left alone.
  const float sentinel = std::numeric_limits<float>::quiet_NaN();
  // Blocks may be longer than a hop: with 17 extra samples only the first 480 outputs may change.
  for (std::size_t extra : {std::size_t{0}, std::size_t{17}}) {
    SCOPED_TRACE(extra);
    std::vector<float> in(hop + extra);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    std::vector<float> out(hop + extra, sentinel);
    adapter_->process(in, out);
    for (std::size_t i = 0; i < hop; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
    for (std::size_t i = hop; i < out.size(); ++i)
      ASSERT_TRUE(std::isnan(out[i])) << "wrote past the hop at " << i;
  }
}

TEST_F(DenoiserAdapterTest, ShortBlocksAreABrokenInvariant) {
  ASSERT_NE(adapter_, nullptr);
  const std::size_t hop = adapter_->hop_size();
  std::vector<float> full(hop), shorter(hop - 1);
  // Input and output are each tried one sample short, with the other block at full size.
  for (auto [in, out] : {std::pair{&shorter, &full}, std::pair{&full, &shorter}}) {
    // Caught by hand rather than with EXPECT_THROW, because the panic's message is checked as
    // well.
    try {
      adapter_->process(*in, *out);
      ADD_FAILURE() << "a short block went through";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "block matches the hop size");
    }
  }
}

TEST(DenoiserThreadWithBuiltInModel, RepliesReadyAndLeavesTheRingsEmpty) {
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  auto [tx, rx] = init_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto worker = DenoiserWorker::start(stop, std::move(tx), std::move(in_c), std::move(out_p),
                                      std::make_shared<AudioStats>());  // the default factory
  ASSERT_TRUE(worker.ok());
  auto reply = receive_init(rx);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_TRUE(reply->is_ready()) << reply->as_failed().text;
  EXPECT_EQ(reply->as_ready().sample_rate, 48000.0);
  EXPECT_EQ(reply->as_ready().hop_size, 480u);
  // The warm-up hops never reach the output ring.
  EXPECT_EQ(out_c.available(), 0u);
  // A real hop does.
  ASSERT_TRUE(in_p.write(std::vector<float>(480, 0.01f)));
  worker->waker()->unpark();
  // The init-capture gives the lambda an ordinary reference instead of capturing the structured
  // binding by name, which some compilers reject. The wait is needed because the hop is processed
  // on the worker's thread.
  ASSERT_TRUE(eventually([&out = out_c] { return out.available() == 480; }));
}

}  // namespace
}  // namespace quenda::engine

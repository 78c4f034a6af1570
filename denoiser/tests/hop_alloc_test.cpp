// process_hop runs on the audio path: after construction it must not touch
// the heap. This binary replaces the global allocation functions to count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/testing/count_allocations.hpp"

namespace quenda::denoiser {
namespace {

TEST(ProcessHop, AllocatesNothingAfterConstruction) {
  // 100 dB leaves the limit off and 12 dB turns it on, so hops with and without the attenuation
  // mix are both counted.
  for (float limit_db : {100.0f, 12.0f}) {
    SCOPED_TRACE(limit_db);
    DenoiseSettings settings;
    settings.attenuation_limit_db = limit_db;
    settings.postfilter_enabled = true;
    settings.postfilter_beta = 0.02f;
    auto created = FrameDenoiser::create(load_embedded_bundle(), settings);
    ASSERT_TRUE(created.ok()) << created.error().full();
    FrameDenoiser& d = *created;
    std::vector<float> in(480), out(480);
    auto hop = [&](std::size_t k) {
      // k * 480 + i keeps the sine continuous across hops, and its level is far from silence.
      for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.3f * std::sin(0.01f * static_cast<float>(k * 480 + i));
      return d.process_hop(AudioBlock<const float>::contiguous(in.data(), 1, 480),
                           AudioBlock<float>::contiguous(out.data(), 1, 480));
    };
    // This hop runs before counting starts, so the count covers hops 1 to 49.
    ASSERT_TRUE(hop(0).ok());
    testing::CountAllocations counter;
    bool all_ok = true;
    // hop(k) stands first so that it still runs after an earlier failure. Results are gathered in
    // a flag and checked after stop, which keeps gtest's own allocations out of the count.
    for (std::size_t k = 1; k < 50; ++k) all_ok = hop(k).ok() && all_ok;
    counter.stop();
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace quenda::denoiser

// Drift control, simulated: the denoiser delivers hops on the model clock
// while the virtual cable asks for blocks on its own clock, a few hundred ppm
// off. The render side must hold the output ring near its set point for as
// long as the path runs, without running dry and without catch-up drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "pipeline/render_source.hpp"
#include "test_support.hpp"

namespace quenda::engine {
namespace {

struct DriftCase {
  double cable_rate;   // nominal cable rate, Hz
  double cable_ppm;    // how much faster the cable's clock runs than the model's
  std::size_t frames;  // frames per render request
};

struct DriftResult {
  double min_fill = std::numeric_limits<double>::max();
  double max_fill = 0.0;
  double settled_min = std::numeric_limits<double>::max();
  double settled_max = 0.0;
  double mean_correction = 0.0;  // over the requests after 30 s
  std::uint64_t underruns_after_priming = 0;
  std::uint64_t overruns = 0;
  bool primed = false;
  double setpoint = 0.0;
  double high_mark = 0.0;
};

DriftResult simulate(const DriftCase& c, double seconds) {
  constexpr double kModelRate = 48000.0;
  constexpr std::size_t kHop = 480;
  auto stats = std::make_shared<AudioStats>();
  auto [producer, consumer] = SampleRing::create();
  RenderSource source = RenderSource::create(kModelRate, c.cable_rate, kHop, std::move(consumer), stats);

  const double hop_period = kHop / kModelRate;
  const double request_period = c.frames / (c.cable_rate * (1.0 + c.cable_ppm * 1e-6));
  std::vector<float> hop(kHop, 0.1f);
  std::vector<float> out(c.frames);

  DriftResult r;
  double next_hop = 0.0;
  double next_request = request_period / 2;  // the two clocks are not in phase
  std::uint64_t underruns_at_priming = 0;
  double correction_sum = 0.0;
  std::uint64_t settled_requests = 0;
  while (next_hop < seconds || next_request < seconds) {
    if (next_hop <= next_request) {
      if (!producer.write(hop)) ADD_FAILURE() << "output ring overflowed at " << next_hop << " s";
      next_hop += hop_period;
      continue;
    }
    const bool was_priming = source.priming();
    source.pull(out);
    if (was_priming && !source.priming() && !r.primed) {
      r.primed = true;
      underruns_at_priming = stats->underruns.load();
    }
    if (r.primed) {
      const double fill = stats->render_fill();
      r.min_fill = std::min(r.min_fill, fill);
      r.max_fill = std::max(r.max_fill, fill);
      if (next_request > 30.0) {
        correction_sum += source.correction();
        ++settled_requests;
        r.settled_min = std::min(r.settled_min, fill);
        r.settled_max = std::max(r.settled_max, fill);
      }
    }
    next_request += request_period;
  }
  r.underruns_after_priming = stats->underruns.load() - underruns_at_priming;
  r.overruns = stats->overruns.load();
  r.mean_correction = correction_sum / static_cast<double>(settled_requests);
  r.setpoint = source.setpoint();
  r.high_mark = source.high_mark();
  return r;
}

TEST(DriftControl, HoldsTheFillNearTheSetPointForTenMinutes) {
#if QUENDA_UNDER_TSAN
  // One thread only: nothing here for the race checker, and instrumented
  // resampling makes ten simulated minutes take minutes of real time.
  GTEST_SKIP() << "single-threaded simulation; skipped under ThreadSanitizer";
#endif
  const DriftCase cases[] = {
      {48000.0, +300.0, 128},
      {48000.0, -300.0, 128},
      {44100.0, +300.0, 128},
      {44100.0, -300.0, 441},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cable_rate << " Hz, " << c.cable_ppm << " ppm, " << c.frames
                                    << "-frame requests");
    const DriftResult r = simulate(c, 600.0);
    std::printf(
        "cable %.0f Hz %+.0f ppm, %zu frames: set point %.1f, high mark %.1f; fill after priming "
        "%.1f .. %.1f, after 30 s %.1f .. %.1f; mean correction %+.6f\n",
        c.cable_rate, c.cable_ppm, c.frames, r.setpoint, r.high_mark, r.min_fill, r.max_fill, r.settled_min,
        r.settled_max, r.mean_correction);
    ASSERT_TRUE(r.primed);
    EXPECT_EQ(r.underruns_after_priming, 0u);
    EXPECT_EQ(r.overruns, 0u);  // no catch-up drop
    // The window minimum of (fill - need) is steered to the set point, so the
    // fill at a request start never falls below one request's need...
    const double need = r.setpoint - RenderSource::kFillMargin;
    EXPECT_GT(r.settled_min, need);
    // ...and tops out about one hop plus one request above the set point.
    EXPECT_LT(r.settled_max, r.setpoint + 480.0 + 2 * need + 100.0);
    // A bounded fill means the render side consumes, on average, exactly
    // what the model clock delivers: (1 + correction) = 1 / (1 + ppm).
    EXPECT_NEAR(r.mean_correction, 1.0 / (1.0 + c.cable_ppm * 1e-6) - 1.0, 10e-6);
  }
}

}  // namespace
}  // namespace quenda::engine

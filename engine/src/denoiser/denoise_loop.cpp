/*
 * Moves audio from the input ring through the processor to the output ring, one hop at a time,
 * until the stop flag is set. Scheduling and both buffers are set up once, before the loop. The
 * flag is tested only between hops, so a hop already begun is finished first.
 */
#include "denoiser/denoise_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/rt/realtime.hpp"

namespace quenda::engine {

namespace {

std::uint32_t saturate_rate(double rate) {
  // The negated test also catches NaN, which must not reach the cast below.
  if (!(rate > 0.0)) return 0;
  constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  return rate >= top ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rate);
}

}  // namespace

void denoise_loop(std::unique_ptr<HopProcessor> adapter, SampleConsumer input, SampleProducer output,
                  std::shared_ptr<AudioStats> stats, const std::atomic<bool>& stop, rt::Parker& self,
                  std::chrono::nanoseconds park_timeout) {
  const std::size_t hop = adapter->hop_size();
  const double rate = adapter->sample_rate();
  ensure(hop != 0, "denoiser hop size is not zero");
  const std::size_t block_frames = std::min<std::size_t>(hop, std::numeric_limits<std::uint32_t>::max());
  (void)rt::join_audio_scheduling(static_cast<std::uint32_t>(block_frames), saturate_rate(rate));

  // The output block starts zeroed and is reused: a processor that leaves it
  // untouched on an error repeats its previous hop rather than garbage.
  std::vector<float> in(hop, 0.0f);
  std::vector<float> out(hop, 0.0f);

  while (!stop.load(std::memory_order_relaxed)) {
    // A partial hop stays in the ring: with a hop of 480 and 479 samples waiting, the thread
    // parks, then tests the flag and the fill again.
    if (input.available() < hop) {
      self.park_timeout(park_timeout);
      continue;
    }
    input.read(in);

    const auto started = std::chrono::steady_clock::now();
    adapter->process(in, out);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    stats->raise_max_process_us(us > 0 ? static_cast<std::uint64_t>(us) : 0);

    // A refused hop is dropped, not retried, and counts as one overrun whatever its length.
    if (!output.write(out)) stats->overruns.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quenda::engine

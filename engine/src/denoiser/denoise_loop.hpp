// The steady state of the "denoiser" thread: hops from the input ring through
// the denoiser into the output ring.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "pipeline/sample_ring.hpp"
#include "quenda/engine/audio_stats.hpp"
#include "quenda/rt/parker.hpp"

namespace quenda::engine {

// What the denoiser thread needs of a denoiser: its rate, its hop and a way to
// process one hop. The engine's implementation wraps the denoiser core
// (DenoiserAdapter); tests substitute their own. Every call happens on the
// denoiser thread.
class HopProcessor {
 public:
  virtual ~HopProcessor() = default;
  // Sample rate in Hz the processor expects and produces.
  virtual double sample_rate() const = 0;
  // Samples per hop; the loop always passes blocks of exactly this size.
  virtual std::size_t hop_size() const = 0;
  // Denoises one hop of `input` into `output`. Errors are the processor's to
  // absorb: whatever `output` holds afterwards is played.
  virtual void process(std::span<const float> input, std::span<float> output) = 0;
};

// Longest single wait for input; a capture callback's wake-up ends it early.
inline constexpr std::chrono::milliseconds kDenoiserParkTimeout{50};

// Runs until `stop` is set: whenever a whole hop is in `input`, reads it,
// processes it (raising stats.max_process_us to the time it took) and writes
// the result to `output`, or counts one overrun and drops it when the output
// ring has no room for a whole hop. Ready hops are processed back to back;
// otherwise the thread parks on `self` (the calling thread's own parker, the
// one the capture side unparks) for at most `park_timeout`.
//
// First asks for real-time scheduling for the calling thread (a refusal is
// ignored). Allocates its two hop buffers once at the start; the loop itself
// neither allocates nor locks. Ownership of the processor, the ring ends and
// the stats reference ends with the call. A hop size of 0 is a broken
// invariant (it would spin without ever waiting).
void denoise_loop(std::unique_ptr<HopProcessor> adapter, SampleConsumer input, SampleProducer output,
                  std::shared_ptr<AudioStats> stats, const std::atomic<bool>& stop, rt::Parker& self,
                  std::chrono::nanoseconds park_timeout = kDenoiserParkTimeout);

}  // namespace quenda::engine

// Putting one audio path together and taking it apart.
//
// An audio path is microphone -> capture stream -> input ring -> "denoiser"
// thread -> output ring -> render stream -> virtual cable. `start_pipeline`
// builds it on the engine thread in a fixed order (cable, microphone, the
// microphone's format, shared records, the denoiser thread and its model,
// resamplers and callback states, the render stream, then the capture
// stream) and hands back the running `Pipeline`, or an Issue after printing
// the cause and releasing everything it had built. Destroying the Pipeline
// stops the path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenda/audio/device.hpp"
#include "quenda/common/error.hpp"
#include "quenda/engine/denoiser_worker.hpp"
#include "quenda/engine/engine_state.hpp"
#include "quenda/engine/status.hpp"

namespace quenda::engine {

// The running path, owned by the engine thread. Destroyed in this order:
// the capture stream (no more samples come in, nothing wakes the denoiser),
// the render stream (nothing reads the output ring), the denoiser thread
// (stopped, woken and joined), then the name and the failed flag. The
// destructor returns only once the denoiser thread has ended.
struct Pipeline {
  audio::StreamPtr capture_stream;
  audio::StreamPtr render_stream;
  // Always present in a path built by start_pipeline.
  std::optional<DenoiserWorker> denoiser;
  // The name of the microphone being captured.
  std::string microphone;
  // Set by either stream's error callback; read by the engine's device watch.
  std::shared_ptr<std::atomic<bool>> failed;

  Pipeline(audio::StreamPtr capture, audio::StreamPtr render, std::optional<DenoiserWorker> worker,
           std::string microphone_name, std::shared_ptr<std::atomic<bool>> failed_flag);
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  bool has_failed() const noexcept { return failed && failed->load(std::memory_order_relaxed); }
};

// What start_pipeline needs from its surroundings. The defaults are the
// application's; tests hand in an in-memory host, a fake denoiser and a
// recorder for the failure lines.
struct PipelineDeps {
  // Devices come from this host; null means audio::default_host() at the
  // time of the start.
  std::shared_ptr<audio::Host> host;
  // Builds the denoiser on the denoiser thread; null means the built-in
  // model (default_adapter_factory, denoiser_adapter.hpp).
  AdapterFactory make_adapter;
  // Receives each "audio failure: ..." line (without the newline); null
  // means the standard error stream.
  std::function<void(const std::string&)> report_failure;
};

// Either the running path or why it could not start (virtual_mic_missing,
// microphone_missing or device_failure; never permission_denied).
using PipelineStart = Result<Pipeline, Issue>;

// Builds and starts one audio path; blocks until it plays or has failed,
// including the model's loading on the denoiser thread (no time-out). On
// success the path's AudioStats is already in `stats_slot`. A missing cable
// or microphone prints nothing; every other failure prints exactly one
// "audio failure: " line and returns Issue::device_failure. Whatever was
// built is released before the return, the denoiser thread stopped and
// joined; also when a broken invariant (the stats lock) ends the call.
// Engine thread only.
PipelineStart start_pipeline(const std::optional<std::string>& preferred, StatsSlot& stats_slot,
                             const PipelineDeps& deps = {});

// The capture buffer: 10 ms of the microphone's rate (0.01 x rate in 64-bit,
// truncated toward zero, saturating to the 32-bit range) clamped into the
// reported range; the device default when no range is reported, and also
// when the reported range is inverted (min > max), which no clamp satisfies.
audio::BufferSize capture_buffer_size(std::uint32_t sample_rate_hz,
                                      const std::optional<audio::BufferSizeRange>& range);

// 0.01 x `sample_rate_hz` as a frame count: truncated toward zero, NaN and
// negative values giving 0, values above 4294967295 giving 4294967295.
std::uint32_t ten_ms_frames(double sample_rate_hz);

}  // namespace quenda::engine

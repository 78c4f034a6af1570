// Putting one audio path together: start_pipeline and its buffer-size rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenda/audio/device.hpp"
#include "quenda/engine/engine_state.hpp"
#include "quenda/engine/pipeline.hpp"

namespace quenda::engine {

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

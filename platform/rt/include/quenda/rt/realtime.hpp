// Scheduling and naming for the threads of a running audio path.
#pragma once

#include <cstdint>

namespace quenda::rt {

// Asks the system to schedule the calling thread as a real-time audio thread
// that handles blocks of `buffer_frames` frames at `sample_rate_hz`. On Linux
// this is SCHED_FIFO at a modest priority (kAudioThreadPriority), low enough
// that the device threads of the sound server, which run higher, still
// pre-empt it. The block size and rate do not change the policy here; they are
// taken so the call has the same shape on every platform. Returns whether the
// request was granted; callers may ignore a refusal (an unprivileged process
// usually gets one) and simply run at normal priority.
bool join_audio_scheduling(std::uint32_t buffer_frames, std::uint32_t sample_rate_hz) noexcept;

// SCHED_FIFO priority asked for by join_audio_scheduling (1 is the lowest).
inline constexpr int kAudioThreadPriority = 10;

// Names the calling thread as debuggers and `top -H` show it. The kernel keeps
// at most 15 bytes; longer names are cut. Failures are ignored.
void set_current_thread_name(const char* name) noexcept;

}  // namespace quenda::rt

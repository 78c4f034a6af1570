/*
 * Applies the SCHED_FIFO policy or a name to the calling thread through pthread_self(), so a
 * thread must make these calls for itself. A refused policy is logged at debug level and returned
 * as false.
 */
#include "quenda/rt/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "quenda/common/log.hpp"

namespace quenda::rt {

bool join_audio_scheduling(std::uint32_t buffer_frames, std::uint32_t sample_rate_hz) noexcept {
  (void)buffer_frames;
  (void)sample_rate_hz;
  sched_param param{};
  const int lowest = sched_get_priority_min(SCHED_FIFO);
  const int highest = sched_get_priority_max(SCHED_FIFO);
  param.sched_priority = kAudioThreadPriority;
  if (param.sched_priority < lowest) param.sched_priority = lowest;
  if (param.sched_priority > highest) param.sched_priority = highest;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) {
    // EPERM without CAP_SYS_NICE or an RLIMIT_RTPRIO allowance: normal
    // priority still works, only with more scheduling jitter.
    static const auto logger = log::named("quenda_rt");
    logger->debug("real-time scheduling refused: {}", std::strerror(rc));
    return false;
  }
  return true;
}

void set_current_thread_name(const char* name) noexcept {
  // pthread_setname_np rejects a name over 15 bytes instead of cutting it, so the cut happens
  // here; the sixteenth byte stays zero and terminates the copy.
  char buf[16] = {};
  std::strncpy(buf, name, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace quenda::rt

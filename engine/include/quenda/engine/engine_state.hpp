// The two records the Engine handle shares with the engine thread.
//
// Both sit behind a poisoning mutex named as the rest of the application
// knows it, so a holder that fails mid-update stops every later user with the
// lock's name instead of letting it read a half-written value. Each lock is
// held only to copy a value out or to replace it: never while waiting,
// enumerating devices, starting or stopping audio, or calling the listener,
// and the two are never held together.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quenda/engine/audio_stats.hpp"
#include "quenda/engine/status.hpp"
#include "quenda/rt/poison_mutex.hpp"

namespace quenda::engine {

inline constexpr const char* kSnapshotLockName = "snapshot lock";
inline constexpr const char* kStatsLockName = "stats lock";

// The engine's Status; written only by the engine thread.
using SharedStatus = rt::PoisonMutex<Status>;
// The running path's statistics, or null while no path runs; filled by
// start_pipeline once a path plays, emptied by the engine thread at every
// start and stop, read by the level meter through Engine::stats.
using StatsSlot = rt::PoisonMutex<std::shared_ptr<AudioStats>>;

// The initial Status: everything off and absent except the given preference.
inline std::shared_ptr<SharedStatus> make_shared_status(std::optional<std::string> preferred) {
  Status initial;
  initial.preferred = std::move(preferred);
  return std::make_shared<SharedStatus>(kSnapshotLockName, std::move(initial));
}

inline std::shared_ptr<StatsSlot> make_stats_slot() {
  return std::make_shared<StatsSlot>(kStatsLockName, nullptr);
}

}  // namespace quenda::engine

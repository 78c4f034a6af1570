// The "engine" thread: the command loop, the device watch, starting and
// stopping the audio path, and publishing every change of the Status.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quenda/engine/engine.hpp"

namespace quenda::engine {

// The engine thread's state, owned by that thread alone. Invariant: a path
// runs only while cleaning is wanted (`enabled`).
class EngineWorker {
 public:
  EngineWorker(std::shared_ptr<SharedStatus> status, std::shared_ptr<StatsSlot> stats_slot,
               StatusListener listener, EngineDeps deps);
  EngineWorker(const EngineWorker&) = delete;
  EngineWorker& operator=(const EngineWorker&) = delete;
  // Destroys the running path first; publishes nothing.
  ~EngineWorker();

  // The command loop: handles commands in arrival order; while cleaning is
  // wanted or a path runs, a watch period without a command runs the device
  // watch. Returns on Shutdown or once every sender is gone.
  void run(rt::Receiver<Command>& commands);
  // Carries out one command; false when the loop should end (Shutdown).
  bool handle(Command command);
  // Publishes the microphone that would be used (the thread's first act).
  void refresh_microphone();
  // Re-chooses the microphone and starts, restarts or republishes as the
  // devices changed.
  void watch_devices();
  // (Re)builds the path and publishes the outcome.
  void start();
  // Switches cleaning off and stops the path.
  void stop();

  bool enabled() const { return enabled_; }
  const std::optional<Pipeline>& pipeline() const { return pipeline_; }

 private:
  template <class Change>
  void publish(Change&& change);
  std::optional<std::string> preferred_microphone();
  std::optional<std::string> chosen_microphone_name(const std::optional<std::string>& preferred);
  std::shared_ptr<audio::Host> host() const;
  bool server_reachable();
  // With no path running: publishes the microphone that would be used and
  // whether a sound server answers (see server_missing_).
  void publish_microphone(std::optional<std::string> chosen);
  void empty_stats_slot();

  // Declared in reverse of their release order: C++ destroys members
  // last-declared first, so the path goes first, then the two shared
  // references, then the listener.
  StatusListener listener_;
  EngineDeps deps_;
  bool enabled_ = false;
  // The last look found no sound server. There are no devices at all then,
  // and the cable, which lives in the server, is gone: the Status shows
  // virtual_mic_missing (the page's "no sound server") whatever the state,
  // and the timed watch runs, cleaning wanted or not, until the server is
  // back. A device fault while the server answers still waits for the user.
  bool server_missing_ = false;
  std::shared_ptr<StatsSlot> stats_slot_;
  std::shared_ptr<SharedStatus> status_;
  std::optional<Pipeline> pipeline_;
};

// The body of the "engine" thread: publishes the microphone that would be
// used, runs the command loop until it returns, then destroys its state (the
// path first) without publishing anything.
void run_engine_thread(StatusListener listener, rt::Receiver<Command> commands,
                       std::shared_ptr<SharedStatus> status, std::shared_ptr<StatsSlot> stats_slot,
                       EngineDeps deps = {});

// A copy of the preference, taken under the snapshot lock.
std::optional<std::string> preferred_microphone(SharedStatus& status);

}  // namespace quenda::engine

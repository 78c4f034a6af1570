// The application's handle on the audio engine.
//
// Everything outside the engine reaches it through one `Engine`: it sends
// `Command`s to the "engine" thread over an unbounded channel, copies the
// engine's `Status` out under the "snapshot lock", and hands the level meter
// the running path's `AudioStats` from the slot under the "stats lock".
// Apart from `shutdown`, which waits at most 3 s for the engine thread's
// confirmation, no operation waits for audio work; every operation may be
// called from any thread at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quenda/engine/engine_state.hpp"
#include "quenda/engine/pipeline.hpp"
#include "quenda/engine/status.hpp"
#include "quenda/rt/channel.hpp"

namespace quenda::engine {

// ---- commands ------------------------------------------------------------------

// Want cleaning on; (re)start the path.
struct TurnOn {};
// Want cleaning off; stop the path.
struct TurnOff {};
// One empty message, the engine's confirmation of TurnOffAndConfirm.
struct Confirmed {};
using ReplySender = rt::Sender<Confirmed>;
// As TurnOff, then one message on `reply`, which is then released.
struct TurnOffAndConfirm {
  ReplySender reply;
};
// The user's microphone choice; none means the system default.
struct SetPreferred {
  std::optional<std::string> name;
};
// Run the device watch now.
struct Refresh {};
// Leave the command loop; the engine thread ends.
struct Shutdown {};

using Command = std::variant<TurnOn, TurnOff, TurnOffAndConfirm, SetPreferred, Refresh, Shutdown>;

// ---- what the engine thread depends on -----------------------------------------

// How long the engine thread waits for a command, while cleaning is wanted
// or a path runs, before it checks the devices on its own.
inline constexpr std::chrono::seconds kDeviceWatchPeriod{2};
// How long Engine::shutdown waits for the engine thread's confirmation.
inline constexpr std::chrono::seconds kShutdownWait{3};

// The engine thread's ways into the devices. The defaults are the
// application's; tests substitute an in-memory host, a fake denoiser, short
// watch periods or a start of their own.
struct EngineDeps {
  // Host, denoiser and failure reporting for the default start and choice.
  PipelineDeps pipeline;
  // The name of the microphone that would be used, or none; null means
  // choose_microphone on pipeline.host (default host when null).
  std::function<std::optional<std::string>(const std::optional<std::string>& preferred)> choose_microphone;
  // Builds a path; null means start_pipeline with `pipeline`.
  std::function<PipelineStart(const std::optional<std::string>& preferred, StatsSlot& stats_slot)>
      start_pipeline;
  // Whether the sound server answers; null means server_reachable of
  // pipeline.host (default host when null). Tests that fake the choice and
  // the start fake this too.
  std::function<bool()> server_reachable;
  std::chrono::nanoseconds watch_period = kDeviceWatchPeriod;
};

// ---- the handle ------------------------------------------------------------------

class Engine {
 public:
  // Starts the "engine" thread with the listener, the command channel's
  // receiving end and second references to the Status and the stats slot.
  // Sends nothing: cleaning is off until a TurnOn arrives. A thread that
  // cannot be started stops the caller with "the engine thread starts: "
  // and the system's error.
  static Engine create(std::optional<std::string> preferred, StatusListener listener);
  static Engine create(std::optional<std::string> preferred, StatusListener listener, EngineDeps deps);

  Engine(Engine&& other) noexcept = default;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  // Sends Shutdown and joins the engine thread, which first destroys any
  // running path. A thread that ended by failing is joined all the same.
  ~Engine();

  // Queues `command`; never blocks. Dropped silently (payload and all) once
  // the engine thread has ended.
  void send(Command command);
  // The running path's statistics, or null while none runs.
  std::shared_ptr<AudioStats> stats();
  // TurnOff when the snapshot says running, else TurnOn. Only `running`
  // decides: a start under way or a retry after a missing device gets a
  // TurnOn, which starts again at once.
  void toggle();
  // Runs the device watch now.
  void refresh();
  // A copy of the whole Status.
  Status snapshot();
  // Stops the audio path: sends TurnOffAndConfirm and waits at most 3 s
  // (monotonic) for the confirmation. A time-out is not reported; the engine
  // still carries the command out when it gets to it.
  void shutdown();
  // As shutdown, with a given bound (tests).
  void shutdown(std::chrono::nanoseconds wait);

 private:
  Engine(rt::Sender<Command> sender, std::shared_ptr<SharedStatus> status,
         std::shared_ptr<StatsSlot> stats_slot, std::thread thread);

  std::optional<rt::Sender<Command>> sender_;
  std::shared_ptr<SharedStatus> status_;
  std::shared_ptr<StatsSlot> stats_slot_;
  std::optional<std::thread> thread_;
};

}  // namespace quenda::engine

// The Engine handle (see engine.hpp).
#include "quenda/engine/engine.hpp"

#include <string>
#include <utility>

#include "engine_thread.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/rt/realtime.hpp"
#include "quenda/rt/spawn.hpp"

namespace quenda::engine {

Engine Engine::create(std::optional<std::string> preferred, StatusListener listener) {
  return create(std::move(preferred), std::move(listener), EngineDeps{});
}

Engine Engine::create(std::optional<std::string> preferred, StatusListener listener, EngineDeps deps) {
  auto [sender, receiver] = rt::make_channel<Command>();
  std::shared_ptr<SharedStatus> status = make_shared_status(std::move(preferred));
  std::shared_ptr<StatsSlot> stats_slot = make_stats_slot();
  // The listener, receiver and deps move to the thread, while status and stats_slot are copied so
  // that the handle and the thread share them. The listener is therefore called on the engine
  // thread.
  std::thread thread = rt::spawn_or_panic(
      "the engine thread starts", [listener = std::move(listener), receiver = std::move(receiver), status,
                                   stats_slot, deps = std::move(deps)]() mutable {
        rt::set_current_thread_name("engine");
        run_thread_body("engine", [&] {
          run_engine_thread(std::move(listener), std::move(receiver), std::move(status),
                            std::move(stats_slot), std::move(deps));
        });
      });
  return Engine(std::move(sender), std::move(status), std::move(stats_slot), std::move(thread));
}

Engine::Engine(rt::Sender<Command> sender, std::shared_ptr<SharedStatus> status,
               std::shared_ptr<StatsSlot> stats_slot, std::thread thread)
    : sender_(std::move(sender)),
      status_(std::move(status)),
      stats_slot_(std::move(stats_slot)),
      thread_(std::move(thread)) {}

// Shutdown queues behind earlier commands, so the join lasts until those are carried out and the
// audio path is torn down; it has no time limit.
Engine::~Engine() {
  if (sender_) (void)sender_->send(Shutdown{});
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  // Then the fields in declared order.
  sender_.reset();
  status_.reset();
  stats_slot_.reset();
}

void Engine::send(Command command) {
  if (sender_) (void)sender_->send(std::move(command));
}

// The pointer is copied under the lock, so the caller's stats stay alive even after the engine
// empties the slot. Once a stop has been carried out the result is null.
std::shared_ptr<AudioStats> Engine::stats() {
  auto slot = stats_slot_->lock();
  return *slot;
}

// The choice rests on the last published Status, not on queued commands: while a first start is
// still pending, running is false and this sends TurnOn.
void Engine::toggle() {
  if (snapshot().running) send(TurnOff{});
  else send(TurnOn{});
}

void Engine::refresh() { send(Refresh{}); }

Status Engine::snapshot() {
  auto status = status_->lock();
  return *status;
}

void Engine::shutdown() { shutdown(kShutdownWait); }

// Stops the audio path but leaves the engine thread running, so a later TurnOn still works. The
// wait also covers commands queued ahead of this one; if it runs out first, the stop stays queued
// and is carried out later.
void Engine::shutdown(std::chrono::nanoseconds wait) {
  if (!sender_) return;
  auto [reply_sender, reply_receiver] = rt::make_channel<Confirmed>();
  if (!sender_->send(TurnOffAndConfirm{std::move(reply_sender)})) return;
  const auto deadline = rt::deadline_after(std::chrono::duration_cast<rt::MonotonicClock::duration>(wait));
  // A confirmation, a reply sender released unanswered, or the time-out:
  // all end the wait the same way.
  (void)reply_receiver.recv_until(deadline);
}

}  // namespace quenda::engine

// The engine thread: command loop, device watch, starting and stopping the
// audio path, and publishing every change of the Status.
#include <type_traits>
#include <utility>

#include "engine_thread.hpp"
#include "microphone/device_selection.hpp"
#include "pipeline/start_pipeline.hpp"

namespace quenda::engine {

std::optional<std::string> preferred_microphone(SharedStatus& status) {
  auto guard = status.lock();
  return guard->preferred;
}

EngineWorker::EngineWorker(std::shared_ptr<SharedStatus> status, std::shared_ptr<StatsSlot> stats_slot,
                           StatusListener listener, EngineDeps deps)
    : listener_(std::move(listener)),
      deps_(std::move(deps)),
      stats_slot_(std::move(stats_slot)),
      status_(std::move(status)) {}

EngineWorker::~EngineWorker() { pipeline_.reset(); }

// One change, one comparison, at most one listener call, and the call only
// after the lock is released: the listener may take the snapshot itself.
template <class Change>
void EngineWorker::publish(Change&& change) {
  std::optional<Status> changed;
  {
    auto guard = status_->lock();
    const Status old = *guard;
    change(*guard);
    if (!(*guard == old)) changed = *guard;
  }
  if (changed && listener_) listener_(std::move(*changed));
}

std::optional<std::string> EngineWorker::preferred_microphone() {
  return engine::preferred_microphone(*status_);
}

std::shared_ptr<audio::Host> EngineWorker::host() const {
  return deps_.pipeline.host ? deps_.pipeline.host : audio::default_host();
}

std::optional<std::string> EngineWorker::chosen_microphone_name(const std::optional<std::string>& preferred) {
  if (deps_.choose_microphone) return deps_.choose_microphone(preferred);
  // Only the name is kept; the device handle goes at once.
  std::optional<NamedDevice> chosen = choose_microphone(*host(), preferred);
  if (!chosen) return std::nullopt;
  return std::move(chosen->name);
}

bool EngineWorker::server_reachable() {
  return deps_.server_reachable ? deps_.server_reachable() : host()->server_reachable();
}

void EngineWorker::publish_microphone(std::optional<std::string> chosen) {
  // A chosen microphone proves the server is there; only without one is it
  // asked.
  const bool was_missing = server_missing_;
  server_missing_ = !chosen && !server_reachable();
  publish([&](Status& s) {
    s.microphone = std::move(chosen);
    if (server_missing_) {
      s.issue = Issue::virtual_mic_missing;
    } else if (was_missing && s.issue == Issue::virtual_mic_missing) {
      // The server is back; what is missing now is the microphone, if
      // anything (a wanted start has not found one).
      s.issue = enabled_ ? std::optional<Issue>(Issue::microphone_missing) : std::nullopt;
    }
  });
}

void EngineWorker::empty_stats_slot() {
  std::shared_ptr<AudioStats> previous;
  {
    auto slot = stats_slot_->lock();
    previous = std::move(*slot);
    slot->reset();
  }
}

void EngineWorker::refresh_microphone() {
  publish_microphone(chosen_microphone_name(preferred_microphone()));
}

void EngineWorker::run(rt::Receiver<Command>& commands) {
  for (;;) {
    rt::Received<Command> got;
    if (pipeline_ || enabled_ || server_missing_) {
      // Afresh before every wait, so the watch runs only after a whole
      // period without any command.
      got = commands.recv_until(
          rt::deadline_after(std::chrono::duration_cast<rt::MonotonicClock::duration>(deps_.watch_period)));
    } else {
      got = commands.recv();
    }
    switch (got.status) {
      case rt::RecvStatus::timed_out:
        watch_devices();
        continue;
      case rt::RecvStatus::closed:
        return;
      case rt::RecvStatus::message:
        if (!handle(std::move(*got.message))) return;
        continue;
    }
  }
}

bool EngineWorker::handle(Command command) {
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TurnOn>) {
          enabled_ = true;
          // The listener sees the turning-on state before the start begins.
          publish([](Status& s) {
            s.turning_on = true;
            s.issue.reset();
          });
          start();
        } else if constexpr (std::is_same_v<C, TurnOff>) {
          stop();
        } else if constexpr (std::is_same_v<C, TurnOffAndConfirm>) {
          stop();
          (void)c.reply.send(Confirmed{});
          c.reply.release();
        } else if constexpr (std::is_same_v<C, SetPreferred>) {
          publish([&](Status& s) { s.preferred = c.name; });
          if (!pipeline_) {
            watch_devices();
          } else {
            // Rebuilt even when the choice resolves to the microphone in
            // use: the user asked, and a fresh path is what they expect.
            publish([](Status& s) { s.turning_on = true; });
            start();
          }
        } else if constexpr (std::is_same_v<C, Refresh>) {
          watch_devices();
        } else if constexpr (std::is_same_v<C, Shutdown>) {
          return false;
        }
        return true;
      },
      command);
}

void EngineWorker::watch_devices() {
  std::optional<std::string> chosen = chosen_microphone_name(preferred_microphone());
  if (!pipeline_) {
    if (chosen && enabled_) start();
    else publish_microphone(std::move(chosen));
    return;
  }
  // A restart from the watch does not publish turningOn: the user asked for
  // nothing.
  if (!chosen || pipeline_->has_failed() || *chosen != pipeline_->microphone) start();
}

void EngineWorker::start() {
  // The Status is left alone here, so during a restart it still shows the
  // previous state.
  pipeline_.reset();
  empty_stats_slot();
  const std::optional<std::string> preferred = preferred_microphone();
  PipelineStart started = deps_.start_pipeline ? deps_.start_pipeline(preferred, *stats_slot_)
                                               : start_pipeline(preferred, *stats_slot_, deps_.pipeline);
  if (!started) {
    Issue issue = started.error();
    // Without a sound server every step fails (the cable lookup first, as a
    // device error): that is the server missing, waited for as a missing
    // cable is, and shown as such.
    server_missing_ = !server_reachable();
    if (server_missing_) issue = Issue::virtual_mic_missing;
    // A missing device is waited for (retried by the watch); any other
    // failure switches cleaning off until the user turns it on again.
    enabled_ = issue == Issue::virtual_mic_missing || issue == Issue::microphone_missing;
    publish([&](Status& s) {
      s.running = false;
      s.turning_on = false;
      s.issue = issue;
    });
    return;
  }
  server_missing_ = false;
  pipeline_.emplace(std::move(started).value());
  publish([&](Status& s) {
    s.running = true;
    s.turning_on = false;
    s.issue.reset();
    s.microphone = pipeline_->microphone;
  });
}

void EngineWorker::stop() {
  enabled_ = false;
  pipeline_.reset();
  empty_stats_slot();
  publish([&](Status& s) {
    s.running = false;
    s.turning_on = false;
    // Off, but the server is still missing as far as is known; the timed
    // watch clears it once the server is back.
    if (server_missing_) s.issue = Issue::virtual_mic_missing;
    else s.issue.reset();
  });
}

void run_engine_thread(StatusListener listener, rt::Receiver<Command> commands,
                       std::shared_ptr<SharedStatus> status, std::shared_ptr<StatsSlot> stats_slot,
                       EngineDeps deps) {
  {
    EngineWorker worker(std::move(status), std::move(stats_slot), std::move(listener), std::move(deps));
    worker.refresh_microphone();
    worker.run(commands);
  }
  // The receiver goes last; commands still queued are dropped with it.
}

}  // namespace quenda::engine

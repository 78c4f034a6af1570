// The engine thread's state machine and the Engine handle.
//
// Most cases drive an EngineWorker directly from the test thread, one command
// at a time, over the in-memory backend with a fake denoiser: every listener
// call is then deterministic. The handle's own behaviour (its thread, toggle,
// the bounded shutdown, the timed device watch, destruction) is tested
// through Engine with real threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine_thread.hpp"
#include "path_test_support.hpp"
#include "quenda/engine/engine.hpp"

namespace quenda::engine {
namespace {

using namespace path_testing;
using namespace std::chrono_literals;
using audio::DataFlow;
using audio::DeviceError;
using audio::ErrorKind;
using audio::SampleFormat;
using testing_support::eventually;

// Records every listener call; safe to read from any thread.
class Calls {
 public:
  // The returned function keeps a pointer to this object, so a Calls must outlive the worker or
  // engine that holds its listener. The tests get this by declaring Calls first, so that it is
  // destroyed last.
  StatusListener listener() {
    return [this](Status s) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(s));
    };
  }
  // Returns a copy made under the lock, so a test can compare or walk the list while the engine
  // thread goes on appending.
  std::vector<Status> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Takes the lock through all(), so it must not be called with mutex_ already held: std::mutex is
  // not recursive.
  std::size_t size() const { return all().size(); }
  // Works on one copy, so the emptiness check and back() see the same list even if a call arrives
  // in between. With nothing recorded it gives a default Status, which lets a polling test call it
  // early.
  Status last() const {
    auto a = all();
    return a.empty() ? Status{} : a.back();
  }
  // The calls made since the last take.
  std::vector<Status> take() {
    // Copying the new tail and moving the mark happen under one lock, so a call arriving meanwhile
    // lands in the next take and is neither lost nor returned twice. With three calls recorded and
    // taken_ at 1, this returns the last two and sets taken_ to 3. all(), size() and last() ignore
    // the mark.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Status> out(calls_.begin() + static_cast<std::ptrdiff_t>(taken_), calls_.end());
    taken_ = calls_.size();
    return out;
  }

 private:
  // Mutable because all() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<Status> calls_;
  // Index of the first call that take() has not returned yet. calls_ only grows, so the index
  // never passes its end.
  std::size_t taken_ = 0;
};

// Builds the expected value of a publication. The fields are filled by position, so the argument
// order here must follow the order of the members in Status. The preference defaults to none, for
// the tests that set none.
Status status(bool running, bool turning_on, std::optional<Issue> issue,
              std::optional<std::string> microphone, std::optional<std::string> preferred = std::nullopt) {
  return Status{running, turning_on, issue, std::move(microphone), std::move(preferred)};
}

// An EngineWorker over a PathRig, driven from the test thread.
struct WorkerRig {
  // The worker is built in the body, once the members it is wired to exist: the shared status, the
  // stats slot and the recorder. Nothing is published by construction; a test calls
  // refresh_microphone() itself when it wants the first act.
  explicit WorkerRig(bool with_cable = true, bool with_mic = true,
                     std::optional<std::string> preferred = std::nullopt)
      : path(with_cable, with_mic),
        status(make_shared_status(std::move(preferred))),
        slot(make_stats_slot()) {
    EngineDeps deps;
    deps.pipeline = path.deps(scaling_denoiser(path.log));
    worker.emplace(status, slot, calls.listener(), std::move(deps));
  }
  // Copies the Status while the temporary guard is still held; the guard goes when the return
  // value is complete.
  Status snapshot() { return *status->lock(); }
  // Counts the render streams opened on the cable, one for each path built, including those
  // already closed: after one rebuild it gives 2 while only one of them is live. It dereferences
  // path.cable, so the rig must have a cable.
  std::size_t path_builds() const { return path.memory->streams(*path.cable).size(); }

  // The order of these members matters. They are destroyed from the bottom up, so the worker goes
  // first, while the backend it plays through and the recorder its listener writes to still exist.
  PathRig path;
  Calls calls;
  // Shared, so that a test can put a second EngineWorker over the same status and slot.
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<StatsSlot> slot;
  // Optional so that it can be built late, in the constructor's body, and destroyed early by a
  // test that checks what destruction does.
  std::optional<EngineWorker> worker;
};

// ---- start-up ------------------------------------------------------------------------

TEST(EngineWorker, FirstActPublishesTheMicrophoneOnlyWhenThereIsOne) {
  {
    // The preferred microphone is not among the devices: the default is published as the one in
    // use, and the preference is kept as it was asked for.
    WorkerRig rig(true, true, std::string("Gone Mic"));
    rig.worker->refresh_microphone();
    EXPECT_EQ(rig.calls.all(),
              std::vector<Status>{status(false, false, std::nullopt, kMicName, std::string("Gone Mic"))});
  }
  {
    // With no microphone the new state equals the initial one, and an unchanged Status is not
    // published.
    WorkerRig rig(true, false);
    rig.worker->refresh_microphone();
    EXPECT_TRUE(rig.calls.all().empty());
    EXPECT_EQ(rig.snapshot(), Status{});
  }
}

// ---- turning on and off --------------------------------------------------------------

TEST(EngineWorker, TurnOnRunsThenTurnOffStops) {
  WorkerRig rig;
  rig.worker->refresh_microphone();
  // Discards the publication of the first act, so that the next take() holds only what TurnOn
  // caused.
  rig.calls.take();

  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  EXPECT_EQ(rig.calls.take(), (std::vector<Status>{status(false, true, std::nullopt, kMicName),
                                                   status(true, false, std::nullopt, kMicName)}));
  EXPECT_TRUE(rig.worker->enabled());
  ASSERT_TRUE(rig.worker->pipeline().has_value());
  // The slot carries the running path's stats, so it is filled and emptied together with the path.
  EXPECT_NE(*rig.slot->lock(), nullptr);

  ASSERT_TRUE(rig.worker->handle(TurnOff{}));
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(false, false, std::nullopt, kMicName)});
  EXPECT_FALSE(rig.worker->enabled());
  EXPECT_FALSE(rig.worker->pipeline().has_value());
  EXPECT_EQ(*rig.slot->lock(), nullptr) << "stop empties the stats slot";
  EXPECT_EQ(rig.path.memory->live_streams(), 0u);

  ASSERT_TRUE(rig.worker->handle(TurnOff{}));
  EXPECT_TRUE(rig.calls.take().empty()) << "TurnOff while off changes nothing";
}

// A second TurnOn is not ignored: it tears down the path and builds a new one. In the first of the
// two publications running is still true, so turning_on can be set together with it.
TEST(EngineWorker, TurnOnWhileRunningRebuildsThePath) {
  WorkerRig rig;
  rig.worker->refresh_microphone();
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  rig.calls.take();
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  EXPECT_EQ(rig.calls.take(), (std::vector<Status>{status(true, true, std::nullopt, kMicName),
                                                   status(true, false, std::nullopt, kMicName)}));
  EXPECT_EQ(rig.path_builds(), 2u);
  // Two live streams make one path, the capture stream and the cable's render stream. Had the old
  // path survived, there would be four.
  EXPECT_EQ(rig.path.memory->live_streams(), 2u) << "the old path is gone";
}

TEST(EngineWorker, TurnOffAndConfirmStopsThenConfirmsOnce) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  auto [reply, confirmations] = rt::make_channel<Confirmed>();
  // The only sender moves into the command. If the test kept one, the second recv() below could
  // not report the channel as closed.
  ASSERT_TRUE(rig.worker->handle(TurnOffAndConfirm{std::move(reply)}));
  EXPECT_FALSE(rig.snapshot().running);
  EXPECT_EQ(rig.path.memory->live_streams(), 0u);
  EXPECT_EQ(confirmations.recv().status, rt::RecvStatus::message);
  EXPECT_EQ(confirmations.recv().status, rt::RecvStatus::closed) << "the reply sender was released";
}

TEST(EngineWorker, ShutdownEndsTheLoopWithoutPublishing) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  rig.calls.take();
  // A false return is what tells the loop to end. The path is not stopped through a published
  // change of state; it goes when the worker is destroyed.
  EXPECT_FALSE(rig.worker->handle(Shutdown{}));
  rig.worker.reset();
  EXPECT_TRUE(rig.calls.take().empty());
  EXPECT_EQ(rig.path.memory->live_streams(), 0u) << "destroying the worker destroys the path";
  EXPECT_TRUE(rig.path.log->contains("denoiser thread ended"));
}

// ---- waiting for devices -------------------------------------------------------------

TEST(EngineWorker, MissingCableIsRetriedSilentlyUntilItAppears) {
  WorkerRig rig(false, true);
  rig.worker->refresh_microphone();
  rig.calls.take();
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(false, true, std::nullopt, kMicName),
                                 status(false, false, Issue::virtual_mic_missing, kMicName)}));
  EXPECT_TRUE(rig.worker->enabled()) << "cleaning stays wanted";

  // The watch tries a start on each pass, and each ends in the same Status as before, so the
  // listener stays quiet.
  for (int i = 0; i < 3; ++i) rig.worker->watch_devices();
  EXPECT_TRUE(rig.calls.take().empty()) << "retries publish nothing while nothing changes";
  EXPECT_EQ(rig.snapshot().issue, Issue::virtual_mic_missing);

  // Stores the new endpoint in the rig as well, since its helpers look the cable up there.
  rig.path.cable = rig.path.memory->add({DataFlow::render, kCableName, format(2, 48000, SampleFormat::f32)});
  rig.worker->watch_devices();
  // A start made by the watch goes straight to running: turning_on is published only for a start
  // the user asked for.
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(true, false, std::nullopt, kMicName)});
}

TEST(EngineWorker, UnpluggedMicrophoneWaitsAndComesBackOrMovesToAnother) {
  for (bool second_present : {false, true}) {
    SCOPED_TRACE(second_present ? "a second microphone is present" : "the only microphone");
    WorkerRig rig;
    std::optional<audio::EndpointId> other;
    // The second microphone is added without becoming the default, so the path first starts on
    // kMicName in both rounds.
    if (second_present)
      other = rig.path.memory->add({DataFlow::capture, "Headset", format(1, 48000, SampleFormat::f32)});
    rig.worker->refresh_microphone();
    ASSERT_TRUE(rig.worker->handle(TurnOn{}));
    rig.calls.take();

    rig.path.memory->remove(*rig.path.mic);
    // Removing the device marks the path as failed at once, but nothing is restarted until the
    // watch looks at it.
    EXPECT_TRUE(rig.worker->pipeline()->has_failed());
    rig.worker->watch_devices();
    if (second_present) {
      // One pass of the watch both finds the failure and moves to the other microphone, so the
      // listener sees no state in between.
      EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(true, false, std::nullopt, "Headset")});
      EXPECT_EQ(rig.worker->pipeline()->microphone, "Headset");
      continue;
    }
    EXPECT_EQ(rig.calls.take(),
              std::vector<Status>{status(false, false, Issue::microphone_missing, kMicName)})
        << "no turningOn on a restart from the watch; the microphone name is left as it was";
    EXPECT_TRUE(rig.worker->enabled());
    EXPECT_FALSE(rig.worker->pipeline().has_value());

    // The first pass handled the failed path and left the name alone; this one finds the worker
    // already waiting and chooses the microphone afresh, which gives none. A third pass finds
    // nothing new to publish.
    rig.worker->watch_devices();
    EXPECT_EQ(rig.calls.take(),
              std::vector<Status>{status(false, false, Issue::microphone_missing, std::nullopt)})
        << "while waiting, the watch republishes the microphone as none; the issue stays";
    rig.worker->watch_devices();
    EXPECT_TRUE(rig.calls.take().empty());

    // The device that comes back has another name. No preference is set, so being the system
    // default is enough for it to be chosen.
    const auto back =
        rig.path.memory->add({DataFlow::capture, "Desk Mic 2", format(1, 48000, SampleFormat::f32)});
    rig.path.memory->set_default_capture(back);
    rig.worker->watch_devices();
    EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(true, false, std::nullopt, "Desk Mic 2")});
  }
}

TEST(EngineWorker, WatchFollowsTheSystemDefaultAndRestartsAFailedPathQuietly) {
  WorkerRig rig;
  rig.worker->refresh_microphone();
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  rig.calls.take();

  rig.worker->watch_devices();
  EXPECT_EQ(rig.path_builds(), 1u) << "nothing changed: no restart";

  // A stream error on a device that is still there: rebuilt, same Status.
  ASSERT_TRUE(rig.path.memory->last_stream(*rig.path.cable)->fail(DeviceError::backend("xrun")));
  // The path is replaced, yet running, issue and microphone come out the same, so the rebuild
  // shows only in path_builds() and not at the listener.
  rig.worker->watch_devices();
  EXPECT_EQ(rig.path_builds(), 2u);
  EXPECT_FALSE(rig.worker->pipeline()->has_failed());
  EXPECT_TRUE(rig.calls.take().empty());

  // The old microphone is still present and healthy; the change of default alone makes the watch
  // move the running path.
  const auto usb = rig.path.memory->add({DataFlow::capture, "USB Mic", format(1, 44100, SampleFormat::i16)});
  rig.path.memory->set_default_capture(usb);
  rig.worker->watch_devices();
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(true, false, std::nullopt, "USB Mic")});
  // The new capture stream is opened at the device's own rate of 44100 Hz, not at the 48000 Hz of
  // the cable.
  EXPECT_EQ(rig.path.memory->last_stream(usb)->config().sample_rate, 44100u);
}

// ---- preferences ------------------------------------------------------------------------

TEST(EngineWorker, SetPreferredWhileRunningAlwaysRebuilds) {
  WorkerRig rig(true, true, std::string(kMicName));
  rig.worker->refresh_microphone();
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  rig.calls.take();

  // Sets the preference that is already in force, so the rebuild cannot come from a changed
  // choice.
  ASSERT_TRUE(rig.worker->handle(SetPreferred{std::string(kMicName)}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(true, true, std::nullopt, kMicName, std::string(kMicName)),
                                 status(true, false, std::nullopt, kMicName, std::string(kMicName))}))
      << "no call for the unchanged preference; one for turningOn; then the rebuilt path";
  EXPECT_EQ(rig.path_builds(), 2u);

  // Adding the device changes nothing by itself. The command then publishes in three steps: the
  // new preference beside the old microphone, the restart, and the path running on the new
  // microphone.
  rig.path.memory->add({DataFlow::capture, "Headset", format(1, 48000, SampleFormat::f32)});
  ASSERT_TRUE(rig.worker->handle(SetPreferred{std::string("Headset")}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(true, false, std::nullopt, kMicName, std::string("Headset")),
                                 status(true, true, std::nullopt, kMicName, std::string("Headset")),
                                 status(true, false, std::nullopt, "Headset", std::string("Headset"))}));
}

TEST(EngineWorker, SetPreferredWhileOffOnlyRepublishes) {
  WorkerRig rig;
  rig.path.memory->add({DataFlow::capture, "Headset", format(1, 48000, SampleFormat::f32)});
  rig.worker->refresh_microphone();
  rig.calls.take();

  // The preference is stored and published before the microphone is chosen again, so one command
  // gives two calls and the first still names the old microphone.
  ASSERT_TRUE(rig.worker->handle(SetPreferred{std::string("Headset")}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(false, false, std::nullopt, kMicName, std::string("Headset")),
                                 status(false, false, std::nullopt, "Headset", std::string("Headset"))}));
  ASSERT_TRUE(rig.worker->handle(SetPreferred{std::string("Absent Mic")}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(false, false, std::nullopt, "Headset", std::string("Absent Mic")),
                                 status(false, false, std::nullopt, kMicName, std::string("Absent Mic"))}))
      << "an absent preference falls back to the default";
  // Only one call this time: the absent preference had already fallen back to kMicName, so
  // clearing it changes the preference but not the microphone.
  ASSERT_TRUE(rig.worker->handle(SetPreferred{std::nullopt}));
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(false, false, std::nullopt, kMicName)});
  EXPECT_EQ(rig.path.memory->live_streams(), 0u) << "nothing starts";
  EXPECT_EQ(rig.path_builds(), 0u);
}

TEST(EngineWorker, SetPreferredWhileWaitingStartsAtOnce) {
  WorkerRig rig(true, false);
  rig.worker->refresh_microphone();
  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(false, true, std::nullopt, std::nullopt),
                                 status(false, false, Issue::microphone_missing, std::nullopt)}));
  // The device is there now, but no watch has run, so the start below comes from SetPreferred
  // itself. Like a start from the watch, it publishes no turning_on.
  rig.path.memory->add({DataFlow::capture, "Headset", format(1, 48000, SampleFormat::f32)});
  ASSERT_TRUE(rig.worker->handle(SetPreferred{std::string("Headset")}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{
                status(false, false, Issue::microphone_missing, std::nullopt, std::string("Headset")),
                status(true, false, std::nullopt, "Headset", std::string("Headset"))}));
}

// ---- no sound server ----------------------------------------------------------------------

// Without a server there are no devices at all and the cable is gone with
// it: every state shows the missing cable (the page's "no sound server"),
// and the server's return is waited for as a missing cable's is.
TEST(EngineWorker, NoSoundServerShowsAsTheMissingCableInEveryStateAndIsWaitedFor) {
  WorkerRig rig;
  // Switches the whole in-memory server on or off. The endpoints stay registered, which is why the
  // same microphone and cable are found again when it returns.
  const auto server = [&](bool up) { rig.path.memory->set_server_gone(!up); };
  server(false);
  rig.worker->refresh_microphone();
  EXPECT_EQ(rig.calls.take(),
            std::vector<Status>{status(false, false, Issue::virtual_mic_missing, std::nullopt)})
      << "off at start";
  rig.worker->watch_devices();
  EXPECT_TRUE(rig.calls.take().empty());

  ASSERT_TRUE(rig.worker->handle(TurnOn{}));
  EXPECT_EQ(rig.calls.take(),
            (std::vector<Status>{status(false, true, std::nullopt, std::nullopt),
                                 status(false, false, Issue::virtual_mic_missing, std::nullopt)}))
      << "turning on: not a device failure";
  EXPECT_TRUE(rig.worker->enabled()) << "waited for";
  // Nothing is logged, unlike a device failure, which writes a line and switches cleaning off.
  EXPECT_TRUE(rig.path.lines().empty());

  server(true);
  rig.worker->watch_devices();
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(true, false, std::nullopt, kMicName)});

  // The server goes while the path runs: its streams break.
  server(false);
  // The streams of a running path have to be failed separately; the watch then finds a failed path
  // and no server to restart it on.
  ASSERT_TRUE(rig.path.memory->last_stream(*rig.path.cable)->fail(DeviceError::backend("connection lost")));
  rig.worker->watch_devices();
  // As with an unplugged microphone, the pass that loses the path keeps the old name; a later one
  // drops it.
  EXPECT_EQ(rig.calls.take(),
            std::vector<Status>{status(false, false, Issue::virtual_mic_missing, kMicName)});
  EXPECT_TRUE(rig.worker->enabled());

  // Off while it is still gone: still shown; the server's return clears it.
  ASSERT_TRUE(rig.worker->handle(TurnOff{}));
  rig.worker->watch_devices();
  EXPECT_EQ(rig.calls.take(),
            std::vector<Status>{status(false, false, Issue::virtual_mic_missing, std::nullopt)});
  // The watch also works while cleaning is off: it clears the issue and names the microphone
  // again, but starts no path.
  server(true);
  rig.worker->watch_devices();
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(false, false, std::nullopt, kMicName)});
  EXPECT_EQ(rig.path.memory->live_streams(), 0u);
}

// ---- failures ---------------------------------------------------------------------------

TEST(EngineWorker, DeviceFailureSwitchesOffAndRefreshKeepsTheIssue) {
  WorkerRig rig;
  EngineDeps deps;
  deps.pipeline = rig.path.deps(failing_denoiser(rig.path.log, "Could not build the encoder"));
  // A second worker over the rig's status and recorder, because the denoiser factory is fixed at
  // construction. The rig's own worker gets no commands here.
  EngineWorker worker(rig.status, rig.slot, rig.calls.listener(), std::move(deps));
  worker.refresh_microphone();
  rig.calls.take();

  ASSERT_TRUE(worker.handle(TurnOn{}));
  EXPECT_EQ(rig.calls.take(), (std::vector<Status>{status(false, true, std::nullopt, kMicName),
                                                   status(false, false, Issue::device_failure, kMicName)}));
  EXPECT_FALSE(worker.enabled()) << "a device failure is not retried";
  EXPECT_EQ(rig.path.lines(),
            std::vector<std::string>{"audio failure: denoiser: Could not build the encoder"});

  const auto usb = rig.path.memory->add({DataFlow::capture, "USB Mic", format(1, 48000, SampleFormat::f32)});
  rig.path.memory->set_default_capture(usb);
  // Refresh chooses the microphone again and nothing more: the name changes, and the issue stays
  // so that the user can still see why cleaning stopped. TurnOff, below, is what clears it.
  ASSERT_TRUE(worker.handle(Refresh{}));
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(false, false, Issue::device_failure, "USB Mic")});
  EXPECT_EQ(rig.path.lines().size(), 1u) << "Refresh did not try to start";

  ASSERT_TRUE(worker.handle(TurnOff{}));
  EXPECT_EQ(rig.calls.take(), std::vector<Status>{status(false, false, std::nullopt, "USB Mic")});
}

TEST(EngineWorker, APoisonedSnapshotLockStopsTheEngineThreadWithItsName) {
  WorkerRig rig;
  try {
    // The guard is still held when the panic unwinds this block, and that is what poisons the
    // lock. The next lock(), inside the worker, then panics with the name of the lock as its
    // message.
    auto g = rig.status->lock();
    panic("a holder failed");
  } catch (const Panic&) {
  }
  try {
    rig.worker->refresh_microphone();
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "snapshot lock");
  }
}

// ---- the command loop -------------------------------------------------------------------

TEST(EngineWorker, LoopWatchesOnlyWhileWantedAndEndsWhenSendersGo) {
  // Counting choices shows when the watch ran.
  WorkerRig rig(false, true);
  // Atomic because the loop's thread counts while the test thread reads.
  std::atomic<int> choices{0};
  EngineDeps deps;
  deps.pipeline = rig.path.deps(scaling_denoiser(rig.path.log));
  deps.watch_period = 1ms;
  // Replaces the choice of microphone with a counter that gives the same answer each time, so
  // repeated passes of the watch show in the count without causing publications.
  deps.choose_microphone = [&](const std::optional<std::string>&) -> std::optional<std::string> {
    ++choices;
    return kMicName;
  };
  auto [tx, rx] = rt::make_channel<Command>();
  // The worker is built and destroyed on the loop's own thread. The lambda is mutable because
  // run() takes the receiver by reference and the deps are moved on into the worker.
  std::thread loop([&, rx = std::move(rx), deps = std::move(deps)]() mutable {
    EngineWorker worker(rig.status, rig.slot, rig.calls.listener(), std::move(deps));
    worker.run(rx);
  });
  // Off: no timed watch, however long we wait for a Refresh to be handled.
  ASSERT_TRUE(tx.send(Refresh{}));
  ASSERT_TRUE(eventually([&] { return choices.load() == 1; }));
  // At a period of 1 ms, this leaves room for some thirty passes if the watch were running.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(choices.load(), 1) << "no timed watch while cleaning is off";

  // Waiting for the cable: the timed watch keeps retrying, publishing nothing.
  ASSERT_TRUE(tx.send(TurnOn{}));
  // The count stood at 1 after the Refresh, so passing 5 takes repeated passes of the watch.
  ASSERT_TRUE(eventually([&] { return choices.load() > 5; }));
  EXPECT_EQ(rig.calls.last(), status(false, false, Issue::virtual_mic_missing, kMicName));

  rig.path.cable = rig.path.memory->add({DataFlow::render, kCableName, format(2, 48000, SampleFormat::f32)});
  ASSERT_TRUE(eventually([&] { return rig.calls.last().running; }));

  // No Shutdown is sent: a closed channel ends run() as well. Joining before the check makes sure
  // that the worker, a local of the loop's lambda, has been destroyed.
  tx.release();  // every sender gone: the loop returns, the path is destroyed
  loop.join();
  EXPECT_EQ(rig.path.memory->live_streams(), 0u);
}

// ---- the Engine handle ------------------------------------------------------------------

EngineDeps engine_deps(PathRig& rig, AdapterFactory factory) {
  // Dependencies for a real Engine over the rig's backend. With a period of one hour, what happens
  // in a test comes from its own commands; the tests of the timed watch set a short period
  // afterwards.
  EngineDeps deps;
  deps.pipeline = rig.deps(std::move(factory));
  deps.watch_period = 1h;  // the timed watch never interferes unless asked for
  return deps;
}

TEST(Engine, StartsOffPublishesTheMicrophoneAndRunsOnToggle) {
  PathRig rig;
  Calls calls;
  auto engine =
      Engine::create(std::string("pref"), calls.listener(), engine_deps(rig, scaling_denoiser(rig.log)));
  // The engine thread may or may not have carried out its first act by now, so the microphone is
  // not checked in this snapshot; the other fields are the same either way.
  const Status first = engine.snapshot();
  EXPECT_FALSE(first.running);
  EXPECT_FALSE(first.turning_on);
  EXPECT_FALSE(first.issue.has_value());
  EXPECT_EQ(first.preferred, std::optional<std::string>("pref"));

  ASSERT_TRUE(eventually([&] { return calls.size() == 1; }));
  EXPECT_EQ(calls.last(), status(false, false, std::nullopt, kMicName, std::string("pref")));
  EXPECT_EQ(engine.stats(), nullptr);

  engine.toggle();
  // The wait is needed before toggling again: toggle() decides by whether the path is running, and
  // sent too early it would be a second TurnOn.
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));
  EXPECT_NE(engine.stats(), nullptr);
  EXPECT_EQ(rig.memory->live_streams(), 2u);

  engine.toggle();
  ASSERT_TRUE(eventually([&] { return !engine.snapshot().running; }));
  EXPECT_EQ(engine.stats(), nullptr);
  EXPECT_EQ(calls.size(), 4u) << "mic; turning on; running; off";
}

// That no call was made cannot be waited for. A command queued behind the first act serves
// instead: once it is confirmed, the first act is over.
TEST(Engine, StartsWithoutAMicrophoneWithoutAListenerCall) {
  PathRig rig(true, false);
  Calls calls;
  auto engine = Engine::create(std::nullopt, calls.listener(), engine_deps(rig, scaling_denoiser(rig.log)));
  engine.shutdown();  // handled after the first act; changes nothing while off
  EXPECT_TRUE(calls.all().empty());
}

// A start that blocks until the test opens its gate.
struct GatedStart {
  // Guards the flag and both counters. The one condition variable serves the blocked start and the
  // waiting test alike, hence notify_all.
  std::mutex mutex;
  std::condition_variable cv;
  // Never closed again, so once the gate is released, later starts pass straight through.
  bool open = false;
  int started = 0;
  int finished = 0;

  // The returned start ignores its arguments and ends with an issue instead of a pipeline, which
  // leaves the engine waiting for the cable. It points back at this object, so the gate must
  // outlive the engine.
  std::function<PipelineStart(const std::optional<std::string>&, StatsSlot&)> fn() {
    return [this](const std::optional<std::string>&, StatsSlot&) -> PipelineStart {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      cv.notify_all();
      // Waiting gives up the mutex, so the test can still read the counters and open the gate
      // while the engine thread is blocked here.
      cv.wait(lock, [&] { return open; });
      ++finished;
      return Issue::virtual_mic_missing;
    };
  }
  void wait_started(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Compares a running count, so a start that began before this call is not missed.
    cv.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  int count_finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
};

TEST(Engine, ToggleDuringAStartOrAWaitTurnsOnAgain) {
  PathRig rig;
  Calls calls;
  GatedStart gate;
  EngineDeps deps = engine_deps(rig, scaling_denoiser(rig.log));
  deps.start_pipeline = gate.fn();
  auto engine = Engine::create(std::nullopt, calls.listener(), std::move(deps));

  engine.toggle();
  // From here the engine thread is known to be inside the start, so the snapshot cannot change
  // under the checks below.
  gate.wait_started(1);
  EXPECT_TRUE(engine.snapshot().turning_on);
  EXPECT_FALSE(engine.snapshot().running);
  engine.toggle();  // running is false: a second TurnOn, not a TurnOff
  gate.release();
  ASSERT_TRUE(eventually([&] { return gate.count_finished() == 2; }))
      << "the second TurnOn starts once more after the first start";

  // Now waiting for the cable; toggle retries at once rather than switching off.
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::virtual_mic_missing; }));
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return gate.count_finished() == 3; }));
  engine.shutdown();
  // The gated start always ends in an issue, so an empty one here shows that the shutdown's
  // command was carried out.
  EXPECT_EQ(engine.snapshot(), status(false, false, std::nullopt, kMicName));
  for (const auto& s : calls.all()) EXPECT_NE(s.issue, Issue::permission_denied);
}

TEST(Engine, ShutdownReturnsWhileTheEngineIsStuckAndTheCommandIsCarriedOutLater) {
  PathRig rig;
  Calls calls;
  GatedStart gate;
  EngineDeps deps = engine_deps(rig, scaling_denoiser(rig.log));
  deps.start_pipeline = gate.fn();
  auto engine = Engine::create(std::nullopt, calls.listener(), std::move(deps));
  engine.toggle();
  gate.wait_started(1);

  engine.shutdown();  // the real 3 s bound
  EXPECT_EQ(gate.count_finished(), 0) << "shutdown returned while the start was still blocked";
  EXPECT_TRUE(engine.snapshot().turning_on);

  // The test could not end without this: destroying the engine joins its thread, which is still
  // blocked in the start.
  gate.release();
  ASSERT_TRUE(eventually([&] {
    // The gated start leaves virtual_mic_missing behind, so turning_on being false would only show
    // that the start ended. The cleared issue shows that the queued command ran after it.
    const Status s = engine.snapshot();
    return !s.turning_on && !s.issue.has_value() && !s.running;
  })) << "the queued TurnOffAndConfirm is handled after the start";
}

TEST(Engine, ShutdownWaitsForTheConfirmation) {
  PathRig rig;
  Calls calls;
  auto engine = Engine::create(std::nullopt, calls.listener(), engine_deps(rig, scaling_denoiser(rig.log)));
  // There is no need to wait for running: commands are handled in order, so the path is started
  // first and then stopped.
  engine.toggle();
  // With so long a bound, a lost confirmation would hang the test rather than let it pass on the
  // timeout.
  engine.shutdown(1h);  // returns on the confirmation, not the bound
  EXPECT_FALSE(engine.snapshot().running);
  EXPECT_EQ(rig.memory->live_streams(), 0u) << "the path was stopped before the confirmation";
}

TEST(Engine, CommandsAfterTheEngineThreadEndedReturnAtOnce) {
  PathRig rig;
  std::atomic<int> listener_calls{0};
  // Panics on the engine's own thread, so the first publication ends that thread while the handle
  // stays in use.
  StatusListener failing = [&](Status) {
    ++listener_calls;
    panic("listener broke");
  };
  ::testing::internal::CaptureStderr();
  {
    auto engine = Engine::create(std::nullopt, failing, engine_deps(rig, scaling_denoiser(rig.log)));
    ASSERT_TRUE(eventually([&] { return listener_calls.load() == 1; }));
    engine.shutdown(1h);  // would hang if the dead thread's channel still took commands
    engine.send(TurnOn{});
    engine.refresh();
    engine.toggle();
  }  // destruction joins the ended thread
  // Read after the block has joined the thread, so the panic message has been written in full.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'engine' panicked: listener broke"), std::string::npos) << err;
  EXPECT_EQ(rig.memory->live_streams(), 0u);
}

TEST(Engine, DestructionStopsTheRunningPathAndJoins) {
  PathRig rig;
  Calls calls;
  {
    auto engine = Engine::create(std::nullopt, calls.listener(), engine_deps(rig, scaling_denoiser(rig.log)));
    engine.toggle();
    ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));
    // Drops the calls made by turning on, so that the last check sees only what destruction might
    // publish.
    calls.take();
  }
  EXPECT_EQ(rig.memory->live_streams(), 0u);
  EXPECT_TRUE(rig.log->contains("denoiser thread ended"));
  EXPECT_TRUE(calls.take().empty()) << "no publication at the end of the thread";
}

TEST(Engine, TimedWatchRecoversAnUnpluggedMicrophone) {
  PathRig rig;
  Calls calls;
  EngineDeps deps = engine_deps(rig, scaling_denoiser(rig.log));
  deps.watch_period = 5ms;
  auto engine = Engine::create(std::nullopt, calls.listener(), std::move(deps));
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));

  rig.memory->remove(*rig.mic);
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::microphone_missing; }));
  const auto back = rig.memory->add({DataFlow::capture, kMicName, format(1, 48000, SampleFormat::f32)});
  // The new endpoint has the old name but is another device. With no preference set, it is made
  // the default so that the watch chooses it.
  rig.memory->set_default_capture(back);
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));
  EXPECT_EQ(calls.last(), status(true, false, std::nullopt, kMicName));
}

TEST(Engine, TimedWatchSeesTheServerComeBackWhileOff) {
  PathRig rig;
  Calls calls;
  rig.memory->set_server_gone(true);
  EngineDeps deps = engine_deps(rig, scaling_denoiser(rig.log));
  deps.watch_period = 5ms;
  auto engine = Engine::create(std::nullopt, calls.listener(), std::move(deps));
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::virtual_mic_missing; }));
  rig.memory->set_server_gone(false);
  // Compares the whole Status: the issue must be gone and the microphone named, with running still
  // false. The timed watch therefore runs while cleaning is off as long as the server is gone.
  ASSERT_TRUE(eventually([&] { return engine.snapshot() == status(false, false, std::nullopt, kMicName); }));
  EXPECT_EQ(rig.memory->live_streams(), 0u) << "cleaning stays off";
}

}  // namespace
}  // namespace quenda::engine

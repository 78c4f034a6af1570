// start_pipeline over the in-memory backend: the buffer-size rule, the
// success path with real data flowing, every failure exit with its line and
// the order in which it tears down, and the Pipeline's destruction order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "path_test_support.hpp"
#include "pipeline/start_pipeline.hpp"
#include "quenda/engine/pipeline.hpp"

namespace quenda::engine {
namespace {

using namespace path_testing;
using audio::BufferSize;
using audio::BufferSizeRange;
using audio::DeviceError;
using audio::ErrorKind;
using audio::MemoryStep;
using audio::SampleFormat;

// ---- capture buffer size ---------------------------------------------------------

TEST(CaptureBufferSize, TenMillisecondsClampedIntoTheRange) {
  struct Case {
    std::uint32_t rate;
    std::optional<BufferSizeRange> range;
    BufferSize expected;
  };
  // The frame count is the rate divided by 100 and truncated, then clamped. So 48000 Hz gives 480,
  // which rises to 1024 under a minimum of 1024 and falls to 256 under a maximum of 256. A rate of
  // 0 gives 0 frames and ends at the minimum, 64. The last case, 42949672.95 truncated, shows that
  // the largest rate passes through without overflow.
  const std::vector<Case> cases = {
      {48000, BufferSizeRange{64, 4096}, BufferSize::fixed(480)},
      {44100, BufferSizeRange{64, 4096}, BufferSize::fixed(441)},
      {22050, BufferSizeRange{64, 4096}, BufferSize::fixed(220)},  // 220.5 truncated
      {96000, BufferSizeRange{64, 4096}, BufferSize::fixed(960)},
      {48000, BufferSizeRange{1024, 2048}, BufferSize::fixed(1024)},
      {48000, BufferSizeRange{64, 256}, BufferSize::fixed(256)},
      {48000, BufferSizeRange{480, 480}, BufferSize::fixed(480)},
      {48000, std::nullopt, BufferSize::device_default()},
      // An inverted range cannot be satisfied by any clamp: the device picks.
      {48000, BufferSizeRange{2048, 1024}, BufferSize::device_default()},
      {0, BufferSizeRange{64, 4096}, BufferSize::fixed(64)},
      {4294967295u, BufferSizeRange{0, 4294967295u}, BufferSize::fixed(42949672)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    EXPECT_EQ(capture_buffer_size(c.rate, c.range), c.expected);
  }
}

TEST(CaptureBufferSize, FrameCountSaturates) {
  // NaN and negative rates become 0 and oversized ones the largest 32-bit value, since converting
  // such doubles straight to an integer is undefined in C++. Ordinary values truncate: 199.9 / 100
  // = 1.999 gives 1.
  EXPECT_EQ(ten_ms_frames(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(ten_ms_frames(-48000.0), 0u);
  EXPECT_EQ(ten_ms_frames(1e300), 4294967295u);
  EXPECT_EQ(ten_ms_frames(std::numeric_limits<double>::infinity()), 4294967295u);
  EXPECT_EQ(ten_ms_frames(199.9), 1u);
}

// ---- success ---------------------------------------------------------------------

std::vector<float> sine(std::size_t n, double freq, double rate, float amplitude, std::size_t channels,
                        std::size_t offset) {
  std::vector<float> out(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    // Adding the offset to the sample index keeps the phase continuous when a caller generates one
    // block after another.
    const float v =
        amplitude *
        static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate));
    // Only channel 0 carries the tone. The constant 0.25 in the others makes a path that mixes or
    // picks the wrong channel show up in the measured peak.
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = c == 0 ? v : 0.25f;
  }
  return out;
}

// Feeds the microphone and drains the cable until the cable plays something;
// returns the first non-silent render buffer's largest magnitude per channel.
struct Flow {
  // Both peaks are running maxima over all the buffers run_audio has requested, so they never fall
  // and heard, once set, stays set.
  float peak_ch0 = 0.0f;
  float peak_other = 0.0f;
  bool heard = false;
};
Flow run_audio(audio::MemoryHost& memory, audio::EndpointId mic, audio::EndpointId cable,
               std::uint32_t mic_rate, std::size_t mic_channels) {
  // Both streams must already exist, so call this only after a successful start; the pointers are
  // used without a null check.
  auto capture = memory.last_stream(mic);
  auto render = memory.last_stream(cable);
  Flow flow;
  // Ten milliseconds of microphone frames: 480 at 48000 Hz, and 220 at 22050 Hz by integer
  // division.
  const std::size_t block = mic_rate / 100;
  const std::size_t render_channels = render->config().channels;
  std::size_t after_heard = 0;
  // Runs until eight buffers have followed the first loud one, so that the peaks cover more of the
  // tone. The cap of 2000 rounds ends the loop with heard still false if nothing ever arrives, and
  // the caller's assertion then reports it.
  for (std::size_t round = 0; round < 2000 && after_heard < 8; ++round) {
    capture->deliver_float(sine(block, 440.0, mic_rate, 0.8f, mic_channels, round * block));
    // Each round asks for 128 frames but delivers 10 ms of input, which is 480 frames at 48000 Hz.
    // Input thus outpaces output and the render side can fill up enough to start playing.
    auto out = render->request_float(128);
    if (!out) break;
    // Tested before this buffer is measured, so the first loud buffer itself is not counted.
    if (flow.heard) ++after_heard;
    for (std::size_t i = 0; i < out->size(); ++i) {
      // The buffer is interleaved, so an index divisible by the channel count belongs to channel
      // 0.
      const float a = std::fabs((*out)[i]);
      if (i % render_channels == 0) flow.peak_ch0 = std::max(flow.peak_ch0, a);
      else flow.peak_other = std::max(flow.peak_other, a);
    }
    // The threshold lies well below the 0.4 the tests expect, yet high enough to ignore the faint
    // beginning of the tone.
    flow.heard = flow.peak_ch0 > 0.05f;
    // Let the denoiser thread catch up; how long it takes is not the point.
    if (!flow.heard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flow;
}

TEST(StartPipeline, BuildsAPlayingPathAndPublishesItsStats) {
  PathRig rig;
  auto slot = make_stats_slot();
  auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log, 0.5f)));
  ASSERT_TRUE(started.ok());
  Pipeline& path = started.value();

  EXPECT_EQ(path.microphone, kMicName);
  EXPECT_FALSE(path.has_failed());
  EXPECT_TRUE(rig.lines().empty());
  // Copies the shared pointer out while the temporary guard holds the lock; the guard is released
  // at the end of this statement, so the audio run below does not hold the slot.
  std::shared_ptr<AudioStats> stats = *slot->lock();
  ASSERT_NE(stats, nullptr) << "the slot holds the path's stats when the start returns";

  // Built render first, then capture; device handles all released.
  const auto events = rig.log->all();
  // Turns an event into its position in the log. An event that was not logged gets the log's size
  // and so ranks after every recorded one.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("denoiser loaded"), at("build " + kCableName));
  EXPECT_LT(at("play " + kCableName), at("build " + kMicName));
  EXPECT_LT(at("build " + kMicName), at("play " + kMicName));
  // Device handles are needed only while starting; afterwards the two streams are all that stays
  // alive.
  EXPECT_EQ(rig.memory->live_device_handles(), 0u);
  EXPECT_EQ(rig.memory->live_streams(), 2u);

  auto capture = rig.memory->last_stream(*rig.mic);
  auto render = rig.memory->last_stream(*rig.cable);
  EXPECT_EQ(capture->config(), (audio::StreamConfig{1, 48000, BufferSize::fixed(480)}));
  EXPECT_EQ(capture->sample_format(), SampleFormat::f32);
  EXPECT_EQ(render->config(), (audio::StreamConfig{2, 48000, BufferSize::fixed(128)}));

  // Audio flows microphone -> denoiser (x0.5) -> cable, copied to both
  // channels, and the raw peak reaches the meter's stats.
  Flow flow = run_audio(*rig.memory, *rig.mic, *rig.cable, 48000, 1);
  ASSERT_TRUE(flow.heard);
  // The tone's 0.8 is halved by the denoiser to 0.4; the tolerance leaves room for resampling and
  // for where the samples fall on the wave.
  EXPECT_NEAR(flow.peak_ch0, 0.4f, 0.05f);
  EXPECT_NEAR(flow.peak_other, flow.peak_ch0, 1e-6f);
  // The meter gets the level from before the denoiser, hence 0.8 and not 0.4. At about 109 samples
  // per cycle, the samples nearest a crest miss it by less than 0.001.
  EXPECT_NEAR(stats->peak(), 0.8f, 1e-3f);
}

TEST(StartPipeline, HonoursThePreferenceAndEveryStreamFormatAndRate) {
  struct Case {
    const char* what;
    audio::DefaultFormat mic_format;
    audio::DefaultFormat cable_format;
    BufferSize capture_buffer;
  };
  // The rates also exercise the buffer rule: 44100 Hz asks for 441 frames, 96000 Hz for 960, and a
  // microphone without a range leaves the choice to the device.
  const std::vector<Case> cases = {
      {"i16 stereo mic at 44.1 kHz, i32 cable at 44.1 kHz", format(2, 44100, SampleFormat::i16),
       format(2, 44100, SampleFormat::i32), BufferSize::fixed(441)},
      {"i32 mic at 96 kHz, i16 mono cable", format(1, 96000, SampleFormat::i32),
       format(1, 48000, SampleFormat::i16), BufferSize::fixed(960)},
      {"f32 mic at 22.05 kHz without a range", format(1, 22050, SampleFormat::f32, std::nullopt),
       format(2, 48000, SampleFormat::f32), BufferSize::device_default()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathRig rig;
    // Added beside the rig's own microphone, so the preferred name has to win over the default
    // device.
    const auto second = rig.memory->add({audio::DataFlow::capture, "Headset", c.mic_format});
    rig.memory->set_format(*rig.cable, c.cable_format);
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::string("Headset"), *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value().microphone, "Headset");
    auto capture = rig.memory->last_stream(second);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->config().buffer_size, c.capture_buffer);
    EXPECT_EQ(capture->config().sample_rate, c.mic_format.sample_rate);
    EXPECT_EQ(capture->sample_format(), c.mic_format.sample_format);
    EXPECT_EQ(rig.memory->last_stream(*rig.cable)->sample_format(), c.cable_format.sample_format);
    EXPECT_EQ(rig.memory->last_stream(*rig.mic), nullptr) << "the default mic was not used";
    Flow flow = run_audio(*rig.memory, second, *rig.cable, c.mic_format.sample_rate, c.mic_format.channels);
    EXPECT_TRUE(flow.heard);
    // Half of 0.8 again, which also shows that channel 0 alone is used. Averaging the stereo
    // microphone's 0.8 tone with the constant 0.25 would peak at 0.525, halved to about 0.26,
    // outside the tolerance.
    EXPECT_NEAR(flow.peak_ch0, 0.4f, 0.06f);
  }
}

TEST(StartPipeline, DestroyingThePathStopsCaptureThenRenderThenJoinsTheDenoiser) {
  PathRig rig;
  auto slot = make_stats_slot();
  {
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_TRUE(started.ok());
    // Drops the start-up events, so the log compared below holds only what the destructor causes
    // when the scope closes.
    rig.log->clear();
  }
  EXPECT_EQ(rig.log->all(),
            (std::vector<std::string>{"destroy " + kMicName + " stream", "destroy " + kCableName + " stream",
                                      "denoiser thread ended"}));
  EXPECT_EQ(rig.memory->live_streams(), 0u);
  EXPECT_NE(*slot->lock(), nullptr) << "the stats outlive the path until the engine empties the slot";
}

TEST(StartPipeline, StreamErrorsSetTheFailedFlag) {
  for (bool on_capture : {true, false}) {
    SCOPED_TRACE(on_capture ? "capture" : "render");
    // A new rig for each direction, so a flag raised by the capture error cannot carry over into
    // the render case.
    PathRig rig;
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(started.value().has_failed());
    auto stream = rig.memory->last_stream(on_capture ? *rig.mic : *rig.cable);
    ASSERT_TRUE(stream->fail(DeviceError(ErrorKind::device_not_available)));
    EXPECT_TRUE(started.value().has_failed());
  }
}

// ---- missing devices: codes without lines ------------------------------------------

TEST(StartPipeline, MissingDevicesAreCodesWithoutALine) {
  {
    SCOPED_TRACE("neither cable nor microphone");
    // With both devices absent, the cable's code must be the one returned, because the cable is
    // looked up first and the start ends there.
    PathRig rig(false, false);
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Issue::virtual_mic_missing);
    EXPECT_FALSE(rig.log->contains("default capture asked")) << "the microphone is not looked at";
    EXPECT_TRUE(rig.lines().empty());
  }
  {
    SCOPED_TRACE("cable without a usable microphone");
    PathRig rig(true, false);
    // The only capture device is the cable's own recording end. It must not count as a microphone,
    // or the path would take its own output as input.
    rig.memory->add(
        {audio::DataFlow::capture, "CABLE Output (Test Cable)", format(1, 48000, SampleFormat::f32)});
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Issue::microphone_missing);
    EXPECT_TRUE(rig.lines().empty());
    EXPECT_FALSE(rig.log->contains("denoiser loaded")) << "nothing started";
    EXPECT_EQ(rig.memory->live_device_handles(), 0u);
    EXPECT_EQ(rig.memory->live_streams(), 0u);
  }
  {
    SCOPED_TRACE("device list unavailable");
    PathRig rig;
    // A list that cannot be read is reported as a device failure, not as a missing device, since
    // nothing is known about what is plugged in.
    rig.memory->set_enumeration_failure(DeviceError::backend("no server"));
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Issue::device_failure);
    EXPECT_TRUE(rig.lines().empty());
  }
  {
    SCOPED_TRACE("cable format unreadable");
    PathRig rig;
    // Failing to read the cable's format stays silent, unlike the same failure on the microphone,
    // which prints a line in the failure cases below.
    rig.memory->set_failure(*rig.cable, MemoryStep::default_format, DeviceError::backend("gone"));
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Issue::device_failure);
    EXPECT_TRUE(rig.lines().empty());
  }
}

// ---- failure exits -------------------------------------------------------------------

struct FailureCase {
  const char* what;
  // Applied to a new rig before the start; it plants the one fault the case is about.
  std::function<void(PathRig&)> script;
  // Takes the rig because the denoiser must write its events to that rig's log.
  std::function<AdapterFactory(PathRig&)> denoiser;
  // The full text expected from the failure report, without the log's prefix.
  std::string line;
  // The log from `teardown_from` on must be exactly `teardown`.
  std::string teardown_from;
  // An empty string marks where the failure line falls among the events. If there is none, the
  // line is expected ahead of everything listed.
  std::vector<std::string> teardown;
  // False only where the start fails before the denoiser thread exists, so no thread end may be
  // logged.
  bool denoiser_started = true;
};

// Prefix under which the rig's log records a reported line, which lets the line be ordered against
// teardown events.
const std::string kLine = "line: ";

std::vector<FailureCase> failure_cases() {
  // The cases follow the order of the start: microphone config, denoiser, cable stream, microphone
  // stream, microphone start. The later the failure, the more there is to undo. A cable failure
  // releases the cable before the line is reported, whereas a microphone stream failure reports
  // first and then unwinds.
  const auto scaling = [](PathRig& r) { return scaling_denoiser(r.log); };
  const std::string cable_release = "release " + kCableName;
  const std::string mic_release = "release " + kMicName;
  return {
      {"microphone config",
       [](PathRig& r) {
         // Fails before the denoiser starts, so only the two device handles have to be released,
         // the microphone's first.
         r.memory->set_failure(*r.mic, MemoryStep::default_format,
                               DeviceError(ErrorKind::device_not_available));
       },
       scaling,
       "audio failure: microphone config: The requested device is no longer available. For "
       "example, it has been unplugged.",
       "",
       {mic_release, cable_release},
       false},
      {"denoiser reports an error",
       [](PathRig&) {},
       [](PathRig& r) { return failing_denoiser(r.log, "Could not build the encoder"); },
       "audio failure: denoiser: Could not build the encoder",
       "denoiser thread ended",
       {"", mic_release, cable_release}},
      {"denoiser ends without replying",
       [](PathRig&) {},
       [](PathRig& r) { return panicking_denoiser(r.log, "Could not load model config"); },
       "audio failure: denoiser: receiving on a closed channel",
       "denoiser thread ended",
       {"", mic_release, cable_release}},
      {"cable format without a stream",
       [](PathRig& r) { r.memory->set_format(*r.cable, format(2, 48000, SampleFormat::unsupported)); },
       scaling,
       "audio failure: virtual microphone",
       cable_release,
       {"", "denoiser thread ended", mic_release}},
      {"cable stream does not build",
       [](PathRig& r) {
         // The cable failures share one line that leaves out the device error, so the kind chosen
         // here does not show in the expected text.
         r.memory->set_failure(*r.cable, MemoryStep::build, DeviceError(ErrorKind::invalid_argument));
       },
       scaling,
       "audio failure: virtual microphone",
       "build " + kCableName + " failed",
       {cable_release, "", "denoiser thread ended", mic_release}},
      {"cable stream does not play",
       [](PathRig& r) {
         // The stream was built before play failed, so it is destroyed first and the cable's
         // handle released after it.
         r.memory->set_failure(*r.cable, MemoryStep::play, DeviceError(ErrorKind::stream_device_lost));
       },
       scaling,
       "audio failure: virtual microphone",
       "play " + kCableName + " failed",
       {"destroy " + kCableName + " stream", cable_release, "", "denoiser thread ended", mic_release}},
      {"microphone format without a stream",
       [](PathRig& r) { r.memory->set_format(*r.mic, format(1, 48000, SampleFormat::unsupported)); },
       scaling,
       "audio failure: microphone stream: The requested stream configuration is not supported by "
       "the device.",
       "play " + kCableName,
       {cable_release, "", mic_release, "destroy " + kCableName + " stream", "denoiser thread ended"}},
      {"microphone stream does not build",
       [](PathRig& r) {
         // No microphone stream exists yet, so after the line only its handle is released. The
         // cable is already playing and its handle already gone, which leaves its stream and the
         // denoiser thread to end.
         r.memory->set_failure(*r.mic, MemoryStep::build, DeviceError(ErrorKind::stream_id_overflow));
       },
       scaling,
       "audio failure: microphone stream: Adding a new stream ID would cause an overflow",
       "build " + kMicName + " failed",
       {"", mic_release, "destroy " + kCableName + " stream", "denoiser thread ended"}},
      {"microphone stream does not start",
       [](PathRig& r) {
         // Unlike a failed build, this leaves a microphone stream behind, and it has to go before
         // the microphone's handle.
         r.memory->set_failure(*r.mic, MemoryStep::play, DeviceError::backend("device busy"));
       },
       scaling,
       "audio failure: microphone start: A backend-specific error has occurred: device busy",
       "play " + kMicName + " failed",
       {"", "destroy " + kMicName + " stream", mic_release, "destroy " + kCableName + " stream",
        "denoiser thread ended"}},
  };
}

TEST(StartPipeline, EveryFailureExitPrintsOneLineAndTearsDownInOrder) {
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.what);
    PathRig rig;
    // The fault must be in place before start_pipeline runs, as the devices are opened and played
    // inside that call.
    c.script(rig);
    auto slot = make_stats_slot();
    auto started = start_pipeline(std::nullopt, *slot, rig.deps(c.denoiser(rig)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Issue::device_failure);
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line});

    // The expected teardown, with "" standing for the line itself.
    std::vector<std::string> expected;
    // For a cable stream that does not build, the list becomes: the failed build, the cable's
    // release, the line, the end of the denoiser thread, the microphone's release.
    if (!c.teardown_from.empty()) expected.push_back(c.teardown_from);
    bool line_listed = false;
    for (const auto& e : c.teardown) {
      line_listed |= e.empty();
      expected.push_back(e.empty() ? kLine + c.line : e);
    }
    // Applies to the microphone config case, whose list has no empty entry: the line comes first,
    // then the microphone's release and the cable's.
    if (!line_listed) expected.insert(expected.begin(), kLine + c.line);
    const std::string first = expected.front();
    // Compares everything from the first expected entry to the end of the log, so an extra,
    // missing or reordered event fails the case.
    EXPECT_EQ(rig.log->from(first), expected);

    EXPECT_EQ(rig.log->contains("denoiser thread ended"), c.denoiser_started);
    // Picks out the three cable cases by their common text. The render side is set up before the
    // capture side, so a failure there leaves the microphone without a stream.
    if (c.line == "audio failure: virtual microphone") {
      EXPECT_EQ(rig.memory->last_stream(*rig.mic), nullptr) << "no capture stream is ever built";
    }
    EXPECT_EQ(rig.memory->live_device_handles(), 0u);
    EXPECT_EQ(rig.memory->live_streams(), 0u);
    EXPECT_EQ(*slot->lock(), nullptr) << "a failed path never reaches the meter";
  }
}

TEST(StartPipeline, FailureLinesGoToStandardErrorByDefault) {
  PathRig rig;
  rig.memory->set_failure(*rig.mic, MemoryStep::play, DeviceError::backend("device busy"));
  // Kept in a named variable so that the rig's own reporter can be removed before the start.
  PipelineDeps deps = rig.deps(scaling_denoiser(rig.log));
  deps.report_failure = nullptr;
  auto slot = make_stats_slot();
  ::testing::internal::CaptureStderr();
  auto started = start_pipeline(std::nullopt, *slot, deps);
  // Collected before the assertion, because a failing ASSERT returns from the test and would leave
  // standard error captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(err, "audio failure: microphone start: A backend-specific error has occurred: device busy\n");
}

TEST(StartPipeline, APoisonedStatsLockStopsTheCallerAndReleasesEverything) {
  PathRig rig;
  auto slot = make_stats_slot();
  // The guard is still alive when the panic unwinds through it, and that leaves the lock poisoned
  // for the next caller.
  try {
    auto g = slot->lock();
    panic("holder failed");
  } catch (const Panic&) {
  }
  try {
    (void)start_pipeline(std::nullopt, *slot, rig.deps(scaling_denoiser(rig.log)));
    // Reached only if the start returns normally; the poisoned lock has to surface as a Panic
    // instead of an error code.
    FAIL() << "expected the stats lock to stop the start";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "stats lock");
  }
  // Both streams exist by the time the lock is taken, so unwinding must take them down in the same
  // order as destroying a finished path.
  EXPECT_EQ(rig.log->from("destroy " + kMicName + " stream"),
            (std::vector<std::string>{"destroy " + kMicName + " stream", "destroy " + kCableName + " stream",
                                      "denoiser thread ended"}));
  EXPECT_EQ(rig.memory->live_device_handles(), 0u);
  EXPECT_EQ(rig.memory->live_streams(), 0u);
}

}  // namespace
}  // namespace quenda::engine

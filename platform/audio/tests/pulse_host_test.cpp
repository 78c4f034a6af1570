// PulseAudio backend against a real server that each test starts and stops
// itself (see quenda/audio/testing/pulse_server.hpp).
//
// The server has:
// - "cable": a null sink described as the virtual cable (f32, 48 kHz, stereo);
// - "speakers": a null sink (s16, 48 kHz, stereo), the default sink;
// - "micfeed": a null sink (s32, 44.1 kHz, mono) whose monitor feeds
//   "fakemic", a remap source described as "Fake Microphone" (the default
//   source). What is played into micfeed is what the fake microphone hears;
// - "odd": a null sink in s24le, a format streams are not built for.
//
// Waiting for audio to arrive uses generous deadlines; no assertion is about
// how long anything took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quenda/audio/pulse_host.hpp"
#include "quenda/audio/testing/endpoints.hpp"
#include "quenda/audio/testing/pulse_server.hpp"

namespace quenda::audio {
namespace {

using testing::ChildProcess;
using testing::PulseServer;
using testing::wait_until;
using testing::write_sine_wav;

constexpr const char* kCableName = "CABLE Input (VB-Audio Virtual Cable)";

const char* const kModules = R"pa(
load-module module-null-sink sink_name=speakers format=s16le rate=48000 channels=2 sink_properties='device.description="Speakers"'
load-module module-null-sink sink_name=cable format=float32le rate=48000 channels=2 sink_properties='device.description="CABLE Input (VB-Audio Virtual Cable)"'
load-module module-null-sink sink_name=micfeed format=s32le rate=44100 channels=1 sink_properties='device.description="Mic Feed"'
load-module module-remap-source master=micfeed.monitor source_name=fakemic channels=1 source_properties='device.description="Fake Microphone"'
load-module module-null-sink sink_name=odd format=s24le rate=48000 channels=2 sink_properties='device.description="Odd Format"'
set-default-sink speakers
set-default-source fakemic
)pa";

class PulseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::sound_server_missing(); !missing.empty())
      GTEST_SKIP() << missing;
    std::string why;
    server_ = PulseServer::start(kModules, &why);
    ASSERT_NE(server_, nullptr) << why;
    host_ = PulseHost::create({});
  }
  void TearDown() override {
    host_.reset();
    server_.reset();
  }

  DevicePtr find(DataFlow flow, const std::string& name) {
    return testing::find_endpoint(*host_, flow, name);
  }

  // Index of the module that created the named sink or source ("sinks" or
  // "sources"), or -1.
  int module_of(const std::string& kind, const std::string& name) {
    std::string owner;
    server_->run("pactl list " + kind + " | awk '/^[ \t]*Name: " + name +
                     "$/{f=1} f&&/Owner Module:/{print $3; exit}'",
                 &owner);
    return owner.empty() ? -1 : std::atoi(owner.c_str());
  }

  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<PulseHost> host_;
};

TEST_F(PulseHostTest, EnumeratesSinksAndSourcesWithoutMonitors) {
  auto all = host_->devices();
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::pair<DataFlow, std::string>> seen;
  for (const auto& d : *all) seen.emplace_back(d->data_flow().value(), d->name().value());
  const std::vector<std::pair<DataFlow, std::string>> expected = {
      {DataFlow::render, "Speakers"},         {DataFlow::render, kCableName},
      {DataFlow::render, "Mic Feed"},         {DataFlow::render, "Odd Format"},
      {DataFlow::capture, "Fake Microphone"},
  };
  EXPECT_EQ(seen, expected) << "sinks first, then sources; no monitor source";

  auto def = host_->default_capture_device();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->name().value(), "Fake Microphone");
  EXPECT_EQ(PulseHost::server_name_of(*def), "fakemic");

  // A monitor as the server's default source is no microphone. PipeWire
  // applies a new default a moment after pactl returns.
  ASSERT_EQ(server_->run("pactl set-default-source cable.monitor"), 0);
  EXPECT_TRUE(wait_until([&] { return host_->default_capture_device() == nullptr; }))
      << "a monitor as the default source was still offered as a microphone";
}

TEST_F(PulseHostTest, DefaultFormatsFromSampleSpecs) {
  struct Case {
    DataFlow flow;
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate;
    SampleFormat format;
  };
  const Case cases[] = {
      {DataFlow::render, "Speakers", 2, 48000, SampleFormat::i16},
      {DataFlow::render, kCableName, 2, 48000, SampleFormat::f32},
      {DataFlow::render, "Mic Feed", 1, 44100, SampleFormat::i32},
      {DataFlow::render, "Odd Format", 2, 48000, SampleFormat::unsupported},
      {DataFlow::capture, "Fake Microphone", 1, 44100, SampleFormat::i32},
  };
  // PipeWire keeps every device in float and runs a remap source at its
  // graph's rate: there only the channels, and a null sink's rate, come
  // from the module's arguments.
  const bool pipewire = server_->kind() == testing::SoundServer::pipewire;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = find(c.flow, c.name);
    ASSERT_NE(d, nullptr);
    auto f = d->default_format();
    ASSERT_TRUE(f.ok()) << f.error().message();
    const std::uint32_t rate = pipewire && c.flow == DataFlow::capture ? 48000 : c.rate;
    EXPECT_EQ(f->channels, c.channels);
    EXPECT_EQ(f->sample_rate, rate);
    EXPECT_EQ(f->sample_format, pipewire ? SampleFormat::f32 : c.format);
    ASSERT_TRUE(f->buffer_size_range.has_value());
    // 10 ms is the shortest period offered (see pulse_host.hpp): the
    // engine's 10 ms on the microphone fits as asked, its 128 frames on the
    // cable are raised to it.
    EXPECT_EQ(f->buffer_size_range->min_frames, rate / 100);
    EXPECT_GE(f->buffer_size_range->max_frames, rate / 100);
  }
  auto cable = find(DataFlow::render, kCableName);
  EXPECT_EQ(cable->default_input_config().error().kind(), ErrorKind::stream_type_not_supported);
  EXPECT_TRUE(cable->default_output_config().ok());
}

TEST_F(PulseHostTest, CaptureStreamHearsWhatIsPlayedIntoTheMicrophone) {
  auto mic = find(DataFlow::capture, "Fake Microphone");
  ASSERT_NE(mic, nullptr);
  std::mutex mutex;
  std::vector<std::int32_t> captured;
  std::atomic<bool> on_builder_thread{false};
  const auto builder = std::this_thread::get_id();
  auto stream = mic->build_capture_stream({1, 44100, BufferSize::fixed(441)},
                                          CaptureFn<std::int32_t>([&](std::span<const std::int32_t> s) {
                                            if (std::this_thread::get_id() == builder)
                                              on_builder_thread = true;
                                            std::lock_guard<std::mutex> lock(mutex);
                                            captured.insert(captured.end(), s.begin(), s.end());
                                          }),
                                          [](const DeviceError&) {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_TRUE((*stream)->play().ok());

  const std::string wav = server_->dir() + "/tone.wav";
  write_sine_wav(wav, 44100, 441.0, 0.5, 1.0);
  ASSERT_EQ(server_->run("paplay --device=micfeed " + wav), 0);

  // The tone's 441 Hz period is 100 samples at 44.1 kHz: look for a loud
  // stretch and count its zero crossings.
  std::size_t loud_at = 0;
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < captured.size(); ++i)
      if (std::abs(captured[i] / 2147483648.0) > 0.4) {
        loud_at = i;
        return captured.size() > i + 22050;
      }
    return false;
  })) << "no tone captured";
  stream.value().reset();
  EXPECT_FALSE(on_builder_thread.load());

  std::vector<double> window;
  for (std::size_t i = loud_at + 2205; i < loud_at + 2205 + 4410; ++i)
    window.push_back(captured[i] / 2147483648.0);
  double peak = 0;
  int crossings = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    peak = std::max(peak, std::abs(window[i]));
    if (i > 0 && (window[i - 1] < 0) != (window[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, 0.5, 0.02);
  EXPECT_NEAR(crossings, 88, 2) << "0.1 s of 441 Hz crosses zero 88 times";
}

TEST_F(PulseHostTest, RenderStreamIsRecordedFromTheCableMonitor) {
  auto cable = find(DataFlow::render, kCableName);
  ASSERT_NE(cable, nullptr);
  const std::string raw = server_->dir() + "/cable.raw";
  auto recorder = ChildProcess::spawn({"parecord", "--raw", "--device=cable.monitor", "--format=float32le",
                                       "--rate=48000", "--channels=2", "--latency-msec=10", raw},
                                      server_->dir() + "/parecord.log");
  ASSERT_NE(recorder, nullptr);

  std::atomic<std::size_t> frames_written{0};
  double phase = 0;
  auto stream = cable->build_render_stream({2, 48000, BufferSize::fixed(128)},
                                           RenderFn<float>([&](std::span<float> out) {
                                             for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
                                               const float v = static_cast<float>(0.25 * std::sin(phase));
                                               phase += 2 * M_PI * 1000.0 / 48000.0;
                                               out[i] = v;       // left: tone
                                               out[i + 1] = -v;  // right: inverted tone
                                             }
                                             frames_written += out.size() / 2;
                                           }),
                                           [](const DeviceError&) {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(frames_written.load(), 0u) << "no data callback before play";
  ASSERT_TRUE((*stream)->play().ok());

  ASSERT_TRUE(wait_until([&] { return testing::read_raw_floats(raw).size() > 48000 * 2; }))
      << "nothing recorded";
  stream.value().reset();
  recorder->stop(SIGINT);

  const std::vector<float> rec = testing::read_raw_floats(raw);
  float peak_left = 0;
  std::size_t mirrored = 0, loud = 0;
  for (std::size_t i = 0; i + 1 < rec.size(); i += 2) {
    peak_left = std::max(peak_left, std::abs(rec[i]));
    if (std::abs(rec[i]) > 0.05f) {
      ++loud;
      if (std::abs(rec[i] + rec[i + 1]) < 1e-4f) ++mirrored;
    }
  }
  EXPECT_NEAR(peak_left, 0.25f, 0.01f);
  EXPECT_GT(loud, 1000u);
  EXPECT_EQ(mirrored, loud) << "channels arrive interleaved as written";
}

TEST_F(PulseHostTest, ServerRunningDryIsCountedOnlyOncePlaying) {
  auto cable = find(DataFlow::render, kCableName);
  ASSERT_NE(cable, nullptr);
  // Someone listens to the cable, so that its sink keeps rendering.
  auto recorder = ChildProcess::spawn(
      {"parecord", "--raw", "--device=cable.monitor", "--latency-msec=10", server_->dir() + "/cable.raw"},
      server_->dir() + "/parecord.log");
  ASSERT_NE(recorder, nullptr);
  std::atomic<std::size_t> frames{0};
  std::atomic<bool> stall{false};
  auto stream = cable->build_render_stream({2, 48000, BufferSize::fixed(128)},
                                           RenderFn<float>([&](std::span<float> out) {
                                             std::fill(out.begin(), out.end(), 0.f);
                                             frames += out.size() / 2;
                                             // A callback 100 ms late, against a server buffer of a few
                                             // milliseconds: the server has to play silence it was not given.
                                             if (stall.exchange(false))
                                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                           }),
                                           nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto* host = host_.get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host->render_underflows(), 0u) << "a corked stream is not running dry";

  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return frames.load() > 48000 / 4; })) << "the stream never ran";
  const auto before = host->render_underflows();
  stall = true;
  ASSERT_TRUE(wait_until([&] { return host->render_underflows() > before; }))
      << "a 100 ms stall was not noticed";
  stream.value().reset();
  recorder->stop(SIGINT);
}

TEST_F(PulseHostTest, RequestedBufferSizeGivesShortBuffers) {
  auto cable = find(DataFlow::render, kCableName);
  ASSERT_NE(cable, nullptr);
  struct Row {
    BufferSize asked;
    std::uint32_t granted;
    double latency_ms;
    std::size_t first_block;
    std::size_t largest_block;
  };
  std::vector<Row> rows;
  for (BufferSize asked : {BufferSize::fixed(128), BufferSize::fixed(480), BufferSize::device_default()}) {
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> first_block{0};
    std::atomic<std::size_t> largest_block{0};
    auto stream = cable->build_render_stream({2, 48000, asked}, RenderFn<float>([&](std::span<float> s) {
                                               std::fill(s.begin(), s.end(), 0.f);
                                               const std::size_t n = s.size() / 2;
                                               if (frames.load() == 0) first_block = n;
                                               if (n > largest_block.load()) largest_block = n;
                                               frames += n;
                                             }),
                                             nullptr);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    ASSERT_TRUE((*stream)->play().ok());
    // An idle null sink has already rendered a block at its idle latency;
    // measure once the stream flows at the latency it asked for.
    ASSERT_TRUE(wait_until([&] { return frames.load() > 48000 / 4; })) << "the stream never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto granted = (*stream)->granted_buffer_frames();
    auto latency = (*stream)->latency();
    ASSERT_TRUE(granted && latency);
    rows.push_back({asked, *granted, latency->count() / 1000.0, first_block.load(), largest_block.load()});
  }
  for (const auto& r : rows)
    std::printf(
        "render on a 48 kHz null sink, buffer asked %s: granted %u frames, latency %.1f ms, "
        "blocks of %zu frames first, %zu at most\n",
        r.asked.fixed_frames ? std::to_string(*r.asked.fixed_frames).c_str() : "default", r.granted,
        r.latency_ms, r.first_block, r.largest_block);
  // The target buffer is twice the request (the request is the refill
  // size), rounded up a little by the server; left to itself the server
  // would grant 2 s (96000 frames). PipeWire's pulse server refills at
  // least 256 frames (5.3 ms) at a time, and keeps three refills of a
  // request smaller than that.
  const bool pipewire = server_->kind() == testing::SoundServer::pipewire;
  const std::uint32_t asked[] = {128, 480, pulse_default_buffer_frames(48000)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_GE(rows[i].granted, 2 * asked[i]);
    if (pipewire && asked[i] < 256) EXPECT_LE(rows[i].granted, 3 * 256u);
    else EXPECT_LT(rows[i].granted, 3 * asked[i]);
    // However much the server asks for at once, the callback is handed one
    // requested buffer at a time (the engine sizes its own buffering by it).
    EXPECT_GT(rows[i].first_block, 0u);
    EXPECT_LE(rows[i].first_block, asked[i]);
    EXPECT_LE(rows[i].largest_block, asked[i]);
    // latency() asks the server afresh: about the buffer, not a stale
    // figure (or the time a lost answer took).
    EXPECT_LT(rows[i].latency_ms, 3.0 * rows[i].granted / 48.0 + 20.0);
  }

  auto mic = find(DataFlow::capture, "Fake Microphone");
  auto capture =
      mic->build_capture_stream({1, 44100, BufferSize::fixed(441)}, CaptureFn<float>([](auto) {}), nullptr);
  ASSERT_TRUE(capture.ok());
  auto fragment = (*capture)->granted_buffer_frames();
  ASSERT_TRUE(fragment.has_value());
  EXPECT_GE(*fragment, 441u);
  EXPECT_LT(*fragment, 2u * 441u);
}

TEST_F(PulseHostTest, UnloadingTheDeviceReportsAnErrorOnItsDeviceThread) {
  auto mic = find(DataFlow::capture, "Fake Microphone");
  auto cable = find(DataFlow::render, kCableName);
  ASSERT_TRUE(mic && cable);
  const int mic_module = module_of("sources", "fakemic");
  const int cable_module = module_of("sinks", "cable");
  ASSERT_GE(mic_module, 0);
  ASSERT_GE(cable_module, 0);

  struct Seen {
    std::mutex mutex;
    std::vector<ErrorKind> kinds;
    bool on_builder_thread = false;
  };
  const auto builder = std::this_thread::get_id();
  auto watch = [builder](Seen& seen) {
    return [&seen, builder](const DeviceError& e) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      seen.kinds.push_back(e.kind());
      seen.on_builder_thread |= std::this_thread::get_id() == builder;
    };
  };
  Seen mic_seen, cable_seen;
  auto capture = mic->build_capture_stream({1, 44100, BufferSize::fixed(441)}, CaptureFn<float>([](auto) {}),
                                           watch(mic_seen));
  auto render = cable->build_render_stream(
      {2, 48000, BufferSize::fixed(128)},
      RenderFn<float>([](std::span<float> s) { std::fill(s.begin(), s.end(), 0.f); }), watch(cable_seen));
  ASSERT_TRUE(capture.ok() && render.ok());
  ASSERT_TRUE((*capture)->play().ok());
  ASSERT_TRUE((*render)->play().ok());

  ASSERT_TRUE(server_->unload_module(mic_module));
  ASSERT_TRUE(server_->unload_module(cable_module));
  for (Seen* seen : {&mic_seen, &cable_seen}) {
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      return !seen->kinds.empty();
    }));
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->kinds, std::vector<ErrorKind>{ErrorKind::device_not_available});
    EXPECT_FALSE(seen->on_builder_thread);
  }
  // The handles outlived their devices.
  EXPECT_EQ(mic->default_format().error().kind(), ErrorKind::device_not_available);
  auto rebuilt = mic->build_capture_stream({1, 44100, {}}, CaptureFn<float>([](auto) {}), nullptr);
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().kind(), ErrorKind::device_not_available);
}

TEST_F(PulseHostTest, PlayAfterTheDeviceWentAwayFails) {
  const int module =
      server_->load_module("module-null-sink sink_name=brief sink_properties='device.description=\"Brief\"'");
  ASSERT_GE(module, 0);
  auto brief = find(DataFlow::render, "Brief");
  ASSERT_NE(brief, nullptr);
  auto stream = brief->build_render_stream(
      {2, 48000, BufferSize::fixed(256)},
      RenderFn<std::int16_t>([](std::span<std::int16_t> s) { std::fill(s.begin(), s.end(), 0); }), nullptr);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(server_->unload_module(module));
  // The kill reaches the client asynchronously; play either sees it at once
  // or fails when the server refuses the uncork.
  ASSERT_TRUE(wait_until([&] { return !(*stream)->play().ok(); }, std::chrono::seconds(5)));
  EXPECT_EQ((*stream)->play().error().kind(), ErrorKind::stream_device_lost);
}

TEST_F(PulseHostTest, DestroyStopsAndWaitsForTheCallback) {
  auto cable = find(DataFlow::render, kCableName);
  ASSERT_NE(cable, nullptr);
  auto state = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> watch = state;
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  auto stream = cable->build_render_stream({2, 48000, BufferSize::fixed(128)},
                                           RenderFn<float>([state, &inside, &calls](std::span<float> s) {
                                             inside = true;
                                             // A slow callback: destruction must wait for it to return.
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             std::fill(s.begin(), s.end(), 0.f);
                                             ++*state;
                                             ++calls;
                                             inside = false;
                                           }),
                                           nullptr);
  state.reset();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 3 && inside.load(); }));
  stream.value().reset();
  EXPECT_FALSE(inside.load()) << "destroy returned while the callback ran";
  EXPECT_TRUE(watch.expired()) << "callback state outlived the stream";
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), after) << "a callback ran after destroy";
}

TEST_F(PulseHostTest, ServerGoneIsAStreamErrorAndAFailedList) {
  auto mic = find(DataFlow::capture, "Fake Microphone");
  ASSERT_NE(mic, nullptr);
  std::mutex mutex;
  std::vector<DeviceError> errors;
  auto stream = mic->build_capture_stream({1, 44100, BufferSize::fixed(441)}, CaptureFn<float>([](auto) {}),
                                          [&](const DeviceError& e) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            errors.push_back(e);
                                          });
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  server_->process().stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !errors.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind(), ErrorKind::backend_specific);
  }
  auto list = host_->devices();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind(), ErrorKind::backend_specific);
  EXPECT_EQ(host_->default_capture_device(), nullptr);
  stream.value().reset();  // destroying a dead stream still returns
}

TEST_F(PulseHostTest, HostReconnectsToANewServer) {
  ASSERT_TRUE(host_->devices().ok());
  EXPECT_TRUE(host_->server_reachable());
  server_.reset();  // stops the server and clears PULSE_SERVER
  ASSERT_FALSE(host_->devices().ok());
  EXPECT_FALSE(host_->server_reachable());
  std::string why;
  server_ = PulseServer::start(R"pa(
load-module module-null-sink sink_name=cable sink_properties='device.description="CABLE Input 2"'
)pa",
                               &why);
  ASSERT_NE(server_, nullptr) << why;
  auto again = host_->devices();
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front()->name().value(), "CABLE Input 2");
  EXPECT_TRUE(host_->server_reachable());
}

TEST(PulseHostNoServerTest, NoServerMeansNoListAndNoSpawn) {
  char dir[] = "/tmp/quenda-nopulse-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto host = PulseHost::create(
      {std::string("unix:") + dir + "/absent", "Quenda test", std::chrono::milliseconds(2000), {}});
  EXPECT_FALSE(host->server_reachable());
  auto list = host->devices();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind(), ErrorKind::backend_specific);
  EXPECT_NE(list.error().message().find("cannot connect"), std::string::npos) << list.error().message();
  EXPECT_EQ(host->default_capture_device(), nullptr);
  EXPECT_NE(::access((std::string(dir) + "/absent").c_str(), F_OK), 0) << "a server was spawned";
  ::rmdir(dir);
}

}  // namespace
}  // namespace quenda::audio

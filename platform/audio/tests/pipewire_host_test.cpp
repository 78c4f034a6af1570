// PipeWire backend against a private PipeWire daemon, session manager and
// pulse server that each test starts and stops itself (see
// quenda/audio/testing/pulse_server.hpp); the devices are made through the
// pulse server, as a desktop's modules would make them.
//
// The graph has:
// - "micfeed": a null sink described "Mic Feed" (s16, 48 kHz, mono) whose
//   monitor feeds "fakemic", a remap source described "Fake Microphone"
//   (the default source). What is played into micfeed is what the fake
//   microphone hears;
// - no cable: the tests that need one make the host's own.
//
// Waiting for audio to arrive uses generous deadlines; no assertion is about
// how long anything took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "quenda/audio/pipewire_host.hpp"
#include "quenda/audio/testing/endpoints.hpp"
#include "quenda/audio/testing/pulse_server.hpp"
#include "wav_io.hpp"

namespace quenda::audio {
namespace {

using testing::ChildProcess;
using testing::PulseServer;
using testing::wait_until;
using Provider = VirtualCableProvider;

const char* const kModules = R"pa(
load-module module-null-sink sink_name=micfeed format=s16le rate=48000 channels=1 sink_properties='device.description="Mic Feed"'
load-module module-remap-source master=micfeed.monitor source_name=fakemic channels=1 source_properties='device.description="Fake Microphone"'
set-default-source fakemic
)pa";

// The fake microphone's module arguments, loaded again at run time.
const std::string kFakeMicArguments =
    "master=micfeed.monitor source_name=fakemic channels=1 "
    "source_properties='device.description=\"Fake Microphone\"'";

class PipeWireHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sound_server() != testing::SoundServer::pipewire)
      GTEST_SKIP() << "runs against PipeWire only (QUENDA_SOUND_SERVER=pipewire)";
    if (const std::string missing = testing::sound_server_missing(); !missing.empty())
      GTEST_SKIP() << missing;
    std::string why;
    server_ = PulseServer::start(kModules, &why);
    ASSERT_NE(server_, nullptr) << why;
    host_ = make_host();
  }
  void TearDown() override {
    host_.reset();
    server_.reset();
  }

  // A host of its own on the private daemon: another program's view.
  std::shared_ptr<PipeWireHost> make_host() const {
    PipeWireOptions options;
    options.remote = server_->pipewire_socket();
    return PipeWireHost::create(options);
  }

  DevicePtr find(Host& host, DataFlow flow, const std::string& name) {
    return testing::find_endpoint(host, flow, name);
  }
  DevicePtr find(DataFlow flow, const std::string& name) { return find(*host_, flow, name); }

  // Names of the endpoints of one direction.
  static std::vector<std::string> names(Host& host, DataFlow flow) {
    std::vector<std::string> out;
    auto all = host.devices();
    if (!all) return out;
    for (auto& d : *all)
      if (*d->data_flow() == flow) out.push_back(d->name().ok() ? *d->name() : "?");
    return out;
  }

  // Whether PipeWire's pulse server lists a source of this name.
  bool pulse_lists_source(const std::string& name) const {
    std::string out;
    server_->run("pactl list short sources", &out);
    return out.find(name) != std::string::npos;
  }

  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<PipeWireHost> host_;
};

// Records a capture endpoint, mono float, in 10 ms buffers, with its
// callbacks' threads and how the frames came.
struct Recording {
  static constexpr std::size_t kBufferFrames = 480;
  std::mutex mutex;
  std::vector<float> samples;
  // Calls that did not reach the next buffer boundary (buffers counted from
  // the first frame): the graph's 256-frame periods are gathered.
  int short_calls = 0;
  std::atomic<bool> on_builder_thread{false};
  std::atomic<int> errors{0};
  std::optional<ErrorKind> error;
  std::thread::id builder = std::this_thread::get_id();

  StreamPtr open(Device& device, std::uint32_t rate = 48000) {
    auto s = device.build_capture_stream({1, rate, BufferSize::fixed(kBufferFrames)},
                                         CaptureFn<float>([this](std::span<const float> d) {
                                           if (std::this_thread::get_id() == builder)
                                             on_builder_thread = true;
                                           std::lock_guard<std::mutex> lock(mutex);
                                           if (samples.size() % kBufferFrames + d.size() < kBufferFrames)
                                             ++short_calls;
                                           samples.insert(samples.end(), d.begin(), d.end());
                                         }),
                                         [this](const DeviceError& e) {
                                           if (std::this_thread::get_id() == builder)
                                             on_builder_thread = true;
                                           std::lock_guard<std::mutex> lock(mutex);
                                           error = e.kind();
                                           ++errors;
                                         });
    if (!s) {
      ADD_FAILURE() << "capture stream: " << s.error().message();
      return nullptr;
    }
    if (!(*s)->play()) {
      ADD_FAILURE() << "capture stream does not play";
      return nullptr;
    }
    return std::move(s).value();
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
  std::vector<float> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples;
  }
};

// Peak and zero crossings of 0.1 s of `x` from `at`.
struct Tone {
  double peak = 0;
  int crossings = 0;
};
Tone tone_at(const std::vector<float>& x, std::size_t at, std::size_t length) {
  Tone t;
  for (std::size_t i = at; i < at + length && i < x.size(); ++i) {
    t.peak = std::max(t.peak, static_cast<double>(std::abs(x[i])));
    if (i > at && (x[i - 1] < 0) != (x[i] < 0)) ++t.crossings;
  }
  return t;
}

// Where the first sample louder than `level` is; x.size() when none is.
std::size_t first_loud(const std::vector<float>& x, float level) {
  return static_cast<std::size_t>(
      std::find_if(x.begin(), x.end(), [&](float v) { return std::abs(v) > level; }) - x.begin());
}

TEST_F(PipeWireHostTest, ListsTheGraphsSinksAndSourcesWithTheirFormats) {
  EXPECT_EQ(names(*host_, DataFlow::render), std::vector<std::string>{"Mic Feed"});
  // The remap source's own capture stream (a Stream/Input/Audio node of the
  // same description) is no endpoint.
  EXPECT_EQ(names(*host_, DataFlow::capture), std::vector<std::string>{"Fake Microphone"});
  auto def = host_->default_capture_device();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(*def->name(), "Fake Microphone");
  EXPECT_EQ(PipeWireHost::node_name_of(*def), "fakemic");

  // The node's own properties where it has them; the graph's rate where it
  // has none (the remap source).
  struct Case {
    DataFlow flow;
    const char* name;
    DefaultFormat format;
  };
  const Case cases[] = {
      {DataFlow::render, "Mic Feed", {1, 48000, SampleFormat::i16, BufferSizeRange{256, 8192}}},
      {DataFlow::capture, "Fake Microphone", {1, 48000, SampleFormat::f32, BufferSizeRange{256, 8192}}},
  };
  for (const auto& c : cases) {
    auto d = find(c.flow, c.name);
    ASSERT_NE(d, nullptr) << c.name;
    auto f = d->default_format();
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().message();
    EXPECT_EQ(*f, c.format) << c.name;
  }
}

TEST_F(PipeWireHostTest, CaptureStreamHearsTheMicrophoneAndEndsWhenItIsUnplugged) {
  auto mic = find(DataFlow::capture, "Fake Microphone");
  ASSERT_NE(mic, nullptr);
  Recording rec;
  auto stream = rec.open(*mic);
  ASSERT_NE(stream, nullptr);
  const std::string wav = server_->dir() + "/tone.wav";
  testing::write_sine_wav(wav, 48000, 480.0, 0.5, 1.0);
  ASSERT_EQ(server_->run("paplay --device=micfeed " + wav), 0);
  std::size_t loud = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto x = rec.copy();
    loud = first_loud(x, 0.4f);
    return x.size() > loud + 24000;
  })) << "no tone captured";
  // 480 Hz at 48 kHz: 0.1 s crosses zero 96 times.
  const Tone t = tone_at(rec.copy(), loud + 4800, 4800);
  EXPECT_NEAR(t.peak, 0.5, 0.02);
  EXPECT_NEAR(t.crossings, 96, 2);
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.short_calls, 0) << "a call ended short of a 10 ms boundary";
  }

  // Unplugged: the stream reports it on its own thread and the microphone
  // is no longer listed; plugged in again, it is.
  std::string owner;
  server_->run("pactl list short modules | awk '/module-remap-source/ {print $1}'", &owner);
  ASSERT_TRUE(server_->unload_module(std::atoi(owner.c_str())));
  ASSERT_TRUE(wait_until([&] { return rec.errors.load() > 0; })) << "no error when the microphone went";
  EXPECT_EQ(rec.error, ErrorKind::device_not_available);
  EXPECT_EQ(rec.errors.load(), 1);
  EXPECT_FALSE(rec.on_builder_thread.load());
  EXPECT_TRUE(names(*host_, DataFlow::capture).empty());
  EXPECT_FALSE(mic->default_format().ok());
  ASSERT_EQ(
      server_->run("pactl load-module module-remap-source " + PulseServer::shell_word(kFakeMicArguments)), 0);
  EXPECT_TRUE(wait_until([&] { return find(DataFlow::capture, "Fake Microphone") != nullptr; }));
  stream.reset();
}

// The cable is the host's own source node: its own host presents it as the
// render endpoint "CABLE Input (Quenda)", everyone else (another host, the
// pulse server's clients) sees "CABLE Output (Quenda)" as a microphone. It
// carries silence until a render stream plays into it, then what that
// stream plays; released, it leaves the graph.
TEST_F(PipeWireHostTest, CableIsTheHostsOwnSourceNode) {
  auto made = host_->ensure_virtual_cable();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);
  auto again = host_->ensure_virtual_cable();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again) << "made twice";

  EXPECT_EQ(names(*host_, DataFlow::render), (std::vector<std::string>{"Mic Feed", Provider::kInputName}));
  EXPECT_EQ(names(*host_, DataFlow::capture), std::vector<std::string>{"Fake Microphone"});
  auto other = make_host();
  EXPECT_EQ(names(*other, DataFlow::capture),
            (std::vector<std::string>{"Fake Microphone", Provider::kOutputName}));
  EXPECT_TRUE(pulse_lists_source("quenda_cable_output"));
  EXPECT_EQ(PipeWireHost::node_name_of(*host_->default_capture_device()), "fakemic");
  auto cable = find(DataFlow::render, Provider::kInputName);
  ASSERT_NE(cable, nullptr);
  auto format = cable->default_format();
  ASSERT_TRUE(format.ok());
  EXPECT_EQ(*format, (DefaultFormat{1, 48000, SampleFormat::f32, BufferSizeRange{256, 8192}}));

  // Idle, it carries silence to a native recorder and one of the pulse
  // server's; a recording program that speaks PipeWire's own protocol
  // (pw-record) picks it by its node name.
  auto output = find(*other, DataFlow::capture, Provider::kOutputName);
  ASSERT_NE(output, nullptr);
  Recording native;
  auto recording = native.open(*output);
  ASSERT_NE(recording, nullptr);
  const std::string raw = server_->dir() + "/cable.raw";
  auto recorder =
      ChildProcess::spawn({"parecord", "--raw", "--device=quenda_cable_output", "--format=float32le",
                           "--rate=48000", "--channels=1", "--latency-msec=10", raw},
                          server_->dir() + "/parecord.log");
  ASSERT_NE(recorder, nullptr);
  const std::string wav = server_->dir() + "/pw-record.wav";
  auto native_recorder = ChildProcess::spawn(
      {"pw-record", "--target=quenda_cable_output", "--format=f32", "--rate=48000", "--channels=1", wav},
      server_->dir() + "/pw-record.log", {"PIPEWIRE_RUNTIME_DIR=" + server_->dir() + "/runtime"});
  ASSERT_NE(native_recorder, nullptr);
  ASSERT_TRUE(wait_until([&] { return native.size() >= 9600; })) << "the idle cable carries nothing";
  EXPECT_EQ(first_loud(native.copy(), 0.0f), native.size()) << "the idle cable is not silent";

  std::atomic<std::size_t> frames{0};
  std::atomic<bool> on_builder_thread{false};
  const auto builder = std::this_thread::get_id();
  double phase = 0;
  auto stream = cable->build_render_stream({1, 48000, BufferSize::fixed(128)},
                                           RenderFn<float>([&](std::span<float> out) {
                                             if (std::this_thread::get_id() == builder)
                                               on_builder_thread = true;
                                             for (auto& v : out) {
                                               v = static_cast<float>(0.25 * std::sin(phase));
                                               phase += 2 * M_PI * 1000.0 / 48000.0;
                                             }
                                             frames += out.size();
                                           }),
                                           [](const DeviceError&) {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(frames.load(), 0u) << "no data callback before play";
  ASSERT_TRUE((*stream)->play().ok());
  const auto wav_bytes = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(wav, ec);
    return ec ? 0 : size;
  };
  ASSERT_TRUE(wait_until([&] {
    const auto x = native.copy();
    return x.size() > first_loud(x, 0.2f) + 24000 && testing::read_raw_floats(raw).size() > 48000 &&
           wav_bytes() > 48000 * sizeof(float);
  })) << "the tone did not reach every recorder";
  EXPECT_GT(frames.load(), 0u);
  EXPECT_FALSE(on_builder_thread.load());
  ASSERT_TRUE((*stream)->granted_buffer_frames().has_value());
  recorder->stop(SIGINT);
  native_recorder->stop(SIGINT);
  const std::vector<float> through_pulse = testing::read_raw_floats(raw);
  const auto recorded = wav::read_file(wav);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message();
  // 1 kHz: 0.1 s crosses zero 200 times.
  for (const auto& [what, x] : {std::pair{"native", native.copy()}, std::pair{"pulse", through_pulse},
                                std::pair{"pw-record", recorded->samples}}) {
    const std::size_t at = first_loud(x, 0.2f);
    ASSERT_LT(at + 9600, x.size()) << what;
    const Tone t = tone_at(x, at + 4800, 4800);
    EXPECT_NEAR(t.peak, 0.25, 0.01) << what;
    EXPECT_NEAR(t.crossings, 200, 2) << what;
  }

  stream.value().reset();
  recording.reset();
  host_->release_virtual_cable();
  EXPECT_FALSE(host_->cable_node_id().has_value());
  EXPECT_TRUE(wait_until([&] { return names(*other, DataFlow::capture).size() == 1; }))
      << "the cable is still in the graph after its release";
  EXPECT_EQ(find(DataFlow::render, Provider::kInputName), nullptr);
}

// Where the calls of a data callback ran.
struct CallThreads {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }
};

// A host's streams and its cable share one data thread, so that a graph
// period that processes the microphone's stream and the cable wakes one
// thread once; another host's streams run on a thread of their own.
TEST_F(PipeWireHostTest, StreamsAndCableOfAHostShareOneDataThread) {
  ASSERT_TRUE(host_->ensure_virtual_cable().ok());
  auto mic = find(DataFlow::capture, "Fake Microphone");
  auto cable = find(DataFlow::render, Provider::kInputName);
  auto other = make_host();
  auto output = find(*other, DataFlow::capture, Provider::kOutputName);
  ASSERT_TRUE(mic && cable && output);
  CallThreads capture_calls, render_calls, other_calls;
  const StreamConfig config{1, 48000, BufferSize::fixed(480)};
  auto capture = mic->build_capture_stream(
      config, CaptureFn<float>([&](std::span<const float>) { capture_calls.add(); }),
      [](const DeviceError&) {});
  auto render = cable->build_render_stream(config, RenderFn<float>([&](std::span<float> out) {
                                             std::fill(out.begin(), out.end(), 0.0f);
                                             render_calls.add();
                                           }),
                                           [](const DeviceError&) {});
  auto recording = output->build_capture_stream(
      config, CaptureFn<float>([&](std::span<const float>) { other_calls.add(); }),
      [](const DeviceError&) {});
  ASSERT_TRUE(capture.ok() && render.ok() && recording.ok());
  for (auto* s : {&capture, &render, &recording}) ASSERT_TRUE((**s)->play().ok());
  const std::string wav = server_->dir() + "/tone.wav";
  testing::write_sine_wav(wav, 48000, 480.0, 0.5, 1.0);
  ASSERT_EQ(server_->run("paplay --device=micfeed " + wav), 0);
  ASSERT_TRUE(wait_until([&] {
    return !capture_calls.get().empty() && !render_calls.get().empty() && !other_calls.get().empty();
  })) << "a stream was never called";

  const auto host_threads = capture_calls.get();
  EXPECT_EQ(host_threads.size(), 1u);
  EXPECT_EQ(render_calls.get(), host_threads);
  EXPECT_EQ(other_calls.get().count(*host_threads.begin()), 0u);
}

// A stream plays into the cable while nobody records it (the render side
// keeps its clock). A cable destroyed from outside (or lost with the
// daemon) ends the stream playing into it; the next ensure makes it again.
TEST_F(PipeWireHostTest, CableDestroyedFromOutsideEndsItsStreamAndIsMadeAgain) {
  ASSERT_TRUE(host_->ensure_virtual_cable().ok());
  const auto id = host_->cable_node_id();
  ASSERT_TRUE(id.has_value());
  auto cable = find(DataFlow::render, Provider::kInputName);
  ASSERT_NE(cable, nullptr);
  std::atomic<int> errors{0};
  std::optional<ErrorKind> kind;
  std::atomic<std::size_t> frames{0};
  auto stream = cable->build_render_stream({1, 48000, BufferSize::fixed(256)},
                                           RenderFn<float>([&](std::span<float> out) {
                                             std::fill(out.begin(), out.end(), 0.1f);
                                             frames += out.size();
                                           }),
                                           [&](const DeviceError& e) {
                                             kind = e.kind();
                                             ++errors;
                                           });
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  // Played into, the cable keeps asking for audio while nobody records it.
  ASSERT_TRUE(wait_until([&] { return frames.load() >= 48000; })) << "the cable does not run unrecorded";
  ASSERT_EQ(server_->run_pw("pw-cli destroy " + std::to_string(*id)), 0);
  ASSERT_TRUE(wait_until([&] { return errors.load() > 0; })) << "no error when the cable went";
  EXPECT_EQ(kind, ErrorKind::device_not_available);
  EXPECT_FALSE(cable->default_format().ok());
  EXPECT_EQ(find(DataFlow::render, Provider::kInputName), nullptr);
  stream.value().reset();

  auto made = host_->ensure_virtual_cable();
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(*made);
  EXPECT_NE(find(DataFlow::render, Provider::kInputName), nullptr);
}

// The cable belongs to the connection of the process that made it: killed,
// the process takes it along.
TEST_F(PipeWireHostTest, KilledProcessLeavesNoCable) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked before this process has any PipeWire thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto host = make_host();
    auto made = host->ensure_virtual_cable();
    const char ok = made.ok() && *made ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(pulse_lists_source("quenda_cable_output"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return !pulse_lists_source("quenda_cable_output"); }))
      << "the killed process's cable stayed";
  EXPECT_EQ(names(*host_, DataFlow::capture), std::vector<std::string>{"Fake Microphone"});
}

// The daemon going away ends every stream (the cable's too) with an error
// on its own thread, and the host has no list until a daemon answers again.
TEST_F(PipeWireHostTest, DaemonGoneIsAStreamErrorAndAFailedList) {
  ASSERT_TRUE(host_->ensure_virtual_cable().ok());
  auto mic = find(DataFlow::capture, "Fake Microphone");
  auto cable = find(DataFlow::render, Provider::kInputName);
  ASSERT_TRUE(mic && cable);
  Recording rec;
  auto capture = rec.open(*mic);
  ASSERT_NE(capture, nullptr);
  std::atomic<int> render_errors{0};
  auto render = cable->build_render_stream(
      {1, 48000, BufferSize::fixed(256)},
      RenderFn<float>([](std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); }),
      [&](const DeviceError&) { ++render_errors; });
  ASSERT_TRUE(render.ok());
  ASSERT_TRUE((*render)->play().ok());

  ASSERT_NE(server_->pipewire_daemon(), nullptr);
  server_->pipewire_daemon()->stop();
  EXPECT_TRUE(wait_until([&] { return rec.errors.load() > 0 && render_errors.load() > 0; }))
      << "capture errors " << rec.errors.load() << ", render errors " << render_errors.load();
  EXPECT_FALSE(rec.on_builder_thread.load());
  EXPECT_FALSE(host_->devices().ok());
  EXPECT_EQ(host_->default_capture_device(), nullptr);
  EXPECT_FALSE(host_->cable_node_id().has_value());
}

TEST_F(PipeWireHostTest, BackendIsChosenByTheEnvironmentElseByTheDaemon) {
  PipeWireOptions none;
  none.remote = server_->dir() + "/no-such-socket";
  none.timeout = std::chrono::milliseconds(1000);
  EXPECT_FALSE(pipewire_daemon_answers(none));
  EXPECT_FALSE(PipeWireHost::create(none)->devices().ok());
  PipeWireOptions ours;
  ours.remote = server_->pipewire_socket();
  EXPECT_TRUE(pipewire_daemon_answers(ours));

  // The automatic choice looks where libpipewire looks by default.
  struct Case {
    const char* forced;
    const char* runtime;
    Backend expected;
  };
  const std::string runtime = server_->dir() + "/runtime";
  const std::string empty = server_->dir() + "/home";
  const Case cases[] = {
      {nullptr, runtime.c_str(), Backend::pipewire},
      {nullptr, empty.c_str(), Backend::pulseaudio},
      {"pulseaudio", runtime.c_str(), Backend::pulseaudio},
      {"pipewire", empty.c_str(), Backend::pipewire},
  };
  for (const auto& c : cases) {
    if (c.forced != nullptr) ::setenv(kBackendVariable, c.forced, 1);
    else ::unsetenv(kBackendVariable);
    ::setenv("PIPEWIRE_RUNTIME_DIR", c.runtime, 1);
    EXPECT_EQ(chosen_backend(), c.expected) << (c.forced ? c.forced : "automatic") << " in " << c.runtime;
  }
  ::unsetenv(kBackendVariable);
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
}

}  // namespace
}  // namespace quenda::audio

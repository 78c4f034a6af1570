// The whole engine against a private PulseAudio server that each test starts
// and stops itself: the built-in model, real streams, the real device watch.
//
// The server plays the parts of the system's devices:
// - "cable": a null sink described as the virtual cable; what the engine
//   plays there is recorded through "Cable Probe", a remap source over its
//   monitor (the name contains "cable", so the engine never takes it for a
//   microphone);
// - "micfeed": a null sink whose monitor feeds "Fake Microphone", a remap
//   source and the default source: what paplay plays into micfeed is what
//   the engine hears.
//
// Waits use generous bounds; elapsed times are printed, never asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "denoiser/denoise_loop.hpp"
#include "e2e_support.hpp"
#include "quenda/audio/pipewire_host.hpp"
#include "quenda/audio/pulse_host.hpp"
#include "quenda/audio/testing/endpoints.hpp"
#include "quenda/audio/testing/pulse_server.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/engine/devices.hpp"
#include "quenda/engine/engine.hpp"
#include "virtual_mic/virtual_cable.hpp"
#include "wav_io.hpp"

namespace quenda::engine {
namespace {

using namespace std::chrono_literals;
using audio::testing::PulseServer;
using e2e::now_seconds;
using e2e::Probe;

// The rate of the built-in model and of the identity denoiser: the output
// ring's fill is counted at it.
constexpr double kModelRateHz = 48000.0;
constexpr const char* kMicName = "Fake Microphone";
constexpr const char* kCableProbeName = "Cable Probe";
constexpr const char* kFloorName = "Floor Cable";
constexpr const char* kFloorProbeName = "Floor Cable Probe";

std::string cable_module(int rate) {
  return "module-null-sink sink_name=cable format=float32le rate=" + std::to_string(rate) +
         " channels=2 sink_properties='device.description=\"CABLE Input (Test Cable)\"'";
}
std::string micfeed_module(int rate) {
  return "module-null-sink sink_name=micfeed format=s16le rate=" + std::to_string(rate) +
         " channels=1 sink_properties='device.description=\"Mic Feed\"'";
}
// One channel, as its master has: PulseAudio's remap source takes its
// master's channels by default, PipeWire's makes two.
const std::string kFakeMicModule =
    "module-remap-source master=micfeed.monitor source_name=fakemic channels=1 "
    "source_properties='device.description=\"Fake Microphone\"'";
const std::string kCableProbeModule =
    "module-remap-source master=cable.monitor source_name=cableprobe "
    "source_properties='device.description=\"Cable Probe\"'";
// The floor: a second null sink at the cable's format, on which a plain
// stream plays while the path is judged, and a probe over its monitor (both
// names contain "cable", so the engine takes neither for anything of its own).
std::string floor_module(int rate) {
  return "module-null-sink sink_name=floor format=float32le rate=" + std::to_string(rate) +
         " channels=2 sink_properties='device.description=\"Floor Cable\"'";
}
const std::string kFloorProbeModule =
    "module-remap-source master=floor.monitor source_name=floorprobe "
    "source_properties='device.description=\"Floor Cable Probe\"'";

// Wraps a host so that the data callbacks of every stream built on it note
// their largest block and longest pause: how bursty the engine's own streams
// are served.
struct CallbackTiming {
  std::atomic<std::size_t> max_frames[2] = {0, 0};  // capture, render
  std::atomic<double> max_gap[2] = {0, 0};
  std::atomic<std::size_t> first_frames[2] = {0, 0};
  std::atomic<std::size_t> total_frames[2] = {0, 0};
  std::atomic<double> first_time[2] = {0, 0};
  std::atomic<double> last_time[2] = {0, 0};
  // Frames per second delivered to (capture) or asked of (render) the engine.
  double rate(int side) const {
    const double span = last_time[side] - first_time[side];
    return span > 0 ? static_cast<double>(total_frames[side]) / span : 0.0;
  }
};
class TimingDevice final : public audio::Device {
 public:
  TimingDevice(audio::DevicePtr inner, std::shared_ptr<CallbackTiming> t, std::uint32_t render_floor)
      : inner_(std::move(inner)), t_(std::move(t)), render_floor_(render_floor) {}
  audio::DeviceResult<audio::DataFlow> data_flow() const override { return inner_->data_flow(); }
  audio::DeviceResult<std::string> name() const override { return inner_->name(); }
  audio::DeviceResult<audio::DefaultFormat> default_format() const override {
    auto f = inner_->default_format();
    if (render_floor_ > 0 && f && f->buffer_size_range && inner_->data_flow().ok() &&
        *inner_->data_flow() == audio::DataFlow::render)
      f.value().buffer_size_range->min_frames = std::max(f->buffer_size_range->min_frames, render_floor_);
    return f;
  }

 private:
  // Defined before the streams that call it from generic lambdas: Debian 12's
  // clang leaves it uninstantiated otherwise.
  template <class F>
  F wrap(F f, int side, std::size_t channels) {
    auto last = std::make_shared<double>(0.0);
    return [f = std::move(f), t = t_, side, channels, last](auto data) {
      const double now = now_seconds();
      const std::size_t frames = data.size() / std::max<std::size_t>(1, channels);
      if (t->first_frames[side] == 0) {
        t->first_frames[side] = frames;
        t->first_time[side] = now;
      } else {
        t->total_frames[side] += frames;  // frames after the first block's time stamp
      }
      t->last_time[side] = now;
      if (frames > t->max_frames[side]) t->max_frames[side] = frames;
      if (*last > 0 && now - *last > t->max_gap[side]) t->max_gap[side] = now - *last;
      *last = now;
      f(data);
    };
  }

 public:
  audio::DeviceResult<audio::StreamPtr> build_capture_stream(const audio::StreamConfig& c,
                                                             audio::CaptureDataCallback d,
                                                             audio::ErrorCallback e) override {
    return inner_->build_capture_stream(
        c,
        std::visit([&](auto f) -> audio::CaptureDataCallback { return wrap(std::move(f), 0, c.channels); },
                   std::move(d)),
        std::move(e));
  }
  audio::DeviceResult<audio::StreamPtr> build_render_stream(const audio::StreamConfig& c,
                                                            audio::RenderDataCallback d,
                                                            audio::ErrorCallback e) override {
    return inner_->build_render_stream(
        c,
        std::visit([&](auto f) -> audio::RenderDataCallback { return wrap(std::move(f), 1, c.channels); },
                   std::move(d)),
        std::move(e));
  }

 private:
  audio::DevicePtr inner_;
  std::shared_ptr<CallbackTiming> t_;
  std::uint32_t render_floor_;
};
// Whether the engine's host stands in for a missing cable driver (as the
// PulseAudio backend does) or, as where the cable is a driver the user
// installs, has no stand-in.
enum class StandIn { used, none };

class TimingHost final : public audio::Host {
 public:
  TimingHost(std::shared_ptr<audio::Host> inner, std::shared_ptr<CallbackTiming> t,
             std::uint32_t render_floor, StandIn stand_in)
      : inner_(std::move(inner)), t_(std::move(t)), render_floor_(render_floor), stand_in_(stand_in) {}
  audio::VirtualCableProvider* virtual_cable_provider() override {
    return stand_in_ == StandIn::used ? inner_->virtual_cable_provider() : nullptr;
  }
  bool server_reachable() override { return inner_->server_reachable(); }
  audio::DeviceResult<std::vector<audio::DevicePtr>> devices() override {
    auto all = inner_->devices();
    if (!all) return all;
    std::vector<audio::DevicePtr> out;
    for (auto& d : *all) out.push_back(std::make_shared<TimingDevice>(d, t_, render_floor_));
    return out;
  }
  audio::DevicePtr default_capture_device() override {
    auto d = inner_->default_capture_device();
    return d ? std::make_shared<TimingDevice>(d, t_, render_floor_) : nullptr;
  }

 private:
  std::shared_ptr<audio::Host> inner_;
  std::shared_ptr<CallbackTiming> t_;
  std::uint32_t render_floor_;
  StandIn stand_in_;
};

// Why a case does not run with the engine on PipeWire's own backend: the
// engine's streams there are the same kind of stream on a sink as in the
// other cases, which run there.
constexpr const char* kCoveredNatively =
    "covered on PipeWire's own backend by the cases that run there (CableMadeByTheDeviceLayer..., "
    "MicrophoneAndCableAt44100Hz)";

// Smallest render buffer the tests let the engine ask of the cable: 0, the
// engine's own request (128 frames). QUENDA_E2E_MIN_RENDER_FRAMES raises it,
// to compare against longer server buffers.
std::uint32_t render_floor_frames() {
  const char* v = std::getenv("QUENDA_E2E_MIN_RENDER_FRAMES");
  return v != nullptr ? static_cast<std::uint32_t>(std::atoi(v)) : 0u;
}

class Recorder {
 public:
  StatusListener listener() {
    return [this](Status s) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(s));
    };
  }
  std::vector<Status> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Status> calls_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the offline denoiser on `in` (aligned to its input) and reads the result.
std::vector<float> offline_denoise(const std::string& in, const std::string& out) {
  const std::string cmd = std::string("'") + QUENDA_DENOISE_TOOL + "' --align '" + in + "' '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  auto read = wav::read_file(out);
  return read.ok() ? read->samples : std::vector<float>{};
}

// `in` resampled to `rate` by sox; empty when that fails.
std::vector<float> resampled(const std::string& in, const std::string& out, int rate) {
  const std::string cmd =
      "sox '" + in + "' -e floating-point -b 32 '" + out + "' rate -v " + std::to_string(rate);
  if (std::system(cmd.c_str()) != 0) return {};
  auto read = wav::read_file(out);
  return read.ok() ? read->samples : std::vector<float>{};
}

// With QUENDA_E2E_KEEP=DIR set, the probes' recordings are written there as
// WAV files for a closer look.
void keep_recording(const std::string& what, const Probe& probe) {
  const char* dir = std::getenv("QUENDA_E2E_KEEP");
  if (dir == nullptr) return;
  std::filesystem::create_directories(dir);
  (void)wav::write_float_mono(std::string(dir) + "/" + what + ".wav", probe.samples(),
                              static_cast<std::uint32_t>(probe.rate()));
}

// Reads, every millisecond, the path's glitch counters and the fill of its
// output ring, each with the time it was read: when the path dropped a
// backlog (which leaves no silence to find in the recording), and how much
// the ring held while each window was played.
class PathMonitor {
 public:
  // `server_dry`: how often the server ran out of the cable's data so far.
  PathMonitor(std::shared_ptr<AudioStats> stats, std::function<std::uint64_t()> server_dry)
      : stats_(std::move(stats)), server_dry_(std::move(server_dry)) {
    first_ = read();
    last_ = first_;
    thread_ = std::thread([this] { run(); });
  }
  ~PathMonitor() { stop(); }

  // Stops polling; the records are final afterwards.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  struct Counts {
    std::uint64_t underruns = 0, overruns = 0, server_dry = 0;
  };
  // Counted since the monitor started.
  Counts counted() const {
    return {last_.underruns - first_.underruns, last_.overruns - first_.overruns,
            last_.server_dry - first_.server_dry};
  }
  // Catch-up drops and lost samples: each happened between `from` and `to`.
  struct Drop {
    double from, to;
  };
  const std::vector<Drop>& drops() const { return drops_; }
  // The output ring's fill (model-rate samples) last read before `time`.
  double fill_at(double time) const {
    auto it = std::upper_bound(fills_.begin(), fills_.end(), time,
                               [](double t, const std::pair<double, double>& f) { return t < f.first; });
    if (it == fills_.begin()) return fills_.empty() ? 0.0 : fills_.front().second;
    return std::prev(it)->second;
  }

 private:
  Counts read() const { return {stats_->underruns.load(), stats_->overruns.load(), server_dry_()}; }
  void run() {
    double before = now_seconds();
    while (running_) {
      const Counts c = read();
      const double fill = stats_->render_fill();
      const double t = now_seconds();
      if (c.overruns != last_.overruns) drops_.push_back({before, t});
      last_ = c;
      fills_.emplace_back(t, fill);
      before = t;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::shared_ptr<AudioStats> stats_;
  std::function<std::uint64_t()> server_dry_;
  Counts first_, last_;
  std::vector<Drop> drops_;
  std::vector<std::pair<double, double>> fills_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The machine's own floor: what a plain render stream suffers at the same
// time, on the same server, at the engine's buffer size. It plays a steady
// tone on its own null sink while the path is judged; the silences its probe
// hears are glitches of this machine and this server at that moment, which
// no engine could avoid.
struct Floor {
  std::size_t glitches = 0;      // runs of silence in the tone
  double glitched_fraction = 0;  // of the judge's windows, touched by one
};

// Where the cable carried silence or dropped a backlog: the spans of the
// recording that glitches touched.
std::vector<e2e::Span> cable_glitches(const Probe& cable, const std::vector<PathMonitor::Drop>& drops) {
  std::vector<e2e::Span> out = e2e::zero_runs(cable.samples());
  // A drop is found by time only: 50 ms either side covers the render
  // buffer, the probe's time base and the poll's own delay.
  const auto margin = static_cast<std::size_t>(0.05 * cable.rate());
  for (const auto& d : drops) {
    const std::size_t from = cable.index_at(d.from), to = cable.index_at(d.to);
    out.push_back({from > margin ? from - margin : 0, to + margin});
  }
  return out;
}

// The denoiser's own delay: what the offline tool's --align removes.
double denoiser_delay_ms() {
  auto d = denoiser::FrameDenoiser::create(denoiser::load_embedded_bundle(), denoiser::DenoiseSettings{});
  if (!d.ok()) return std::nan("");
  return 1000.0 * static_cast<double>(d->latency_samples()) / static_cast<double>(d->geometry().sr);
}

class EngineE2E : public ::testing::Test {
 protected:
  // Loads a module at run time ("module-name args..."); its index or -1.
  // The arguments are one shell word, so quoted values with spaces survive.
  int load_module(const std::string& line) {
    const auto space = line.find(' ');
    const std::string quoted = PulseServer::shell_word(line.substr(space + 1));
    std::string out;
    if (server_->run("pactl load-module " + line.substr(0, space) + " " + quoted, &out) != 0) return -1;
    return std::atoi(out.c_str());
  }

  // What the server has of the cable the device layer made: the modules
  // PulseAudio's backend loaded; with PipeWire's backend its own node (and
  // any module, which such a cable would not have).
  int cable_parts() const {
    std::string out;
    server_->run(audio::testing::native_pipewire()
                     ? "{ pactl list short modules; pactl list short sources; } | grep -c quenda_cable"
                     : "pactl list short modules | grep -c quenda_cable",
                 &out);
    return std::atoi(out.c_str());
  }
  static int made_cable_parts() { return audio::testing::native_pipewire() ? 1 : 2; }

  // Takes the cable the device layer made away, as a user or another
  // program may: its modules unloaded, or its node destroyed.
  bool remove_cable() const {
    if (auto* pipewire = dynamic_cast<audio::PipeWireHost*>(host_.get())) {
      const auto id = pipewire->cable_node_id();
      return id && server_->run_pw("pw-cli destroy " + std::to_string(*id)) == 0;
    }
    // The source over the sink's monitor first.
    return server_->run(
               "pactl list short modules | awk '/quenda_cable/ {print $1}' | sort -rn | "
               "xargs -n1 pactl unload-module") == 0;
  }

  // Starts the server with these module lines (each without "load-module").
  void start_server(const std::vector<std::string>& modules) {
    if (const std::string missing = audio::testing::sound_server_missing(); !missing.empty())
      GTEST_SKIP() << missing;
    std::string script;
    for (const auto& m : modules) script += "load-module " + m + "\n";
    script += "set-default-source fakemic\n";
    std::string why;
    server_ = PulseServer::start(script, &why);
    ASSERT_NE(server_, nullptr) << why;
    if (audio::testing::native_pipewire()) {
      audio::PipeWireOptions options;
      options.remote = server_->pipewire_socket();
      auto engine_host = audio::PipeWireHost::create(options);
      server_dry_ = [engine_host] { return engine_host->render_underflows(); };
      host_ = engine_host;
      // The probes are another program on the graph: one that sees the
      // engine's own cable as the source "CABLE Output (Quenda)".
      probe_host_ = audio::PipeWireHost::create(options);
    } else {
      auto pulse = audio::PulseHost::create(audio::PulseOptions{server_->address()});
      server_dry_ = [pulse] { return pulse->render_underflows(); };
      host_ = pulse;
      probe_host_ = pulse;
    }
  }

  // Starts a server without any cable (the device layer makes its own),
  // with the fake microphone and the floor; `input` is the sample file and
  // `reference` what the offline denoiser makes of it.
  void start_server_without_cable(std::vector<float>& input, std::vector<float>& reference) {
    start_server({micfeed_module(48000), kFakeMicModule, floor_module(48000), kFloorProbeModule});
    if (HasFatalFailure() || IsSkipped()) return;
    auto read = wav::read_file(QUENDA_NOISY_WAV);
    ASSERT_TRUE(read.ok());
    input = std::move(read->samples);
    reference = offline_denoise(QUENDA_NOISY_WAV, server_->dir() + "/offline.wav");
    ASSERT_EQ(reference.size(), input.size());
  }

  // Turns `engine` on and waits until it runs on the cable the device
  // layer made, whole (its parts, and no more).
  ::testing::AssertionResult runs_on_made_cable(Engine& engine) const {
    engine.toggle();
    if (auto ran = comes_to_run(engine); !ran) return ran;
    if (const int parts = cable_parts(); parts != made_cable_parts())
      return ::testing::AssertionFailure()
             << "the cable has " << parts << " parts, not " << made_cable_parts();
    return ::testing::AssertionSuccess();
  }

  // The engine, running on the cable the device layer made, turned off and
  // on again (the same cable, nothing made twice), with the probes opened
  // on the cable's recording side while it is off; then the sample file
  // played and judged as play_and_judge does.
  void off_on_and_judge(Engine& engine, std::span<const float> input, std::span<const float> reference,
                        const std::string& what) {
    engine.toggle();
    ASSERT_TRUE(eventually([&] { return !engine.snapshot().running; }));
    open_probes(audio::VirtualCableProvider::kOutputName);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(runs_on_made_cable(engine));
    play_and_judge(engine, input, reference, denoiser_delay_ms(), what);
  }

  // Waits until the engine runs; on failure, says what its status was.
  static ::testing::AssertionResult comes_to_run(Engine& engine) {
    if (eventually([&] { return engine.snapshot().running; })) return ::testing::AssertionSuccess();
    auto text = serialize_status(engine.snapshot());
    return ::testing::AssertionFailure()
           << "the path did not start within 30 s; status " << (text.ok() ? *text : text.error().message());
  }

  // The built-in model unless `adapter` is given; failure lines on stderr.
  Engine make_engine(Recorder& recorder, AdapterFactory adapter = nullptr, StandIn stand_in = StandIn::used) {
    EngineDeps deps;
    deps.pipeline.host = std::make_shared<TimingHost>(host_, timing_, render_floor_frames(), stand_in);
    deps.pipeline.make_adapter = std::move(adapter);
    return Engine::create(std::nullopt, recorder.listener(), std::move(deps));
  }

  // Starts recording the microphone, the cable (by default through "Cable
  // Probe") and the floor's sink for the rest of the test. They run from the
  // start: a probe that joins later is first handed what its source held
  // while nobody listened, which would upset its time base.
  void open_probes(const std::string& cable_probe = kCableProbeName) {
    std::string why;
    mic_probe_ = Probe::open(*probe_host_, kMicName, 30.0, &why);
    ASSERT_NE(mic_probe_, nullptr) << why;
    cable_probe_ = Probe::open(*probe_host_, cable_probe, 30.0, &why);
    ASSERT_NE(cable_probe_, nullptr) << why;
    floor_probe_ = Probe::open(*probe_host_, kFloorProbeName, 30.0, &why);
    ASSERT_NE(floor_probe_, nullptr) << why;
    std::this_thread::sleep_for(1s);  // past the probes' own start
  }

  // The floor's plain stream (see Floor): a tone that is never zero, so that
  // any silence its probe hears is a glitch.
  audio::StreamPtr play_floor() {
    const audio::DevicePtr sink =
        audio::testing::find_endpoint(*probe_host_, audio::DataFlow::render, kFloorName);
    auto format = sink ? sink->default_format()
                       : audio::DeviceResult<audio::DefaultFormat>(
                             audio::DeviceError(audio::ErrorKind::device_not_available));
    if (!format) {
      ADD_FAILURE() << "no floor sink: " << format.error().message();
      return nullptr;
    }
    const double step = 2 * M_PI * 440.0 / format->sample_rate;
    const std::size_t channels = format->channels;
    auto stream = sink->build_render_stream(
        audio::StreamConfig{format->channels, format->sample_rate,
                            audio::BufferSize::fixed(kVirtualCableBufferFrames)},
        audio::RenderFn<float>([phase = 0.0, step, channels](std::span<float> out) mutable {
          for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), channels,
                        static_cast<float>(0.2 + 0.1 * std::sin(phase)));
            phase += step;
          }
        }),
        nullptr);
    if (!stream || !(*stream)->play()) {
      ADD_FAILURE() << "the floor's stream did not play";
      return nullptr;
    }
    return std::move(stream).value();
  }

  // What the floor's probe heard of the tone between `from` and `to`; the
  // probe has stopped.
  Floor count_floor(double from, double to) const {
    const std::size_t begin = floor_probe_->index_at(from);
    const auto heard = e2e::slice(floor_probe_->samples(), begin, floor_probe_->index_at(to) - begin);
    const auto runs = e2e::zero_runs(heard);
    return Floor{runs.size(), e2e::touched_fraction(heard.size(), runs)};
  }

  // Plays the sample file into the microphone while `engine` runs, records
  // the microphone and the cable, and judges what the cable carried against
  // `expected` (what the path should make of `input`, aligned with it):
  // - outside the windows a glitch touches, the cable must be `expected`;
  // - it must arrive `delay_ms` (the denoiser's own delay) plus what the
  //   path's buffers hold later than it reached the microphone;
  // - glitches may not go far beyond the machine's floor at the same time.
  // `what` prefixes the printed figures and names the kept recordings.
  void play_and_judge(Engine& engine, std::span<const float> input, std::span<const float> expected,
                      double delay_ms, const std::string& what) {
    ASSERT_TRUE(mic_probe_ && cable_probe_ && floor_probe_) << "open_probes() first";
    auto& mic_probe = mic_probe_;
    auto& cable_probe = cable_probe_;
    auto floor_stream = play_floor();
    ASSERT_NE(floor_stream, nullptr);
    std::this_thread::sleep_for(500ms);  // priming, and a stretch of silence

    auto stats = engine.stats();
    ASSERT_NE(stats, nullptr);
    PathMonitor monitor(stats, server_dry_);
    const double t_play = now_seconds();
    ASSERT_EQ(server_->run(std::string("paplay --device=micfeed '") + QUENDA_NOISY_WAV + "'"), 0);
    std::this_thread::sleep_for(600ms);
    const double t_end = now_seconds();
    monitor.stop();
    mic_probe->stop();
    cable_probe->stop();
    floor_probe_->stop();
    floor_stream.reset();
    keep_recording(what + "-microphone", *mic_probe);
    keep_recording(what + "-cable", *cable_probe);
    const Floor floor = count_floor(t_play, t_end);
    std::printf(
        "[ e2e ] %s: probes: microphone blocks up to %zu frames, gaps up to %.1f ms, errors %d; cable %zu, "
        "%.1f ms, errors %d\n",
        what.c_str(), mic_probe->max_block_frames(), mic_probe->max_gap_seconds() * 1000, mic_probe->errors(),
        cable_probe->max_block_frames(), cable_probe->max_gap_seconds() * 1000, cable_probe->errors());

    // Where the file starts in what the microphone heard: an exact copy,
    // found by its first quarter second heard intact (see find_start).
    const auto guess = static_cast<std::ptrdiff_t>(mic_probe->index_at(t_play));
    const auto at_mic = e2e::find_start(input, mic_probe->samples(), guess - 24000, guess + 96000);
    std::printf("[ e2e ] %s: input found in the microphone at %td (ncc %.3f)\n", what.c_str(), at_mic.lag,
                at_mic.ncc);
    std::printf(
        "[ e2e ] %s: floor: a plain stream beside it had %zu silences in %.1f s, %.1f %% of windows\n",
        what.c_str(), floor.glitches, t_end - t_play, 100.0 * floor.glitched_fraction);
    // A server stalled long enough to lose most of a plain stream's windows
    // also breaks what the fake microphone plays: nothing to judge then.
    if (at_mic.ncc <= 0.95 && floor.glitched_fraction >= 0.5)
      GTEST_SKIP() << "the machine is too busy to judge live audio: a plain stream lost "
                   << 100.0 * floor.glitched_fraction << " % of its windows";
    ASSERT_GT(at_mic.ncc, 0.95) << "the probe did not hear the file";

    // What reached the microphone damaged (the player ran dry): the path
    // cannot be blamed for what it made of that. The denoiser's window and
    // look-ahead spread such a gap over ~40 ms before and ~100 ms after.
    std::vector<e2e::Span> source_glitches;
    {
      const auto heard =
          e2e::slice(mic_probe->samples(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, at_mic.lag)),
                     input.size());
      const auto in_file = e2e::zero_runs(input);
      for (const auto& r : e2e::zero_runs(heard))
        if (e2e::overlap(in_file, static_cast<std::ptrdiff_t>(r.begin), static_cast<std::ptrdiff_t>(r.end)) <
            r.end - r.begin)
          source_glitches.push_back({r.begin > 1920 ? r.begin - 1920 : 0, r.end + 4800});
    }

    // Where each window of the file reached the microphone: the fake
    // microphone's own server may pad or skip a period on a busy machine,
    // which moves the rest of the file there (and in the cable).
    const auto at_mic_windows =
        e2e::judge_path(input, mic_probe->samples(), at_mic.lag, e2e::zero_runs(mic_probe->samples()), {});

    // Where `expected` is in the cable, then window by window.
    const double t_in = mic_probe->time_of(static_cast<double>(at_mic.lag));
    const auto from = static_cast<std::ptrdiff_t>(cable_probe->index_at(t_in));
    const auto at_cable = e2e::align(expected, cable_probe->samples(), from - 2400, from + 24000);
    const auto glitches = cable_glitches(*cable_probe, monitor.drops());
    const auto verdict =
        e2e::judge_path(expected, cable_probe->samples(), at_cable.lag, glitches, source_glitches);

    // Latency per good window, and what the path's buffers explain of it.
    std::vector<double> latencies, unexplained;
    for (const auto& w : verdict.windows) {
      if (!w.good || !w.loud) continue;
      const std::size_t k = w.offset / e2e::PathCheck{}.window;
      if (k >= at_mic_windows.windows.size()) continue;
      const auto& heard = at_mic_windows.windows[k];
      if (heard.glitched || std::fabs(heard.ncc) < 0.95) continue;
      const double at = static_cast<double>(w.offset);
      const double t_cable = cable_probe->time_of(static_cast<double>(w.lag) + at);
      const double latency = (t_cable - mic_probe->time_of(static_cast<double>(heard.lag) + at)) * 1000.0;
      latencies.push_back(latency);
      unexplained.push_back(latency - delay_ms - monitor.fill_at(t_cable) / kModelRateHz * 1000.0);
    }
    auto percentile = [](std::vector<double> v, double p) {
      if (v.empty()) return std::nan("");
      std::sort(v.begin(), v.end());
      return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    };
    const auto counts = monitor.counted();
    std::printf(
        "[ e2e ] %s: glitches: underruns %llu, drops %llu, the server ran dry %llu times; %zu silences in "
        "the cable, %zu in the microphone\n",
        what.c_str(), static_cast<unsigned long long>(counts.underruns),
        static_cast<unsigned long long>(counts.overruns), static_cast<unsigned long long>(counts.server_dry),
        glitches.size() - monitor.drops().size(), source_glitches.size());
    std::printf(
        "[ e2e ] %s: %zu windows of %.0f ms: %zu set apart for glitches (%.1f %%), %zu judged, %zu of them "
        "match (%.1f %%)\n",
        what.c_str(), verdict.windows.size(), 1000.0 * e2e::PathCheck{}.window / cable_probe->rate(),
        verdict.glitched, 100.0 * verdict.glitched_fraction(), verdict.judged, verdict.good,
        100.0 * verdict.good_fraction());
    std::printf(
        "[ e2e ] %s: latency microphone -> cable: min %.1f, median %.1f, max %.1f ms; beyond the "
        "denoiser's %.0f ms and the output ring: min %.1f, median %.1f, max %.1f ms\n",
        what.c_str(), percentile(latencies, 0), percentile(latencies, 0.5), percentile(latencies, 1),
        delay_ms, percentile(unexplained, 0), percentile(unexplained, 0.5), percentile(unexplained, 1));

    // The path's own underruns and drops come on top of what the server
    // does to any stream at the same moment: up to twice the floor's share
    // and a fifth of the windows more, or 60 %, is what the machine explains.
    // A path that glitches all the time fails even on a busy machine; on
    // one so busy that a plain stream loses most of its windows, nothing
    // can be judged.
    EXPECT_LE(verdict.glitched_fraction(), std::max(0.6, 2 * floor.glitched_fraction + 0.2))
        << "glitches far beyond what the machine's own floor explains";
    if (verdict.judged < 20 && floor.glitched_fraction >= 0.5)
      GTEST_SKIP() << "the machine is too busy to judge live audio: a plain stream lost "
                   << 100.0 * floor.glitched_fraction << " % of its windows";
    ASSERT_GE(verdict.judged, 20u) << "too few windows without a glitch to judge";
    EXPECT_GE(verdict.good_fraction(), 0.8)
        << "the cable does not carry what the path should make of the input";
    ASSERT_FALSE(unexplained.empty()) << "no window matched";
    // The expected delay: the denoiser's own, what the output ring held,
    // and what the streams add (the capture side's 10 ms blocks, the
    // cable's 2 x 10 ms buffer): some 30 ms at most, never more.
    // On PipeWire the capture side comes in graph periods, the cable's
    // requests are rounded to them, and the pulse server holds a graph
    // period or two of the cable's audio beyond the buffer it granted (its
    // own latency reports say so): up to 25 ms more there. On PipeWire's
    // own backend the engine's cable is a node its recorders read in the
    // very period it is written, and the microphone's period reaches the
    // engine and its probe at once: the streams may add next to nothing.
    const bool native = audio::testing::native_pipewire();
    const double streams_ms =
        !native && server_->kind() == audio::testing::SoundServer::pipewire ? 55.0 : 35.0;
    const double least_ms = native ? 0.0 : 3.0;
    const double rest_ms = percentile(unexplained, 0.5);
    EXPECT_GE(rest_ms, least_ms) << "the cable is ahead of what the path can deliver";
    EXPECT_LE(rest_ms, streams_ms) << "the path delays the signal beyond its buffers";

    // Silence in, silence out: while the engine ran before the file, the
    // cable carried (almost) nothing.
    const std::size_t quiet_from = cable_probe->index_at(t_play - 0.4);
    const auto quiet_to = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, at_cable.lag - 4800));
    const double before = e2e::rms(
        e2e::slice(cable_probe->samples(), quiet_from, quiet_to > quiet_from ? quiet_to - quiet_from : 0));
    std::printf("[ e2e ] %s: cable rms before the file %.5f (expected during it %.5f)\n", what.c_str(),
                before, e2e::rms(expected));
    EXPECT_LT(before, 0.01 * e2e::rms(expected));
  }

  void TearDown() override {
    mic_probe_.reset();
    cable_probe_.reset();
    floor_probe_.reset();
    probe_host_.reset();
    host_.reset();
    server_.reset();
  }

  std::unique_ptr<PulseServer> server_;
  // The engine's host: PulseAudio's backend, or PipeWire's with
  // QUENDA_SOUND_SERVER=pipewire-native; the probes record through
  // `probe_host_`.
  std::shared_ptr<audio::Host> host_;
  std::shared_ptr<audio::Host> probe_host_;
  std::function<std::uint64_t()> server_dry_;
  std::shared_ptr<CallbackTiming> timing_ = std::make_shared<CallbackTiming>();
  std::unique_ptr<Probe> mic_probe_, cable_probe_, floor_probe_;
};

TEST_F(EngineE2E, SpeechGoesThroughTheDenoiserIntoTheCable) {
  if (audio::testing::native_pipewire()) GTEST_SKIP() << kCoveredNatively;
  start_server({cable_module(48000), micfeed_module(48000), kFakeMicModule, kCableProbeModule,
                floor_module(48000), kFloorProbeModule});
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string wav_path = QUENDA_NOISY_WAV;
  auto input = wav::read_file(wav_path);
  ASSERT_TRUE(input.ok()) << input.error().message();
  ASSERT_EQ(input->sample_rate_hz, 48000u);
  const std::vector<float> reference = offline_denoise(wav_path, server_->dir() + "/offline.wav");
  ASSERT_EQ(reference.size(), input->samples.size());
  const double delay_ms = denoiser_delay_ms();
  ASSERT_FALSE(std::isnan(delay_ms)) << "the built-in model does not load";
  open_probes();
  if (HasFatalFailure()) return;

  Recorder recorder;
  auto engine = make_engine(recorder);
  const double t_on = now_seconds();
  engine.toggle();
  ASSERT_TRUE(comes_to_run(engine));
  std::printf("[ e2e ] start-up to running: %.0f ms (model load and warm-up included)\n",
              (now_seconds() - t_on) * 1000.0);
  EXPECT_EQ(engine.snapshot().microphone, std::optional<std::string>(kMicName));

  play_and_judge(engine, input->samples, reference, delay_ms, "denoiser");

  engine.toggle();
  ASSERT_TRUE(eventually([&] { return !engine.snapshot().running; }));
  EXPECT_EQ(engine.stats(), nullptr);
}

// A denoiser that passes its input through: what the cable carries must then
// be the microphone's signal itself, so this checks the real-time path
// (rings, resamplers, drift control, streams) apart from the model.
class Identity : public HopProcessor {
 public:
  double sample_rate() const override { return 48000.0; }
  std::size_t hop_size() const override { return 480; }
  void process(std::span<const float> in, std::span<float> out) override {
    std::copy(in.begin(), in.begin() + 480, out.begin());
  }
};

TEST_F(EngineE2E, PathIsTransparentWithAnIdentityDenoiser) {
  if (audio::testing::native_pipewire()) GTEST_SKIP() << kCoveredNatively;
  start_server({cable_module(48000), micfeed_module(48000), kFakeMicModule, kCableProbeModule,
                floor_module(48000), kFloorProbeModule});
  if (HasFatalFailure() || IsSkipped()) return;
  auto input = wav::read_file(QUENDA_NOISY_WAV);
  ASSERT_TRUE(input.ok());
  open_probes();
  if (HasFatalFailure()) return;
  Recorder recorder;
  auto engine = make_engine(recorder, []() -> Result<std::unique_ptr<HopProcessor>> {
    return std::unique_ptr<HopProcessor>(std::make_unique<Identity>());
  });
  engine.toggle();
  ASSERT_TRUE(comes_to_run(engine));

  play_and_judge(engine, input->samples, input->samples, 0.0, "identity");

  std::printf(
      "[ e2e ] identity: engine streams: capture blocks up to %zu frames (first %zu), gaps up to %.1f ms; "
      "render blocks up to %zu (first %zu), gaps up to %.1f ms\n",
      timing_->max_frames[0].load(), timing_->first_frames[0].load(), timing_->max_gap[0].load() * 1000,
      timing_->max_frames[1].load(), timing_->first_frames[1].load(), timing_->max_gap[1].load() * 1000);
  std::printf("[ e2e ] identity: engine streams: capture %.0f frames/s, render %.0f frames/s\n",
              timing_->rate(0), timing_->rate(1));
}

TEST_F(EngineE2E, UnpluggedMicrophoneIsWaitedForAndPickedUpAgain) {
  start_server({cable_module(48000), micfeed_module(48000)});
  if (HasFatalFailure() || IsSkipped()) return;
  int mic_module = load_module(kFakeMicModule);
  ASSERT_GE(mic_module, 0);
  ASSERT_TRUE(server_->set_default("source", "fakemic"));

  Recorder recorder;
  auto engine = make_engine(recorder);
  engine.toggle();
  ASSERT_TRUE(comes_to_run(engine));

  double t = now_seconds();
  ASSERT_TRUE(server_->unload_module(mic_module));
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::microphone_missing; }));
  std::printf("[ e2e ] microphone unplugged -> microphoneMissing after %.0f ms\n",
              (now_seconds() - t) * 1000.0);
  EXPECT_FALSE(engine.snapshot().running);

  t = now_seconds();
  mic_module = load_module(kFakeMicModule);
  ASSERT_GE(mic_module, 0);
  ASSERT_TRUE(comes_to_run(engine));
  std::printf("[ e2e ] microphone plugged in -> running after %.0f ms\n", (now_seconds() - t) * 1000.0);
  // The snapshot changes before the listener hears of it (it is called once
  // the status lock is released): wait until it has.
  ASSERT_TRUE(eventually([&] {
    const auto all = recorder.all();
    return !all.empty() && all.back().running;
  })) << "the listener never heard that the path runs again";
  const Status now = engine.snapshot();
  EXPECT_EQ(now.microphone, std::optional<std::string>(kMicName));
  EXPECT_FALSE(now.issue.has_value());

  // What the listener saw: running, then waiting for the microphone (no
  // turningOn for the watch's restarts), then running again.
  std::vector<Status> seen;
  for (const auto& s : recorder.all())
    if (seen.empty() || seen.back().running != s.running || seen.back().issue != s.issue) seen.push_back(s);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[seen.size() - 3].running);
  EXPECT_EQ(seen[seen.size() - 2].issue, Issue::microphone_missing);
  EXPECT_FALSE(seen[seen.size() - 2].turning_on);
  EXPECT_TRUE(seen.back().running);
}

// Where the cable is a driver the user installs (no stand-in), a missing
// cable is waited for.
TEST_F(EngineE2E, MissingCableIsWaitedForAndPickedUp) {
  start_server({micfeed_module(48000), kFakeMicModule});
  if (HasFatalFailure() || IsSkipped()) return;
  Recorder recorder;
  auto engine = make_engine(recorder, nullptr, StandIn::none);
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::virtual_mic_missing; }));
  EXPECT_FALSE(engine.snapshot().running);

  const double t = now_seconds();
  ASSERT_GE(load_module(cable_module(48000)), 0);
  ASSERT_TRUE(comes_to_run(engine));
  std::printf("[ e2e ] cable added -> running after %.0f ms\n", (now_seconds() - t) * 1000.0);
  EXPECT_FALSE(engine.snapshot().issue.has_value());
}

// A server without any cable: the device layer stands in for the driver,
// the engine runs on the cable it made, and what other programs record from
// "CABLE Output (Quenda)" is the denoised voice. The cable stays while the
// engine is off; releasing it removes it.
TEST_F(EngineE2E, CableMadeByTheDeviceLayerCarriesTheDenoisedVoice) {
  std::vector<float> input, reference;
  start_server_without_cable(input, reference);
  if (HasFatalFailure() || IsSkipped()) return;

  Recorder recorder;
  auto engine = make_engine(recorder);
  ASSERT_TRUE(runs_on_made_cable(engine));
  EXPECT_EQ(engine.snapshot().microphone, std::optional<std::string>(kMicName));
  // The cable's recording side is no microphone to choose.
  const auto names = microphone_names(*host_);
  EXPECT_EQ(names, std::vector<std::string>{kMicName});

  off_on_and_judge(engine, input, reference, "made cable");
  if (HasFatalFailure() || IsSkipped()) return;

  engine.toggle();
  ASSERT_TRUE(eventually([&] { return !engine.snapshot().running; }));
  mic_probe_.reset();
  cable_probe_.reset();
  host_->virtual_cable_provider()->release_virtual_cable();
  EXPECT_TRUE(eventually([&] { return cable_parts() == 0; }));
  auto cable = find_virtual_cable(*std::make_shared<TimingHost>(host_, timing_, 0, StandIn::none));
  EXPECT_FALSE(cable.ok()) << "the cable is still there after its release";
}

// The cable the device layer made goes away while the engine plays into it:
// the engine makes it again and runs on the new one.
TEST_F(EngineE2E, LostCableIsMadeAgain) {
  start_server({micfeed_module(48000), kFakeMicModule});
  if (HasFatalFailure() || IsSkipped()) return;
  Recorder recorder;
  auto engine = make_engine(recorder);
  ASSERT_TRUE(runs_on_made_cable(engine));
  const auto before = engine.stats();

  const double t = now_seconds();
  ASSERT_TRUE(remove_cable());
  // A new path (its own counters) on a new cable.
  ASSERT_TRUE(eventually([&] {
    const auto now = engine.stats();
    return now != nullptr && now != before && engine.snapshot().running;
  })) << "the engine did not come back on a new cable";
  std::printf("[ e2e ] cable removed -> running on a new one after %.0f ms\n", (now_seconds() - t) * 1000.0);
  EXPECT_EQ(cable_parts(), made_cable_parts());
  EXPECT_FALSE(engine.snapshot().issue.has_value());
  const std::size_t rendered = timing_->total_frames[1];
  EXPECT_TRUE(eventually([&] { return timing_->total_frames[1] > rendered + 48000; }))
      << "nothing plays into the new cable";
}

// The sound server killed while the engine plays into the cable the device
// layer made (with PipeWire, its daemon and session manager as well), and
// started again: the engine waits for it as for a missing cable, never
// reports a device failure, comes back on a cable made anew, only one, and
// the denoised voice reaches it.
TEST_F(EngineE2E, KilledServerIsWaitedForAndTheCableMadeAgain) {
  std::vector<float> input, reference;
  start_server_without_cable(input, reference);
  if (HasFatalFailure() || IsSkipped()) return;
  Recorder recorder;
  auto engine = make_engine(recorder);
  ASSERT_TRUE(runs_on_made_cable(engine));

  double t = now_seconds();
  server_->kill();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::virtual_mic_missing; }))
      << "the engine did not notice the server going";
  std::printf("[ e2e ] server killed -> virtualMicMissing after %.0f ms\n", (now_seconds() - t) * 1000.0);
  EXPECT_FALSE(engine.snapshot().running);

  t = now_seconds();
  std::string why;
  ASSERT_TRUE(server_->restart(&why)) << why;
  ASSERT_TRUE(comes_to_run(engine)) << "not back by itself";
  std::printf("[ e2e ] server started again -> running after %.0f ms\n", (now_seconds() - t) * 1000.0);
  EXPECT_EQ(cable_parts(), made_cable_parts()) << "the old cable left something, or the new one is not whole";
  for (const auto& s : recorder.all()) EXPECT_NE(s.issue, Issue::device_failure);

  off_on_and_judge(engine, input, reference, "restarted server");
}

// The microphone and the cable at 44.1 kHz: both of the path's resamplers
// work. What the cable should carry is the offline output resampled to
// 44.1 kHz (by sox, as the server resamples the played file for the
// microphone); resampling filters differ a little, which the judge's
// low-pass leaves aside.
TEST_F(EngineE2E, MicrophoneAndCableAt44100Hz) {
  if (!audio::testing::program_on_path("sox"))
    GTEST_SKIP() << "sox is not installed (tools/install-deps audio)";
  start_server({cable_module(44100), micfeed_module(44100), kFakeMicModule, kCableProbeModule,
                floor_module(44100), kFloorProbeModule});
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string dir = server_->dir();
  ASSERT_FALSE(offline_denoise(QUENDA_NOISY_WAV, dir + "/offline.wav").empty());
  const double delay_ms = denoiser_delay_ms();
  open_probes();
  if (HasFatalFailure()) return;
  // PipeWire runs a remap source at its graph's rate (48 kHz), whatever its
  // master's: there the microphone and the cable's probe are 48 kHz, so
  // only the cable side resamples in the path, and the server converts
  // back for the probe.
  const int mic_rate = static_cast<int>(mic_probe_->rate()),
            probe_rate = static_cast<int>(cable_probe_->rate());
  if (server_->kind() == audio::testing::SoundServer::pulseaudio) {
    ASSERT_EQ(mic_rate, 44100);
    ASSERT_EQ(probe_rate, 44100);
  }
  const auto input = resampled(QUENDA_NOISY_WAV, dir + "/input.wav", mic_rate);
  const auto reference = resampled(dir + "/offline.wav", dir + "/offline-resampled.wav", probe_rate);
  ASSERT_FALSE(input.empty() || reference.empty()) << "sox failed";

  Recorder recorder;
  auto engine = make_engine(recorder);
  engine.toggle();
  ASSERT_TRUE(comes_to_run(engine));

  play_and_judge(engine, input, reference, delay_ms, "44.1 kHz");
}

}  // namespace
}  // namespace quenda::engine

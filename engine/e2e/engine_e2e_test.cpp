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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "quenda/audio/pulse_host.hpp"
#include "quenda/audio/testing/pulse_server.hpp"
#include "quenda/engine/engine.hpp"
#include "wav_io.hpp"

namespace quenda::engine {
namespace {

using namespace std::chrono_literals;
using audio::testing::PulseServer;
using e2e::now_seconds;
using e2e::Probe;

constexpr const char* kMicName = "Fake Microphone";
constexpr const char* kCableProbeName = "Cable Probe";

std::string cable_module(int rate) {
  return "module-null-sink sink_name=cable format=float32le rate=" + std::to_string(rate) +
         " channels=2 sink_properties='device.description=\"CABLE Input (Test Cable)\"'";
}
std::string micfeed_module(int rate) {
  return "module-null-sink sink_name=micfeed format=s16le rate=" + std::to_string(rate) +
         " channels=1 sink_properties='device.description=\"Mic Feed\"'";
}
const std::string kFakeMicModule =
    "module-remap-source master=micfeed.monitor source_name=fakemic "
    "source_properties='device.description=\"Fake Microphone\"'";
const std::string kCableProbeModule =
    "module-remap-source master=cable.monitor source_name=cableprobe "
    "source_properties='device.description=\"Cable Probe\"'";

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
  audio::DeviceResult<audio::StreamPtr> build_capture_stream(const audio::StreamConfig& c, audio::CaptureDataCallback d,
                                                             audio::ErrorCallback e) override {
    return inner_->build_capture_stream(c, std::visit([&](auto f) -> audio::CaptureDataCallback {
      return wrap(std::move(f), 0, c.channels); }, std::move(d)), std::move(e));
  }
  audio::DeviceResult<audio::StreamPtr> build_render_stream(const audio::StreamConfig& c, audio::RenderDataCallback d,
                                                            audio::ErrorCallback e) override {
    return inner_->build_render_stream(c, std::visit([&](auto f) -> audio::RenderDataCallback {
      return wrap(std::move(f), 1, c.channels); }, std::move(d)), std::move(e));
  }

 private:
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
  audio::DevicePtr inner_;
  std::shared_ptr<CallbackTiming> t_;
  std::uint32_t render_floor_;
};
class TimingHost final : public audio::Host {
 public:
  TimingHost(std::shared_ptr<audio::Host> inner, std::shared_ptr<CallbackTiming> t, std::uint32_t render_floor)
      : inner_(std::move(inner)), t_(std::move(t)), render_floor_(render_floor) {}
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
};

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

class EngineE2E : public ::testing::Test {
 protected:
  // Loads a module at run time ("module-name args..."); its index or -1.
  // The arguments are one shell word, so quoted values with spaces survive.
  int load_module(const std::string& line) {
    const auto space = line.find(' ');
    std::string args = line.substr(space + 1);
    std::string quoted = "'";
    for (char c : args) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string out;
    if (server_->run("pactl load-module " + line.substr(0, space) + " " + quoted, &out) != 0) return -1;
    return std::atoi(out.c_str());
  }

  // Starts the server with these module lines (each without "load-module").
  void start_server(const std::vector<std::string>& modules) {
    if (!audio::testing::program_on_path("pulseaudio") || !audio::testing::program_on_path("pactl") ||
        !audio::testing::program_on_path("paplay"))
      GTEST_SKIP() << "pulseaudio and pulseaudio-utils are not installed (tools/install-deps audio)";
    std::string script;
    for (const auto& m : modules) script += "load-module " + m + "\n";
    script += "set-default-source fakemic\n";
    std::string why;
    server_ = PulseServer::start(script, &why);
    ASSERT_NE(server_, nullptr) << why;
    host_ = audio::PulseHost::create(audio::PulseOptions{server_->address()});
  }

  // The built-in model unless `adapter` is given; failure lines on stderr.
  Engine make_engine(Recorder& recorder, AdapterFactory adapter = nullptr) {
    EngineDeps deps;
    deps.pipeline.host = std::make_shared<TimingHost>(host_, timing_, render_floor_frames());
    deps.pipeline.make_adapter = std::move(adapter);
    return Engine::create(std::nullopt, recorder.listener(), std::move(deps));
  }

  void TearDown() override {
    host_.reset();
    server_.reset();
  }

  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<audio::PulseHost> host_;
  std::shared_ptr<CallbackTiming> timing_ = std::make_shared<CallbackTiming>();
};

// Runs the offline denoiser on `in` (aligned to its input) and reads the result.
std::vector<float> offline_denoise(const std::string& in, const std::string& out) {
  const std::string cmd = std::string("'") + QUENDA_DENOISE_TOOL + "' --align '" + in + "' '" + out + "'";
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

TEST_F(EngineE2E, SpeechGoesThroughTheDenoiserIntoTheCable) {
  start_server({cable_module(48000), micfeed_module(48000), kFakeMicModule, kCableProbeModule});
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string wav_path = QUENDA_NOISY_WAV;
  auto input = wav::read_file(wav_path);
  ASSERT_TRUE(input.ok()) << input.error().message();
  ASSERT_EQ(input->sample_rate_hz, 48000u);
  const std::vector<float> reference = offline_denoise(wav_path, server_->dir() + "/offline.wav");
  ASSERT_EQ(reference.size(), input->samples.size());

  Recorder recorder;
  auto engine = make_engine(recorder);
  const double t_on = now_seconds();
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; })) << "the path did not start";
  std::printf("[ e2e ] start-up to running: %.0f ms (model load and warm-up included)\n",
              (now_seconds() - t_on) * 1000.0);
  EXPECT_EQ(engine.snapshot().microphone, std::optional<std::string>(kMicName));

  std::string why;
  auto mic_probe = Probe::open(*host_, kMicName, 20.0, &why);
  ASSERT_NE(mic_probe, nullptr) << why;
  auto cable_probe = Probe::open(*host_, kCableProbeName, 20.0, &why);
  ASSERT_NE(cable_probe, nullptr) << why;
  std::this_thread::sleep_for(500ms);  // priming, and a stretch of silence

  auto stats = engine.stats();
  ASSERT_NE(stats, nullptr);
  const auto underruns_primed = stats->underruns.load();
  const double t_play = now_seconds();
  ASSERT_EQ(server_->run("paplay --device=micfeed '" + wav_path + "'"), 0);
  std::this_thread::sleep_for(600ms);
  const auto underruns_after = stats->underruns.load();
  mic_probe->stop();
  cable_probe->stop();
  keep_recording("microphone", *mic_probe);
  keep_recording("cable", *cable_probe);
  std::printf("[ e2e ] recorded %zu + %zu samples, play at %.3f s into the microphone probe\n",
              mic_probe->size(), cable_probe->size(), t_play - mic_probe->time_of(0));
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return !engine.snapshot().running; }));
  EXPECT_EQ(engine.stats(), nullptr);

  // Where the file starts in what the microphone heard: an exact copy.
  const std::ptrdiff_t guess = static_cast<std::ptrdiff_t>(mic_probe->index_at(t_play));
  const auto at_mic = e2e::align(input->samples, mic_probe->samples(), guess - 24000,
                                 guess + 96000);
  std::printf("[ e2e ] input found in the microphone at %td (ncc %.3f)\n", at_mic.lag, at_mic.ncc);
  ASSERT_GT(at_mic.ncc, 0.95) << "the probe did not hear the file";

  // Where the offline denoiser's output of the same file is in the cable.
  const double t_in = mic_probe->time_of(static_cast<double>(at_mic.lag));
  const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(cable_probe->index_at(t_in));
  const auto at_cable = e2e::align(reference, cable_probe->samples(), from - 2400, from + 24000);
  const double latency_ms = (cable_probe->time_of(static_cast<double>(at_cable.lag)) - t_in) * 1000.0;
  std::printf("[ e2e ] denoised output found in the cable: ncc %.3f with the offline denoiser\n",
              at_cable.ncc);
  std::printf("[ e2e ] latency microphone -> cable: %.1f ms\n", latency_ms);
  std::printf("[ e2e ] underruns: %llu after priming, %llu at the end; overruns %llu; the server ran dry "
              "%llu times; max hop %llu us\n",
              static_cast<unsigned long long>(underruns_primed),
              static_cast<unsigned long long>(underruns_after),
              static_cast<unsigned long long>(stats->overruns.load()),
              static_cast<unsigned long long>(host_->render_underflows()),
              static_cast<unsigned long long>(stats->max_process_us.load()));
  const auto windows = e2e::match_windows(reference, cable_probe->samples(), at_cable.lag);
  std::printf("[ e2e ] 100 ms windows against the offline output: median ncc %.3f, worst %.3f over %zu\n",
              windows.median_ncc, windows.worst_ncc, windows.windows);
  EXPECT_GT(windows.median_ncc, 0.8) << "the cable does not carry the denoised input";
  EXPECT_GT(latency_ms, 0.0);
  EXPECT_LT(latency_ms, 500.0);

  // Silence in, silence out: before the file the cable carried (almost)
  // nothing, during it as much as the offline output.
  const auto cable = cable_probe->samples();
  const double before = e2e::rms(e2e::slice(cable, 0, static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, at_cable.lag - 4800))));
  const double during = e2e::rms(e2e::slice(cable, static_cast<std::size_t>(at_cable.lag), reference.size()));
  const double expected = e2e::rms(reference);
  std::printf("[ e2e ] cable rms before %.5f, during %.5f (offline %.5f)\n", before, during, expected);
  EXPECT_LT(before, 0.01 * expected);
  EXPECT_NEAR(during, expected, 0.2 * expected);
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
  start_server({cable_module(48000), micfeed_module(48000), kFakeMicModule, kCableProbeModule});
  if (HasFatalFailure() || IsSkipped()) return;
  auto input = wav::read_file(QUENDA_NOISY_WAV);
  ASSERT_TRUE(input.ok());
  Recorder recorder;
  auto engine = make_engine(recorder, []() -> Result<std::unique_ptr<HopProcessor>> {
    return std::unique_ptr<HopProcessor>(std::make_unique<Identity>());
  });
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));
  std::string why;
  auto mic_probe = Probe::open(*host_, kMicName, 20.0, &why);
  ASSERT_NE(mic_probe, nullptr) << why;
  auto cable_probe = Probe::open(*host_, kCableProbeName, 20.0, &why);
  ASSERT_NE(cable_probe, nullptr) << why;
  std::this_thread::sleep_for(300ms);
  auto fill_stats = engine.stats();
  std::atomic<bool> polling{true};
  std::vector<double> fills;
  std::thread poller([&] {
    while (polling) {
      fills.push_back(fill_stats->render_fill());
      std::this_thread::sleep_for(1ms);
    }
  });
  const double t_play = now_seconds();
  const int played = server_->run(std::string("paplay --device=micfeed '") + QUENDA_NOISY_WAV + "'");
  std::this_thread::sleep_for(500ms);
  polling = false;
  poller.join();
  ASSERT_EQ(played, 0);
  {
    std::sort(fills.begin(), fills.end());
    std::printf("[ e2e ] identity: output ring fill min %.0f median %.0f p90 %.0f max %.0f\n", fills.front(), fills[fills.size() / 2],
                fills[fills.size() * 9 / 10], fills.back());
  }
  auto stats = engine.stats();
  ASSERT_NE(stats, nullptr);
  std::printf("[ e2e ] identity: underruns %llu, overruns %llu, probe errors %d %d\n",
              static_cast<unsigned long long>(stats->underruns.load()),
              static_cast<unsigned long long>(stats->overruns.load()), mic_probe->errors(),
              cable_probe->errors());
  mic_probe->stop();
  cable_probe->stop();
  std::printf("[ e2e ] probes: microphone blocks up to %zu frames, gaps up to %.1f ms; cable %zu, %.1f ms\n",
              mic_probe->max_block_frames(), mic_probe->max_gap_seconds() * 1000,
              cable_probe->max_block_frames(), cable_probe->max_gap_seconds() * 1000);
  std::printf("[ e2e ] engine streams: capture blocks up to %zu frames (first %zu), gaps up to %.1f ms; "
              "render blocks up to %zu (first %zu), gaps up to %.1f ms\n",
              timing_->max_frames[0].load(), timing_->first_frames[0].load(), timing_->max_gap[0].load() * 1000,
              timing_->max_frames[1].load(), timing_->first_frames[1].load(), timing_->max_gap[1].load() * 1000);
  std::printf("[ e2e ] engine streams: capture %.0f frames/s, render %.0f frames/s\n", timing_->rate(0),
              timing_->rate(1));
  keep_recording("identity-microphone", *mic_probe);
  keep_recording("identity-cable", *cable_probe);

  const auto guess = static_cast<std::ptrdiff_t>(mic_probe->index_at(t_play));
  const auto at_mic = e2e::align(input->samples, mic_probe->samples(), guess - 24000, guess + 96000);
  ASSERT_GT(at_mic.ncc, 0.95);
  const double t_in = mic_probe->time_of(static_cast<double>(at_mic.lag));
  const auto from = static_cast<std::ptrdiff_t>(cable_probe->index_at(t_in));
  const auto at_cable = e2e::align(input->samples, cable_probe->samples(), from - 2400, from + 24000);
  const auto windows = e2e::match_windows(input->samples, cable_probe->samples(), at_cable.lag);
  std::printf("[ e2e ] identity: cable matches the input %.1f ms later; 100 ms windows: median ncc %.3f, "
              "worst %.3f over %zu; lag moved %td samples\n",
              (cable_probe->time_of(static_cast<double>(at_cable.lag)) - t_in) * 1000.0, windows.median_ncc,
              windows.worst_ncc, windows.windows, windows.last_lag - windows.first_lag);
  EXPECT_GT(windows.windows, 20u);
  EXPECT_GT(windows.median_ncc, 0.85) << "the path does not carry the microphone's signal";
}

TEST_F(EngineE2E, UnpluggedMicrophoneIsWaitedForAndPickedUpAgain) {
  start_server({cable_module(48000), micfeed_module(48000)});
  if (HasFatalFailure() || IsSkipped()) return;
  int mic_module = load_module(kFakeMicModule);
  ASSERT_GE(mic_module, 0);
  ASSERT_EQ(server_->run("pactl set-default-source fakemic"), 0);

  Recorder recorder;
  auto engine = make_engine(recorder);
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));

  double t = now_seconds();
  ASSERT_TRUE(server_->unload_module(mic_module));
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::microphone_missing; }));
  std::printf("[ e2e ] microphone unplugged -> microphoneMissing after %.0f ms\n", (now_seconds() - t) * 1000.0);
  EXPECT_FALSE(engine.snapshot().running);

  t = now_seconds();
  mic_module = load_module(kFakeMicModule);
  ASSERT_GE(mic_module, 0);
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));
  std::printf("[ e2e ] microphone plugged in -> running after %.0f ms\n", (now_seconds() - t) * 1000.0);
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

TEST_F(EngineE2E, MissingCableIsWaitedForAndPickedUp) {
  start_server({micfeed_module(48000), kFakeMicModule});
  if (HasFatalFailure() || IsSkipped()) return;
  Recorder recorder;
  auto engine = make_engine(recorder);
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().issue == Issue::virtual_mic_missing; }));
  EXPECT_FALSE(engine.snapshot().running);

  const double t = now_seconds();
  ASSERT_GE(load_module(cable_module(48000)), 0);
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));
  std::printf("[ e2e ] cable added -> running after %.0f ms\n", (now_seconds() - t) * 1000.0);
  EXPECT_FALSE(engine.snapshot().issue.has_value());
}

TEST_F(EngineE2E, MicrophoneAndCableAt44100Hz) {
  start_server({cable_module(44100), micfeed_module(44100), kFakeMicModule, kCableProbeModule});
  if (HasFatalFailure() || IsSkipped()) return;
  Recorder recorder;
  auto engine = make_engine(recorder);
  engine.toggle();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().running; }));

  std::string why;
  auto cable_probe = Probe::open(*host_, kCableProbeName, 20.0, &why);
  ASSERT_NE(cable_probe, nullptr) << why;
  ASSERT_EQ(cable_probe->rate(), 44100.0);
  std::this_thread::sleep_for(500ms);
  const double t_play = now_seconds();
  ASSERT_EQ(server_->run(std::string("paplay --device=micfeed '") + QUENDA_NOISY_WAV + "'"), 0);
  std::this_thread::sleep_for(500ms);
  cable_probe->stop();

  const auto cable = cable_probe->samples();
  const std::size_t play_at = cable_probe->index_at(t_play);
  const double before = e2e::rms(e2e::slice(cable, 0, play_at > 4410 ? play_at - 4410 : 0));
  const double during = e2e::rms(e2e::slice(cable, play_at, 4 * 44100));
  std::printf("[ e2e ] 44.1 kHz: cable rms before %.5f, during %.5f\n", before, during);
  EXPECT_GT(during, 0.005);
  EXPECT_LT(before, 0.05 * during);
  auto stats = engine.stats();
  ASSERT_NE(stats, nullptr);
  std::printf("[ e2e ] 44.1 kHz: underruns %llu, overruns %llu\n",
              static_cast<unsigned long long>(stats->underruns.load()),
              static_cast<unsigned long long>(stats->overruns.load()));
}

}  // namespace
}  // namespace quenda::engine

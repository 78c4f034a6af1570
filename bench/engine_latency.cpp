// engine-latency-run: runs the engine against the PulseAudio server named by
// PULSE_SERVER (bench/engine-latency starts one), plays a speech file into the
// fake microphone as one continuous stream (the same passage repeated; a
// player starting and stopping every pass would upset the fake microphone's
// timing, which a real microphone does not have), and prints
// - the end-to-end latency microphone -> cable, per pass of the file (min,
//   median, max), measured by aligning what the cable carried with the
//   offline denoiser's output of the same file;
// - the CPU time (and the kernel's part of it) and the wake-ups per second
//   of audio of each of the audio path's threads (capture, denoiser, render,
//   engine; not the probes), and their sum without the denoiser; and the
//   private sound server's CPU time (which also serves the probes and the
//   player);
// - the design floor of the latency from the buffers the server actually
//   granted: the denoiser's own delay, one hop (a hop is processed once its
//   last sample is in), the render side's set point (from the first request
//   the cable's stream made) and the cable's server-side buffer; beside
//   it, the cable stream's latency as the server reports it (a server whose
//   graph runs in periods of its own, as PipeWire's does, holds more than
//   the buffer it granted);
// - the audio path's counters: underruns and overruns after priming, the
//   longest hop.
//
// The microphone's probe records with 10 ms buffers, as a call program
// would: the server runs a source at the shortest period any of its
// recorders asks for, so a 2 ms probe would hand the engine 2 ms blocks that
// no real microphone gives it. The cable's probe keeps 2 ms, for fine time
// stamps.
//
//   engine-latency-run --input IN.wav --pass SAMPLES --reference REF.wav [--player CMD]
//
// IN.wav is a passage of SAMPLES samples repeated; REF.wav is
// `quenda-denoise --align IN.wav REF.wav`. CMD plays a file (its last
// argument) into the fake microphone: `paplay --device=micfeed` by default.
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "pipeline/render_source.hpp"
#include "quenda/audio/pipewire_host.hpp"
#include "quenda/audio/pulse_host.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/engine/engine.hpp"
#include "wav_io.hpp"

namespace {

using namespace quenda;
using namespace quenda::engine;
using e2e::now_seconds;

// A thread of this process: its id and name (from /proc/self/task).
struct TaskThread {
  std::string tid;
  std::string name;
};

std::vector<TaskThread> process_threads() {
  std::vector<TaskThread> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back({e->d_name, name});
  }
  closedir(dir);
  return out;
}

// Voluntary context switches of one thread so far: how often it went to
// sleep and was woken (0 once it ended).
double thread_wakeups(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stod(line.substr(24));
  return 0;
}

// CPU seconds used so far by the thread or process whose /proc stat file
// this is, in user space and in the kernel (0 once it ended).
struct CpuTime {
  double user = 0, kernel = 0;
  double total() const { return user + kernel; }
  CpuTime operator+(const CpuTime& o) const { return {user + o.user, kernel + o.kernel}; }
  CpuTime operator-(const CpuTime& o) const { return {user - o.user, kernel - o.kernel}; }
};

CpuTime cpu_time_of(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> f;
  std::string tok;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      f.push_back(tok);
      tok.clear();
    } else {
      tok += line[i];
    }
  }
  // Fields after the name: state is [0]; utime [11], stime [12].
  if (f.size() <= 12) return {};
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(f[11]) / tick, std::stod(f[12]) / tick};
}

double cpu_seconds_of(const std::string& stat_path) { return cpu_time_of(stat_path).total(); }

CpuTime thread_cpu_time(const std::string& tid) { return cpu_time_of("/proc/self/task/" + tid + "/stat"); }

// The private sound server's processes (with PipeWire also its pulse server
// and session manager): those whose environment names the directory that
// PULSE_SERVER's socket lives in, so that a desktop's own server running
// beside it is not counted.
std::vector<std::string> sound_server_pids() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr) return {};
  std::string socket = server;
  if (socket.rfind("unix:", 0) == 0) socket.erase(0, 5);
  const auto runtime = socket.find("/runtime/");
  const std::string dir =
      (runtime != std::string::npos ? socket.substr(0, runtime) : socket.substr(0, socket.rfind('/'))) + "/";
  std::vector<std::string> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "pulseaudio" && name != "pipewire" && name != "wireplumber") continue;
    std::ifstream environ("/proc/" + pid + "/environ");
    const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (env.find(dir) != std::string::npos) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

double processes_cpu_seconds(const std::vector<std::string>& pids) {
  double sum = 0;
  for (const auto& pid : pids) sum += cpu_seconds_of("/proc/" + pid + "/stat");
  return sum;
}

// What the engine's streams were granted: a host that hands the engine its
// devices wrapped, so that the render stream's first request and both
// streams' server-side buffers can be read.
// Each call of one of the engine's data callbacks: when it came, how many
// frames it carried and (render) the output ring's fill the engine saw at
// its start. Written by the stream's device thread only, read once the
// engine has stopped.
struct CallLog {
  explicit CallLog(std::size_t capacity) : time(capacity), frames(capacity), fill(capacity) {}
  void add(double t, std::size_t n, double f) {
    const std::size_t i = used.load(std::memory_order_relaxed);
    if (i == time.size()) return;
    time[i] = t;
    frames[i] = static_cast<std::uint32_t>(n);
    fill[i] = static_cast<float>(f);
    used.store(i + 1, std::memory_order_release);
  }
  std::vector<double> time;
  std::vector<std::uint32_t> frames;
  std::vector<float> fill;
  std::atomic<std::size_t> used{0};
};

struct Granted {
  explicit Granted(std::size_t calls) : render_calls(calls), capture_calls(calls) {}
  std::atomic<std::size_t> render_first_frames{0};
  std::atomic<std::uint32_t> render_buffer_frames{0}, capture_buffer_frames{0};
  std::atomic<std::uint32_t> render_rate{0}, capture_rate{0};
  // The running path's counters, once the engine runs (the render fill is
  // read from them after each render call).
  std::atomic<const AudioStats*> stats{nullptr};
  CallLog render_calls, capture_calls;
  // The engine's render stream while it exists, for its latency as the
  // server reports it.
  std::atomic<const audio::Stream*> render_stream{nullptr};
};

class GrantedStream final : public audio::Stream {
 public:
  GrantedStream(audio::StreamPtr inner, std::shared_ptr<Granted> g, bool render)
      : inner_(std::move(inner)), g_(std::move(g)), render_(render) {
    if (render_) g_->render_stream = this;
  }
  ~GrantedStream() override {
    const audio::Stream* self = this;
    g_->render_stream.compare_exchange_strong(self, nullptr);
  }
  audio::DeviceResult<void> play() override {
    auto r = inner_->play();
    if (auto frames = inner_->granted_buffer_frames())
      (render_ ? g_->render_buffer_frames : g_->capture_buffer_frames) = *frames;
    return r;
  }
  std::optional<std::chrono::microseconds> latency() const override { return inner_->latency(); }
  std::optional<std::uint32_t> granted_buffer_frames() const override {
    return inner_->granted_buffer_frames();
  }

 private:
  audio::StreamPtr inner_;
  std::shared_ptr<Granted> g_;
  bool render_;
};

class GrantedDevice final : public audio::Device {
 public:
  GrantedDevice(audio::DevicePtr inner, std::shared_ptr<Granted> g)
      : inner_(std::move(inner)), g_(std::move(g)) {}
  audio::DeviceResult<audio::DataFlow> data_flow() const override { return inner_->data_flow(); }
  audio::DeviceResult<std::string> name() const override { return inner_->name(); }
  audio::DeviceResult<audio::DefaultFormat> default_format() const override {
    return inner_->default_format();
  }
  audio::DeviceResult<audio::StreamPtr> build_capture_stream(const audio::StreamConfig& c,
                                                             audio::CaptureDataCallback d,
                                                             audio::ErrorCallback e) override {
    g_->capture_rate = c.sample_rate;
    const std::size_t channels = std::max<std::size_t>(1, c.channels);
    auto wrapped = std::visit(
        [&]<class T>(audio::CaptureFn<T>& f) -> audio::CaptureDataCallback {
          return audio::CaptureFn<T>([f = std::move(f), g = g_, channels](std::span<const T> data) {
            g->capture_calls.add(now_seconds(), data.size() / channels, 0.0);
            f(data);
          });
        },
        d);
    auto s = inner_->build_capture_stream(c, std::move(wrapped), std::move(e));
    if (!s) return s;
    return audio::StreamPtr(std::make_unique<GrantedStream>(std::move(s).value(), g_, false));
  }
  audio::DeviceResult<audio::StreamPtr> build_render_stream(const audio::StreamConfig& c,
                                                            audio::RenderDataCallback d,
                                                            audio::ErrorCallback e) override {
    g_->render_rate = c.sample_rate;
    const std::size_t channels = std::max<std::size_t>(1, c.channels);
    auto wrapped = std::visit(
        [&]<class T>(audio::RenderFn<T>& f) -> audio::RenderDataCallback {
          return audio::RenderFn<T>([f = std::move(f), g = g_, channels](std::span<T> data) {
            if (g->render_first_frames.load(std::memory_order_relaxed) == 0)
              g->render_first_frames.store(data.size() / channels, std::memory_order_relaxed);
            const double t = now_seconds();
            f(data);
            const AudioStats* stats = g->stats.load(std::memory_order_acquire);
            g->render_calls.add(t, data.size() / channels, stats ? stats->render_fill() : -1.0);
          });
        },
        d);
    auto s = inner_->build_render_stream(c, std::move(wrapped), std::move(e));
    if (!s) return s;
    return audio::StreamPtr(std::make_unique<GrantedStream>(std::move(s).value(), g_, true));
  }

 private:
  audio::DevicePtr inner_;
  std::shared_ptr<Granted> g_;
};

class GrantedHost final : public audio::Host {
 public:
  GrantedHost(std::shared_ptr<audio::Host> inner, std::shared_ptr<Granted> g)
      : inner_(std::move(inner)), g_(std::move(g)) {}
  audio::DeviceResult<std::vector<audio::DevicePtr>> devices() override {
    auto all = inner_->devices();
    if (!all) return all;
    std::vector<audio::DevicePtr> out;
    for (auto& d : *all) out.push_back(std::make_shared<GrantedDevice>(d, g_));
    return out;
  }
  audio::DevicePtr default_capture_device() override {
    auto d = inner_->default_capture_device();
    return d ? std::make_shared<GrantedDevice>(d, g_) : nullptr;
  }
  audio::VirtualCableProvider* virtual_cable_provider() override { return inner_->virtual_cable_provider(); }
  bool server_reachable() override { return inner_->server_reachable(); }

 private:
  std::shared_ptr<audio::Host> inner_;
  std::shared_ptr<Granted> g_;
};

// Quantiles of a sample (sorted in place).
struct Spread {
  double min = 0, median = 0, mean = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double>& v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s = {v.front(), v[v.size() / 2], sum / static_cast<double>(v.size()), v[v.size() * 99 / 100], v.back()};
  return s;
}

// What the engine's data callbacks saw between `from` and `to`:
// - the server's render requests (the backend hands one request to the
//   data callback in calls of at most a period, back to back, so calls less
//   than half a millisecond apart are one request): how many a second, their
//   size and how they were split;
// - the output ring's fill when each request came, beside the render side's
//   set point and high mark, over all requests and over the settled ones
//   (`settled(t)`);
// - the capture calls: how many a second, their size, and how late each
//   came: its arrival less its last frame's time on the stream's own clock,
//   taken as the earliest arrival within a second either side, as the
//   probes time their samples.
template <class Settled>
void report_calls(const Granted& g, double setpoint, double high_mark, double from, double to,
                  Settled settled) {
  const double seconds = to - from;
  {
    const CallLog& log = g.render_calls;
    const std::size_t n = log.used.load(std::memory_order_acquire);
    std::size_t requests = 0, calls = 0;
    double frames = 0;
    std::vector<double> fill_all, fill_settled;
    std::vector<std::pair<std::string, std::size_t>> shapes;
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && log.time[j] - log.time[j - 1] < 0.0005) ++j;
      if (log.time[i] >= from && log.time[i] < to) {
        ++requests;
        calls += j - i;
        std::string shape;
        for (std::size_t k = i; k < j; ++k) {
          frames += log.frames[k];
          shape += (k == i ? "" : "+") + std::to_string(log.frames[k]);
        }
        auto it = std::find_if(shapes.begin(), shapes.end(), [&](auto& p) { return p.first == shape; });
        if (it == shapes.end()) shapes.emplace_back(shape, 1);
        else ++it->second;
        fill_all.push_back(log.fill[i]);
        if (settled(log.time[i])) fill_settled.push_back(log.fill[i]);
      }
      i = j;
    }
    std::sort(shapes.begin(), shapes.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::printf(
        "server render requests: %.1f a second, %.1f frames on average (%.0f frames a second), %.1f data "
        "calls a second;",
        requests / seconds, requests ? frames / static_cast<double>(requests) : 0.0, frames / seconds,
        calls / seconds);
    for (std::size_t k = 0; k < shapes.size() && k < 4; ++k)
      std::printf(" %s frames %.1f%%%s", shapes[k].first.c_str(),
                  100.0 * static_cast<double>(shapes[k].second) / static_cast<double>(requests),
                  k + 1 < std::min<std::size_t>(shapes.size(), 4) ? "," : "");
    std::printf("\n");
    const Spread a = spread(fill_all), b = spread(fill_settled);
    std::printf(
        "output ring fill at render requests (samples; set point %.0f, high mark %.0f): all: min %.0f, "
        "median %.0f, mean %.0f, p99 %.0f, max %.0f; settled (%zu requests): min %.0f, median %.0f, mean "
        "%.0f, p99 %.0f, max %.0f\n",
        setpoint, high_mark, a.min, a.median, a.mean, a.p99, a.max, fill_settled.size(), b.min, b.median,
        b.mean, b.p99, b.max);
  }
  {
    const CallLog& log = g.capture_calls;
    const std::size_t n = log.used.load(std::memory_order_acquire);
    const double rate = g.capture_rate.load();
    std::vector<double> end_time(n), lateness;
    double total = 0, frames = 0;
    std::size_t calls = 0;
    for (std::size_t i = 0; i < n; ++i) {
      total += log.frames[i];
      end_time[i] = log.time[i] - total / rate;  // arrival less its last frame's stream time
    }
    std::size_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
      while (log.time[lo] < log.time[i] - 1.0) ++lo;
      while (hi < n && log.time[hi] <= log.time[i] + 1.0) ++hi;
      if (log.time[i] < from || log.time[i] >= to) continue;
      ++calls;
      frames += log.frames[i];
      const double origin = *std::min_element(end_time.begin() + static_cast<std::ptrdiff_t>(lo),
                                              end_time.begin() + static_cast<std::ptrdiff_t>(hi));
      lateness.push_back((end_time[i] - origin) * 1000.0);
    }
    const std::size_t late5 = static_cast<std::size_t>(
        std::count_if(lateness.begin(), lateness.end(), [](double l) { return l > 5.0; }));
    const std::size_t late20 = static_cast<std::size_t>(
        std::count_if(lateness.begin(), lateness.end(), [](double l) { return l > 20.0; }));
    const Spread l = spread(lateness);
    std::printf(
        "capture calls: %.1f a second, %.1f frames on average (%.0f frames a second); lateness (ms): median "
        "%.2f, mean %.2f, p99 "
        "%.2f, max %.1f; %zu calls over 5 ms late, %zu over 20 ms\n",
        calls / seconds, calls ? frames / static_cast<double>(calls) : 0.0, frames / seconds, l.median,
        l.mean, l.p99, l.max, late5, late20);
  }
}

int usage() {
  std::fprintf(
      stderr, "usage: engine-latency-run --input IN.wav --pass SAMPLES --reference REF.wav [--player CMD]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t pass = 0;
  std::string input_path, reference_path, player = "paplay --device=micfeed";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pass") pass = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    else if (a == "--input") input_path = argv[i + 1];
    else if (a == "--reference") reference_path = argv[i + 1];
    else if (a == "--player") player = argv[i + 1];
    else return usage();
  }
  if (input_path.empty() || reference_path.empty() || pass == 0) return usage();
  auto input = wav::read_file(input_path);
  auto reference = wav::read_file(reference_path);
  if (!input.ok() || !reference.ok()) {
    std::fprintf(stderr, "engine-latency-run: cannot read the input or the reference\n");
    return 1;
  }
  const std::span<const float> played(input->samples), denoised(reference->samples);
  const std::size_t passes = played.size() / pass;
  const double seconds = static_cast<double>(played.size()) / input->sample_rate_hz;
  if (passes == 0 || denoised.size() < passes * pass) return usage();

  // PipeWire's own backend when QUENDA_AUDIO_BACKEND says so (the engine
  // then plays into its own cable node, which the probe records as
  // "CABLE Output (Quenda)", as a native client of the graph); else
  // PulseAudio's, the probe on a remap source over the cable's monitor.
  const char* backend = std::getenv(audio::kBackendVariable);
  const bool native = backend != nullptr && std::string(backend) == "pipewire";
  std::shared_ptr<audio::Host> host, probe_host;
  std::function<std::uint64_t()> server_dry;
  if (native) {
    auto pipewire = audio::PipeWireHost::create();
    server_dry = [pipewire] { return pipewire->render_underflows(); };
    host = pipewire;
    probe_host = audio::PipeWireHost::create();
  } else {
    auto pulse = audio::PulseHost::create();
    server_dry = [pulse] { return pulse->render_underflows(); };
    host = pulse;
    probe_host = pulse;
  }
  std::printf("audio backend: %s\n", native ? "pipewire" : "pulseaudio");
  // Room for every data callback call of the run: a 10 ms period makes 100
  // a second, a server asking more than a period at once a few more.
  auto granted = std::make_shared<Granted>(static_cast<std::size_t>(seconds + 60) * 1000);
  EngineDeps deps;
  deps.pipeline.host = std::make_shared<GrantedHost>(host, granted);
  auto engine = Engine::create(
      std::nullopt, [](Status) {}, std::move(deps));
  engine.toggle();
  const double t_on = now_seconds();
  while (!engine.snapshot().running) {
    if (now_seconds() - t_on > 30 || engine.snapshot().issue) {
      std::fprintf(stderr, "engine-latency-run: the engine did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("start-up to running: %.0f ms\n", (now_seconds() - t_on) * 1000.0);
  auto stats = engine.stats();
  granted->stats.store(stats.get(), std::memory_order_release);

  // The audio path's threads, taken before the probes open so that their
  // capture threads (named like the engine's) are not counted, and once
  // both data callbacks have run (PipeWire's backend names its data thread
  // at its first call). On PipeWire's backend the capture stream and the
  // cable share one data thread and one thread for their connections'
  // events.
  while (granted->render_calls.used.load() == 0 || granted->capture_calls.used.load() == 0) {
    if (now_seconds() - t_on > 30) {
      std::fprintf(stderr, "engine-latency-run: the engine's streams never called back\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<TaskThread> path_threads;
  for (auto& t : process_threads()) {
    if (t.name == "denoiser" || t.name == "quenda-capture" || t.name == "quenda-render" ||
        t.name == "engine" || t.name == "quenda-audio" || t.name == "quenda-pw-audio")
      path_threads.push_back(t);
  }

  std::string why;
  const auto mic_buffer = static_cast<std::uint32_t>(input->sample_rate_hz / 100);
  auto mic = e2e::Probe::open(*probe_host, "Fake Microphone", seconds + 10, &why, mic_buffer);
  auto cable =
      mic ? e2e::Probe::open(*probe_host, native ? audio::VirtualCableProvider::kOutputName : "Cable Probe",
                             seconds + 10, &why)
          : nullptr;
  if (!mic || !cable) {
    std::fprintf(stderr, "engine-latency-run: probe: %s\n", why.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // priming
  const auto underruns_primed = stats->underruns.load();
  const auto overruns_primed = stats->overruns.load();
  const auto server_underflows_primed = server_dry();
  std::vector<CpuTime> cpu0;
  std::vector<double> wake0;
  for (const auto& t : path_threads) {
    cpu0.push_back(thread_cpu_time(t.tid));
    wake0.push_back(thread_wakeups(t.tid));
  }
  const auto server_pids = sound_server_pids();
  const double server_cpu0 = processes_cpu_seconds(server_pids);
  const double t0 = now_seconds();

  // Watches the counters every 10 ms: when each underrun or overrun happened
  // (relative to the start of the pass it fell in). It shares the cores the
  // benchmark is pinned to with the audio path, so it wakes no more often
  // than the passes' timing needs.
  struct Event {
    double t;
    const char* what;
  };
  std::vector<Event> events;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    auto u = stats->underruns.load(), o = stats->overruns.load();
    while (watching.load()) {
      const auto u2 = stats->underruns.load(), o2 = stats->overruns.load();
      if (u2 != u) events.push_back({now_seconds(), "underrun"});
      if (o2 != o) events.push_back({now_seconds(), "overrun"});
      u = u2;
      o = o2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const std::string play = player + " '" + input_path + "'";
  const bool played_ok = std::system(play.c_str()) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double wall = now_seconds() - t0;
  const double server_cpu = processes_cpu_seconds(server_pids) - server_cpu0;
  std::vector<CpuTime> cpu;
  std::vector<double> wakes;
  for (std::size_t i = 0; i < path_threads.size(); ++i) {
    cpu.push_back(thread_cpu_time(path_threads[i].tid) - cpu0[i]);
    wakes.push_back(thread_wakeups(path_threads[i].tid) - wake0[i]);
  }
  watching = false;
  watcher.join();
  if (!played_ok) {
    std::fprintf(stderr, "engine-latency-run: the player failed\n");
    return 1;
  }
  const auto underruns = stats->underruns.load() - underruns_primed;
  const auto overruns = stats->overruns.load() - overruns_primed;
  const auto server_underflows = server_dry() - server_underflows_primed;
  // The period the cable's stream ran at (PipeWire's graph may have settled
  // on another than the one granted at the start).
  if (const audio::Stream* s = granted->render_stream.load())
    if (auto frames = s->granted_buffer_frames()) granted->render_buffer_frames = *frames;
  // The cable stream's latency as the server reports it (written until
  // heard: what its buffer holds plus its own path to the device), sampled
  // once the CPU figures and the counters are taken: each query is a round
  // trip that wakes the render thread.
  std::vector<double> reported_ms;
  for (int i = 0; i < 250; ++i) {
    if (const audio::Stream* s = granted->render_stream.load())
      if (auto l = s->latency()) reported_ms.push_back(static_cast<double>(l->count()) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mic->stop();
  cable->stop();
  engine.shutdown();

  // The fake microphone starts delivering only once the player's stream
  // reaches it, so the first pass is searched for over the first seconds of
  // the recording; every later one is looked for one pass after the last one
  // found. A server that stalls under load may skip or pad a period of the
  // microphone (PipeWire's graph does), which moves every later pass, so the
  // search follows the passes rather than counting from the first.
  const auto first = e2e::align(played.subspan(0, pass), mic->samples(), -2400,
                                static_cast<std::ptrdiff_t>(3 * input->sample_rate_hz));
  std::vector<double> latencies, nccs, pass_times;
  double worst_ncc = 1.0;
  auto guess = first.lag;
  for (std::size_t k = 0; k < passes; ++k, guess += static_cast<std::ptrdiff_t>(pass)) {
    const auto at_mic =
        e2e::align(played.subspan(k * pass, pass), mic->samples(), guess - 2400, guess + 2400);
    if (at_mic.ncc < 0.9) continue;  // the pass did not reach the microphone whole
    guess = at_mic.lag;
    const double t_in = mic->time_of(static_cast<double>(at_mic.lag));
    const auto from = static_cast<std::ptrdiff_t>(cable->index_at(t_in));
    const auto reference_pass = denoised.subspan(k * pass, pass);
    const auto at_cable = e2e::align(reference_pass, cable->samples(), from - 2400, from + 24000);
    // Drift control warps the cable's time by up to 0.1 %, so the pass is
    // followed in 100 ms windows: the latency is the median over them, the
    // match is the median window's.
    const auto windows = e2e::match_windows(reference_pass, cable->samples(), at_cable.lag);
    if (windows.windows == 0) continue;
    std::vector<double> per_window;
    for (std::size_t w = 0; w < windows.windows; ++w) {
      const auto at = static_cast<double>(windows.offsets[w]);
      per_window.push_back(cable->time_of(static_cast<double>(windows.lags[w]) + at) -
                           mic->time_of(static_cast<double>(at_mic.lag) + at));
    }
    std::sort(per_window.begin(), per_window.end());
    latencies.push_back(per_window[per_window.size() / 2] * 1000.0);
    pass_times.push_back(t_in);
    nccs.push_back(windows.median_ncc);
    worst_ncc = std::min(worst_ncc, windows.worst_ncc);
  }
  // A pass is settled when it starts at least 30 s after the run did and
  // after the last underrun or catch-up drop, and none falls inside it: the
  // render side primes to its high mark (a hop and a request above its set
  // point) after an underrun or a drop, and drift control takes that surplus
  // back at 0.1 % at most, about 20 s for 960 samples. The median of all
  // passes counts that surplus; the settled median leaves it out.
  const double pass_seconds = static_cast<double>(pass) / input->sample_rate_hz;
  constexpr double kSettle = 30.0;
  auto since_glitch = [&](double t) {
    double last = t0;
    for (const auto& e : events)
      if (e.t <= t) last = std::max(last, e.t);
    return t - last;
  };
  auto glitch_within = [&](double from, double to) {
    for (const auto& e : events)
      if (e.t > from && e.t <= to) return true;
    return false;
  };
  std::vector<double> settled;
  std::printf("latency per pass (ms):");
  for (double l : latencies) std::printf(" %.1f", l);
  std::printf("\nseconds since the start or the last underrun or drop, per pass:");
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    const double since = since_glitch(pass_times[i]);
    std::printf(" %.0f", since);
    if (pass_times[i] - t0 >= kSettle && since >= kSettle &&
        !glitch_within(pass_times[i], pass_times[i] + pass_seconds))
      settled.push_back(latencies[i]);
  }
  std::printf("\nmatch with the offline output per pass (median ncc of 100 ms windows):");
  for (double c : nccs) std::printf(" %.3f", c);
  std::printf("\n");
  const Spread all_passes = spread(latencies), settled_passes = spread(settled);
  std::printf("run: %.1f s of audio, %zu passes of %.1f s\n", wall, passes, pass_seconds);
  if (!latencies.empty()) {
    std::printf(
        "latency microphone -> cable, all passes: min %.1f ms, median %.1f ms, max %.1f ms "
        "(%zu passes measured; worst 100 ms window against the offline output: ncc %.3f)\n",
        all_passes.min, all_passes.median, all_passes.max, latencies.size(), worst_ncc);
  } else {
    std::printf("latency microphone -> cable: not measured (no pass found)\n");
  }
  if (!settled.empty()) {
    std::printf(
        "latency microphone -> cable, settled passes (%.0f s after the start and after any underrun or "
        "drop): min %.1f ms, median %.1f ms, max %.1f ms (%zu passes)\n",
        kSettle, settled_passes.min, settled_passes.median, settled_passes.max, settled.size());
  } else {
    std::printf("latency microphone -> cable, settled passes: none\n");
  }
  // The kernel's share shows what waking a thread costs on this machine:
  // each period wakes every thread of the path that the graph processes.
  CpuTime all_cpu, moving_cpu;
  double moving_wakes = 0;
  auto per_wakeup_us = [&](double seconds, double count) { return count > 0 ? seconds / count * 1e6 : 0.0; };
  std::printf("per thread, per second of audio:");
  for (std::size_t i = 0; i < path_threads.size(); ++i) {
    std::printf(" %s %.1f ms cpu (%.1f in the kernel), %.0f wake-ups (%.0f us each);",
                path_threads[i].name.c_str(), cpu[i].total() / wall * 1000.0, cpu[i].kernel / wall * 1000.0,
                wakes[i] / wall, per_wakeup_us(cpu[i].total(), wakes[i]));
    all_cpu = all_cpu + cpu[i];
    if (path_threads[i].name != "denoiser") {
      moving_cpu = moving_cpu + cpu[i];
      moving_wakes += wakes[i];
    }
  }
  std::printf(
      "\ncpu per second of audio: %.1f ms (audio path: capture, denoiser, render and engine threads), "
      "%.1f ms (capture, render and engine threads: moving the audio, %.0f wake-ups at %.0f us each, %.1f ms "
      "of it in the kernel), %.1f ms (denoiser thread alone)\n",
      all_cpu.total() / wall * 1000.0, moving_cpu.total() / wall * 1000.0, moving_wakes / wall,
      per_wakeup_us(moving_cpu.total(), moving_wakes), moving_cpu.kernel / wall * 1000.0,
      (all_cpu - moving_cpu).total() / wall * 1000.0);
  std::printf("sound server (%zu processes): %.1f ms cpu per second of audio\n", server_pids.size(),
              server_cpu / wall * 1000.0);
  // The design floor, from what the streams were granted.
  double setpoint = 0, high_mark = 0;
  {
    auto model = quenda::denoiser::FrameDenoiser::create(quenda::denoiser::load_embedded_bundle(),
                                                         quenda::denoiser::DenoiseSettings{});
    const double rate = input->sample_rate_hz;
    const double cable_rate = granted->render_rate.load();
    const double first = static_cast<double>(granted->render_first_frames.load());
    if (model.ok() && cable_rate > 0 && first > 0) {
      const double model_ms = 1000.0 * static_cast<double>(model->latency_samples()) / rate;
      const double hop_ms = 1000.0 * static_cast<double>(model->geometry().hop_size) / rate;
      // RenderSource's set point: the first request in model samples plus
      // its margin.
      const double setpoint_ms = 1000.0 * (first * rate / cable_rate + RenderSource::kFillMargin) / rate;
      const double d = first * rate / cable_rate;
      setpoint = d + RenderSource::kFillMargin;
      high_mark = static_cast<double>(model->geometry().hop_size) + d + d + RenderSource::kFillMargin;
      const double server_ms = 1000.0 * granted->render_buffer_frames.load() / cable_rate;
      std::printf(
          "design floor: %.1f ms = denoiser %.1f + one hop %.1f + render set point %.1f (first request "
          "%.0f frames) + cable's server buffer %.1f (%u frames granted); microphone's server buffer %u "
          "frames\n",
          model_ms + hop_ms + setpoint_ms + server_ms, model_ms, hop_ms, setpoint_ms, first, server_ms,
          granted->render_buffer_frames.load(), granted->capture_buffer_frames.load());
      if (!reported_ms.empty()) {
        const Spread r = spread(reported_ms);
        std::printf(
            "cable stream's latency as the server reports it (written until heard; %zu queries after the "
            "input): min %.1f ms, median %.1f ms, max %.1f ms; at most %.1f ms beyond the granted buffer\n",
            reported_ms.size(), r.min, r.median, r.max, r.max - server_ms);
      }
    }
  }
  report_calls(*granted, setpoint, high_mark, t0, t0 + wall,
               [&](double t) { return t - t0 >= kSettle && since_glitch(t) >= kSettle; });
  const double t_first = mic->time_of(static_cast<double>(first.lag));
  for (const auto& e : events) {
    const double into = (e.t - t_first) * input->sample_rate_hz / static_cast<double>(pass);
    std::printf("  %s at %.3f s, in pass %.0f (%.2f of the way)\n", e.what, e.t - t0, std::floor(into),
                into - std::floor(into));
  }
  std::printf(
      "microphone delivery: blocks of up to %zu frames, longest gap %.1f ms; cable: up to %zu frames, "
      "longest gap %.1f ms\n",
      mic->max_block_frames(), mic->max_gap_seconds() * 1000.0, cable->max_block_frames(),
      cable->max_gap_seconds() * 1000.0);
  std::printf(
      "after priming: underruns %llu, overruns %llu, server ran dry %llu times; longest hop %llu us\n",
      static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overruns),
      static_cast<unsigned long long>(server_underflows),
      static_cast<unsigned long long>(stats->max_process_us.load()));
  return 0;
}

// engine-latency-run: runs the engine against the PulseAudio server named by
// PULSE_SERVER (bench/engine-latency starts one), plays a speech file into the
// fake microphone as one continuous stream (the same passage repeated; a
// player starting and stopping every pass would upset the fake microphone's
// timing, which a real microphone does not have), and prints
// - the end-to-end latency microphone -> cable, per pass of the file (min,
//   median, max), measured by aligning what the cable carried with the
//   offline denoiser's output of the same file;
// - the CPU time per second of audio of the audio path's threads (capture,
//   denoiser, render, engine; not the probes), and of the denoiser alone;
// - the audio path's counters: underruns and overruns after priming, the
//   longest hop.
//
//   engine-latency-run --input IN.wav --pass SAMPLES --reference REF.wav
//
// IN.wav is a passage of SAMPLES samples repeated; REF.wav is
// `quenda-denoise --align IN.wav REF.wav`.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "quenda/audio/pulse_host.hpp"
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

// CPU seconds used so far by one thread of this process (0 once it ended).
double thread_cpu_seconds(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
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
  if (f.size() <= 12) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::vector<TaskThread>& threads) {
  double total = 0;
  for (const auto& t : threads) total += thread_cpu_seconds(t.tid);
  return total;
}

int usage() {
  std::fprintf(stderr, "usage: engine-latency-run --input IN.wav --pass SAMPLES --reference REF.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t pass = 0;
  std::string input_path, reference_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pass") pass = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    else if (a == "--input") input_path = argv[i + 1];
    else if (a == "--reference") reference_path = argv[i + 1];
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

  auto host = audio::PulseHost::create();
  EngineDeps deps;
  deps.pipeline.host = host;
  auto engine = Engine::create(std::nullopt, [](Status) {}, std::move(deps));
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

  // The audio path's threads, taken before the probes open so that their
  // capture threads (named like the engine's) are not counted.
  std::vector<TaskThread> path_threads, denoiser_threads;
  for (auto& t : process_threads()) {
    if (t.name == "denoiser") denoiser_threads.push_back(t);
    if (t.name == "denoiser" || t.name == "quenda-capture" || t.name == "quenda-render" || t.name == "engine")
      path_threads.push_back(t);
  }

  std::string why;
  auto mic = e2e::Probe::open(*host, "Fake Microphone", seconds + 10, &why);
  auto cable = mic ? e2e::Probe::open(*host, "Cable Probe", seconds + 10, &why) : nullptr;
  if (!mic || !cable) {
    std::fprintf(stderr, "engine-latency-run: probe: %s\n", why.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // priming
  auto stats = engine.stats();
  const auto underruns_primed = stats->underruns.load();
  const auto overruns_primed = stats->overruns.load();
  const auto server_underflows_primed = host->render_underflows();
  const double cpu0 = cpu_seconds(path_threads);
  const double dn0 = cpu_seconds(denoiser_threads);
  const double t0 = now_seconds();

  // Watches the counters every millisecond: when each underrun or overrun
  // happened (relative to the start of the pass it fell in) and the output
  // ring's fill, so a glitch can be told apart from a steady surplus.
  struct Event {
    double t;
    const char* what;
  };
  std::vector<Event> events;
  std::vector<double> fills;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    auto u = stats->underruns.load(), o = stats->overruns.load();
    while (watching.load()) {
      const auto u2 = stats->underruns.load(), o2 = stats->overruns.load();
      if (u2 != u) events.push_back({now_seconds(), "underrun"});
      if (o2 != o) events.push_back({now_seconds(), "overrun"});
      u = u2;
      o = o2;
      fills.push_back(stats->render_fill());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const std::string play = "paplay --device=micfeed '" + input_path + "'";
  const bool played_ok = std::system(play.c_str()) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double wall = now_seconds() - t0;
  const double cpu = cpu_seconds(path_threads) - cpu0;
  const double dn = cpu_seconds(denoiser_threads) - dn0;
  watching = false;
  watcher.join();
  if (!played_ok) {
    std::fprintf(stderr, "engine-latency-run: paplay failed\n");
    return 1;
  }
  const auto underruns = stats->underruns.load() - underruns_primed;
  const auto overruns = stats->overruns.load() - overruns_primed;
  const auto server_underflows = host->render_underflows() - server_underflows_primed;
  mic->stop();
  cable->stop();
  engine.shutdown();

  // The fake microphone starts delivering only once the player's stream
  // reaches it, so the first pass is searched for over the first seconds of
  // the recording; every later one follows it by exactly one pass.
  const auto first = e2e::align(played.subspan(0, pass), mic->samples(), -2400,
                                static_cast<std::ptrdiff_t>(3 * input->sample_rate_hz));
  std::vector<double> latencies, nccs;
  double worst_ncc = 1.0;
  for (std::size_t k = 0; k < passes; ++k) {
    const auto guess = first.lag + static_cast<std::ptrdiff_t>(k * pass);
    const auto at_mic = e2e::align(played.subspan(k * pass, pass), mic->samples(), guess - 480, guess + 480);
    if (at_mic.ncc < 0.9) continue;  // the pass did not reach the microphone whole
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
    nccs.push_back(windows.median_ncc);
    worst_ncc = std::min(worst_ncc, windows.worst_ncc);
  }
  std::printf("latency per pass (ms):");
  for (double l : latencies) std::printf(" %.1f", l);
  std::printf("\nmatch with the offline output per pass (median ncc of 100 ms windows):");
  for (double c : nccs) std::printf(" %.3f", c);
  std::printf("\n");
  std::sort(latencies.begin(), latencies.end());
  std::printf("run: %.1f s of audio, %zu passes of %.1f s\n", wall, passes,
              static_cast<double>(pass) / input->sample_rate_hz);
  if (!latencies.empty()) {
    std::printf("latency microphone -> cable: min %.1f ms, median %.1f ms, max %.1f ms "
                "(%zu passes measured; worst 100 ms window against the offline output: ncc %.3f)\n",
                latencies.front(), latencies[latencies.size() / 2], latencies.back(), latencies.size(),
                worst_ncc);
  } else {
    std::printf("latency microphone -> cable: not measured (no pass found)\n");
  }
  std::printf("cpu per second of audio: %.1f ms (audio path: capture, denoiser, render and engine threads), "
              "%.1f ms (denoiser thread alone)\n",
              cpu / wall * 1000.0, dn / wall * 1000.0);
  if (!fills.empty()) {
    std::sort(fills.begin(), fills.end());
    std::printf("output ring fill at render requests (samples): min %.0f, median %.0f, p99 %.0f, max %.0f\n",
                fills.front(), fills[fills.size() / 2], fills[fills.size() * 99 / 100], fills.back());
  }
  const double t_first = mic->time_of(static_cast<double>(first.lag));
  for (const auto& e : events) {
    const double into = (e.t - t_first) * input->sample_rate_hz / static_cast<double>(pass);
    std::printf("  %s at %.3f s, in pass %.0f (%.2f of the way)\n", e.what, e.t - t0, std::floor(into),
                into - std::floor(into));
  }
  std::printf("microphone delivery: blocks of up to %zu frames, longest gap %.1f ms; cable: up to %zu frames, "
              "longest gap %.1f ms\n",
              mic->max_block_frames(), mic->max_gap_seconds() * 1000.0, cable->max_block_frames(),
              cable->max_gap_seconds() * 1000.0);
  std::printf("after priming: underruns %llu, overruns %llu, server ran dry %llu times; longest hop %llu us\n",
              static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overruns),
              static_cast<unsigned long long>(server_underflows),
              static_cast<unsigned long long>(stats->max_process_us.load()));
  return 0;
}

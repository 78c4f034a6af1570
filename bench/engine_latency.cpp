// engine-latency-run: runs the engine against the PulseAudio server named by
// PULSE_SERVER (bench/engine-latency starts one) for a given time, playing a
// speech file into the fake microphone over and over, and prints
// - the end-to-end latency microphone -> cable, per pass of the file (min,
//   median, max), measured by aligning what the cable carried with the
//   offline denoiser's output of the same file;
// - the CPU time per second of audio: the whole process, and the "denoiser"
//   thread alone;
// - the audio path's counters: underruns and overruns after priming, the
//   longest hop.
//
//   engine-latency-run --seconds S --input IN.wav --reference REF.wav
//
// REF.wav is `quenda-denoise --align IN.wav REF.wav`.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads named `name` (from /proc).
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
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
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return total;
}

int usage() {
  std::fprintf(stderr, "usage: engine-latency-run --seconds S --input IN.wav --reference REF.wav\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  std::string input_path, reference_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--input") input_path = argv[i + 1];
    else if (a == "--reference") reference_path = argv[i + 1];
    else return usage();
  }
  if (input_path.empty() || reference_path.empty() || seconds <= 0) return usage();
  auto input = wav::read_file(input_path);
  auto reference = wav::read_file(reference_path);
  if (!input.ok() || !reference.ok()) {
    std::fprintf(stderr, "engine-latency-run: cannot read the input or the reference\n");
    return 1;
  }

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
  const double cpu0 = process_cpu_seconds();
  const double dn0 = thread_cpu_seconds("denoiser");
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

  std::vector<double> plays;
  const std::string play = "paplay --device=micfeed '" + input_path + "'";
  while (now_seconds() - t0 < seconds) {
    plays.push_back(now_seconds());
    if (std::system(play.c_str()) != 0) {
      std::fprintf(stderr, "engine-latency-run: paplay failed\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double wall = now_seconds() - t0;
  const double cpu = process_cpu_seconds() - cpu0;
  const double dn = thread_cpu_seconds("denoiser") - dn0;
  watching = false;
  watcher.join();
  const auto underruns = stats->underruns.load() - underruns_primed;
  const auto overruns = stats->overruns.load() - overruns_primed;
  mic->stop();
  cable->stop();
  engine.shutdown();

  std::vector<double> latencies;
  double worst_ncc = 1.0;
  for (double t_play : plays) {
    const auto guess = static_cast<std::ptrdiff_t>(mic->index_at(t_play));
    const auto at_mic = e2e::align(input->samples, mic->samples(), guess - 24000, guess + 48000);
    if (at_mic.ncc < 0.9) continue;  // the pass did not reach the microphone whole
    const double t_in = mic->time_of(static_cast<double>(at_mic.lag));
    const auto from = static_cast<std::ptrdiff_t>(cable->index_at(t_in));
    const auto at_cable = e2e::align(reference->samples, cable->samples(), from - 2400, from + 24000);
    worst_ncc = std::min(worst_ncc, at_cable.ncc);
    latencies.push_back((cable->time_of(static_cast<double>(at_cable.lag)) - t_in) * 1000.0);
  }
  std::printf("latency per pass (ms):");
  for (double l : latencies) std::printf(" %.1f", l);
  std::printf("\n");
  std::sort(latencies.begin(), latencies.end());
  std::printf("run: %.1f s of audio, %zu passes of the file\n", wall, plays.size());
  if (!latencies.empty()) {
    std::printf("latency microphone -> cable: min %.1f ms, median %.1f ms, max %.1f ms "
                "(%zu passes measured; worst match with the offline output ncc %.3f)\n",
                latencies.front(), latencies[latencies.size() / 2], latencies.back(), latencies.size(),
                worst_ncc);
  } else {
    std::printf("latency microphone -> cable: not measured (no pass found)\n");
  }
  std::printf("cpu per second of audio: %.1f ms (process), %.1f ms (denoiser thread)\n",
              cpu / wall * 1000.0, dn / wall * 1000.0);
  if (!fills.empty()) {
    std::sort(fills.begin(), fills.end());
    std::printf("output ring fill at render requests (samples): min %.0f, median %.0f, p99 %.0f, max %.0f\n",
                fills.front(), fills[fills.size() / 2], fills[fills.size() * 99 / 100], fills.back());
  }
  for (const auto& e : events) {
    const auto pass = std::upper_bound(plays.begin(), plays.end(), e.t);
    const double since = pass == plays.begin() ? e.t - t0 : e.t - *(pass - 1);
    std::printf("  %s at %.3f s, %.3f s into pass %td\n", e.what, e.t - t0, since,
                pass - plays.begin());
  }
  std::printf("after priming: underruns %llu, overruns %llu; longest hop %llu us\n",
              static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overruns),
              static_cast<unsigned long long>(stats->max_process_us.load()));
  return 0;
}

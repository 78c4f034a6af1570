// Per-hop cost of the denoiser with the built-in model on one thread, in two
// cases:
//
// - back to back: hops one after the other, so the weights and activations
//   stay in the caches from one hop to the next. This is the cost of the
//   arithmetic and of reading from the caches.
// - live: between two hops the benchmark reads a working set larger than the
//   caches (as the other programs of a desktop do in the 10 ms between two
//   hops), and optionally waits so that hops start a set period apart. Every
//   hop then fetches its weights from memory, as a hop does in live use.
//   With --flush-cpu the working set is read on that other CPU instead: it
//   then evicts the caches the CPUs share, not the hop's CPU's own, as the
//   programs of a desktop do when they run on other cores.
//
// For each case it prints the cost per hop of each stage (front end:
// analysis, features and synthesis; the three networks; the rest), as the
// mean and as the median over the hops, and the real-time factor, time per
// hop / hop duration. On a busy machine the mean carries every time the
// thread was preempted inside a hop; the median does not, so the median is
// the figure to compare builds by.
//
//   hop_bench [SECONDS] [--live-seconds S] [--flush-mib M] [--pace-ms P] [--flush-cpu C]
//     SECONDS         seconds of audio back to back (default 60)
//     --live-seconds  seconds of audio in the live case (default 5; 0 skips it)
//     --flush-mib     working set read between live hops, in MiB (default 64)
//     --pace-ms       live hops start this far apart (default 10; 0: as soon
//                     as the working set is read)
//     --flush-cpu     read the working set on CPU C (default: on the hop's
//                     own thread)
//
// Output lines: "stage NAME us_per_hop MEAN median_us MEDIAN" (back to
// back) and "live NAME us_per_hop MEAN median_us MEDIAN".
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "../cache_flusher.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"

namespace dn = quenda::denoiser;

namespace {

struct Options {
  double seconds = 60.0;
  double live_seconds = 5.0;
  double flush_mib = 64.0;
  double pace_ms = 10.0;
  int flush_cpu = -1;
};

bool parse(int argc, char** argv, Options& o) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](double& v) {
      if (i + 1 >= argc) return false;
      v = std::atof(argv[++i]);
      return v >= 0.0;
    };
    bool ok = true;
    if (a == "--live-seconds") ok = value(o.live_seconds);
    else if (a == "--flush-mib") ok = value(o.flush_mib);
    else if (a == "--pace-ms") ok = value(o.pace_ms);
    else if (a == "--flush-cpu") {
      double cpu = 0;
      ok = value(cpu) && cpu < CPU_SETSIZE;
      o.flush_cpu = static_cast<int>(cpu);
    } else if (a.rfind("--", 0) != 0 && positional++ == 0) o.seconds = std::atof(a.c_str());
    else ok = false;
    if (!ok) return false;
  }
  return true;
}

// Reads the working set on its own thread, pinned to one CPU, each time it
// is asked, and returns once the read is done.
class RemoteFlusher {
 public:
  RemoteFlusher(quenda::bench::CacheFlusher& flusher, int cpu)
      : thread_([this, &flusher, cpu] {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(cpu, &set);
          pinned_ = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
          done_.release();
          for (;;) {
            go_.acquire();
            if (stop_) return;
            flusher.run();
            done_.release();
          }
        }) {
    done_.acquire();
  }
  ~RemoteFlusher() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  bool pinned() const { return pinned_; }
  void run() {
    go_.release();
    done_.acquire();
  }

 private:
  std::binary_semaphore go_{0}, done_{0};
  bool stop_ = false, pinned_ = false;
  std::thread thread_;
};

enum { kFront, kEnc, kErb, kDf, kRest, kTotal, kStages };

std::array<double, kStages> stages_of(const dn::HopProfile& p) {
  return {p.front_end_s,
          p.encoder_s,
          p.erb_decoder_s,
          p.df_decoder_s,
          p.total_s - p.front_end_s - p.encoder_s - p.erb_decoder_s - p.df_decoder_s,
          p.total_s};
}

// Each hop's share of every stage, from the profile's sums before and after
// it.
struct StageTimes {
  std::array<std::vector<double>, kStages> per_hop;
  std::array<double, kStages> sum{};

  void add(const std::array<double, kStages>& before, const std::array<double, kStages>& after) {
    for (int s = 0; s < kStages; ++s) {
      per_hop[s].push_back(after[s] - before[s]);
      sum[s] += after[s] - before[s];
    }
  }

  void print(const char* label, double hop_us) {
    const char* names[kStages] = {"front_end  ", "encoder    ", "erb_decoder",
                                  "df_decoder ", "rest       ", "total      "};
    const double n = static_cast<double>(per_hop[kTotal].size());
    for (int s = 0; s < kStages; ++s) {
      auto& v = per_hop[s];
      double median = 0;
      if (!v.empty()) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        median = v[v.size() / 2] * 1e6;
      }
      std::printf("%s %s us_per_hop %8.1f median_us %8.1f\n", label, names[s], n > 0 ? sum[s] * 1e6 / n : 0.0,
                  median);
    }
    std::printf("%s real_time_factor %.4f   (mean time per hop / %.0f us)\n", label,
                n > 0 ? sum[kTotal] * 1e6 / n / hop_us : 0.0, hop_us);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(
        stderr,
        "usage: hop_bench [SECONDS] [--live-seconds S] [--flush-mib M] [--pace-ms P] [--flush-cpu C]\n");
    return 2;
  }
  auto created = dn::FrameDenoiser::create(dn::load_embedded_bundle(), dn::DenoiseSettings{});
  if (!created.ok()) {
    std::fprintf(stderr, "hop_bench: %s\n", created.error().full().c_str());
    return 1;
  }
  dn::FrameDenoiser& d = *created;
  const std::size_t hop = d.geometry().hop_size;
  const double sr = static_cast<double>(d.geometry().sr);
  const double hop_us = 1e6 * static_cast<double>(hop) / sr;
  auto hops_in = [&](double seconds) {
    return static_cast<std::size_t>(seconds * sr / static_cast<double>(hop));
  };

  // A modulated tone in white noise: keeps every stage busy (never silent).
  std::vector<float> in(hop), out(hop);
  uint32_t seed = 1;
  std::size_t t = 0;
  auto fill = [&] {
    for (auto& x : in) {
      seed = seed * 1664525u + 1013904223u;
      const float env = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 3.0f * static_cast<float>(t) / 48000.0f);
      x = 0.2f * env * std::sin(0.07f * static_cast<float>(t)) +
          0.02f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
      ++t;
    }
  };
  dn::HopProfile profile;
  auto timed_step = [&](StageTimes& times) {
    fill();
    const auto before = stages_of(profile);
    (void)d.process_hop(dn::AudioBlock<const float>::contiguous(in.data(), 1, hop),
                        dn::AudioBlock<float>::contiguous(out.data(), 1, hop));
    times.add(before, stages_of(profile));
  };

  StageTimes warm_up;
  d.set_profile(&profile);
  for (int i = 0; i < 200; ++i) timed_step(warm_up);  // caches, branch predictors, CPU clock

  StageTimes back_to_back;
  const std::size_t hops = hops_in(opt.seconds);
  for (auto& v : back_to_back.per_hop) v.reserve(hops);
  for (std::size_t i = 0; i < hops; ++i) timed_step(back_to_back);
  std::printf(
      "# back to back: %zu hops of %zu samples (%.0f s of audio), one thread, built-in model, "
      "engine settings\n",
      hops, hop, static_cast<double>(hops) * hop_us / 1e6);
  back_to_back.print("stage", hop_us);

  const std::size_t live_hops = hops_in(opt.live_seconds);
  if (live_hops == 0) return 0;
  quenda::bench::CacheFlusher flusher(opt.flush_mib);
  std::optional<RemoteFlusher> remote;
  if (opt.flush_cpu >= 0) {
    remote.emplace(flusher, opt.flush_cpu);
    if (!remote->pinned()) {
      std::fprintf(stderr, "hop_bench: cannot run on CPU %d\n", opt.flush_cpu);
      return 1;
    }
  }
  StageTimes live;
  for (auto& v : live.per_hop) v.reserve(live_hops);
  using Clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(opt.pace_ms));
  auto next = Clock::now();
  for (std::size_t i = 0; i < live_hops; ++i) {
    if (remote) remote->run();
    else flusher.run();
    if (opt.pace_ms > 0) {
      next += period;
      std::this_thread::sleep_until(next);
    }
    timed_step(live);
  }
  std::printf("# live: %zu hops, %.0f MiB read between hops%s, hops %.1f ms apart%s\n", live_hops,
              opt.flush_mib, remote ? (" on CPU " + std::to_string(opt.flush_cpu)).c_str() : "", opt.pace_ms,
              opt.pace_ms > 0 ? "" : " (none: back to back after the read)");
  live.print("live", hop_us);
  d.set_profile(nullptr);
  return 0;
}

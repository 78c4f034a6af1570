// Loop-back latency of the PulseAudio backend: a render stream plays clicks
// into a sink whose monitor feeds a capture source, and a capture stream on
// that source notes when each click arrives. Prints, per buffer size, what
// the server granted, the latency it reports for each stream, and the
// measured click-to-capture time (wall clock, from the render callback that
// wrote the click to the capture callback that saw it).
//
// Run against a private server:
//   tools/with-pulseaudio build/bench/audio_loopback_latency
// (its default server has the sink "micfeed" feeding the source "fakemic").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "quenda/audio/pulse_host.hpp"

using namespace quenda::audio;
using Clock = std::chrono::steady_clock;

namespace {

DevicePtr find(Host& host, DataFlow flow, const std::string& server_name) {
  auto all = host.devices();
  if (!all) return nullptr;
  for (auto& d : *all)
    if (d->data_flow().ok() && *d->data_flow() == flow && PulseHost::server_name_of(*d) == server_name)
      return d;
  return nullptr;
}

struct Stats {
  double min = 0, mean = 0, max = 0;
};
Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  return s;
}

}  // namespace

int main() {
  auto host = PulseHost::create();
  auto sink = find(*host, DataFlow::render, "micfeed");
  auto source = find(*host, DataFlow::capture, "fakemic");
  if (!sink || !source) {
    std::fprintf(stderr,
                 "needs the sink \"micfeed\" and the source \"fakemic\": run under tools/with-pulseaudio\n");
    return 2;
  }
  const std::uint32_t rate = 48000;
  const std::uint16_t channels = sink->default_format().value().channels;
  std::printf("%-8s %-10s %-10s %-12s %-12s %s\n", "frames", "render", "capture", "render lat", "capture lat",
              "click to capture min/mean/max");
  for (std::uint32_t frames : {128u, 256u, 480u, 960u}) {
    // Shared between the two device threads; the clock values are written by
    // one side and read by the other after the flag handshake.
    std::atomic<std::int64_t> click_written_ns{0};
    std::atomic<bool> click_pending{false};
    std::atomic<std::size_t> rendered{0};
    std::vector<double> delays_ms;
    std::atomic<bool> collecting{false};
    std::size_t next_click = rate * 2;  // after the sink's idle block has drained

    auto render = sink->build_render_stream({channels, rate, BufferSize::fixed(frames)},
                                            RenderFn<float>([&](std::span<float> out) {
                                              std::fill(out.begin(), out.end(), 0.f);
                                              const std::size_t n = out.size() / channels;
                                              const std::size_t start = rendered.load();
                                              if (!click_pending.load() && start + n > next_click) {
                                                for (std::size_t c = 0; c < channels; ++c)
                                                  out[(next_click - start) * channels + c] = 0.9f;
                                                click_written_ns = Clock::now().time_since_epoch().count();
                                                click_pending = true;
                                                next_click += rate / 4;
                                              }
                                              rendered += n;
                                            }),
                                            nullptr);
    auto capture = source->build_capture_stream(
        {1, rate, BufferSize::fixed(rate / 100)}, CaptureFn<float>([&](std::span<const float> in) {
          if (!click_pending.load()) return;
          for (float v : in) {
            if (v > 0.5f) {
              const auto now = Clock::now().time_since_epoch().count();
              if (collecting.load()) delays_ms.push_back((now - click_written_ns.load()) / 1e6);
              click_pending = false;
              return;
            }
          }
        }),
        nullptr);
    if (!render || !capture) {
      std::fprintf(stderr, "stream build failed\n");
      return 1;
    }
    (void)(*capture)->play();
    (void)(*render)->play();
    // Clicks start once two seconds have been rendered (an idle null sink
    // first drains a block rendered at its idle latency).
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (rendered.load() < rate * 2 && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    collecting = true;
    std::vector<double> render_lat, capture_lat;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto l = (*render)->latency()) render_lat.push_back(l->count() / 1000.0);
      if (auto l = (*capture)->latency()) capture_lat.push_back(l->count() / 1000.0);
    }
    collecting = false;
    const auto granted_r = (*render)->granted_buffer_frames().value_or(0);
    const auto granted_c = (*capture)->granted_buffer_frames().value_or(0);
    capture.value().reset();
    render.value().reset();
    const Stats d = stats_of(delays_ms);
    std::printf("%-8u %-10u %-10u %-12.1f %-12.1f %.1f / %.1f / %.1f ms (%zu clicks)\n", frames, granted_r,
                granted_c, stats_of(render_lat).mean, stats_of(capture_lat).mean, d.min, d.mean, d.max,
                delays_ms.size());
  }
  std::printf(
      "(render lat and capture lat: the server's reported stream latencies, mean over 3 s, in ms;\n"
      " capture buffer fixed at 10 ms; render and capture granted sizes in frames)\n");
  return 0;
}

// Test helpers over any host: an endpoint by direction and name, a wait
// with a generous deadline for what a real server does in its own time, and
// a tone to play.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quenda/audio/device.hpp"

namespace quenda::audio::testing {

// The first endpoint of this direction whose name is `name`; null when there
// is none or the list cannot be obtained.
inline DevicePtr find_endpoint(Host& host, DataFlow flow, const std::string& name) {
  auto all = host.devices();
  if (!all) return nullptr;
  for (auto& d : *all)
    if (d->data_flow().ok() && *d->data_flow() == flow && d->name().ok() && *d->name() == name) return d;
  return nullptr;
}

// Polls `done` every 10 ms until it holds or `limit` has passed; true when
// it held. Tests wait with it and never assert how long anything took.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Writes a mono 16-bit WAV file of a sine.
inline void write_sine_wav(const std::string& path, int rate, double hz, double amplitude, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + frames * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * 2));
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * M_PI * hz * i / rate);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
  }
}

// The samples of a raw float file (a recorder's output) as far as it is
// written; empty when there is none.
inline std::vector<float> read_raw_floats(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<float> out(static_cast<std::size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

}  // namespace quenda::audio::testing

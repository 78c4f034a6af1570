// Test helpers over any host: an endpoint by direction and name, and a wait
// with a generous deadline for what a real server does in its own time.
#pragma once

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace quenda::audio::testing

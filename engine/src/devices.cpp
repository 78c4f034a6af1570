// The device names the rest of the application shows (see devices.hpp).
#include "quenda/engine/devices.hpp"

#include <algorithm>
#include <atomic>

#include "virtual_mic/virtual_cable_names.hpp"

namespace quenda::engine {

// A failed device query gives an empty list, while a device whose direction or name cannot be read
// is merely skipped, so it does not hide the rest.
std::vector<std::string> microphone_names(audio::Host& host) {
  std::vector<std::string> names;
  auto endpoints = host.devices();
  if (!endpoints) return names;
  for (const auto& device : *endpoints) {
    auto flow = device->data_flow();
    if (!flow || *flow != audio::DataFlow::capture) continue;
    auto name = device->name();
    if (!name || is_virtual_device_name(*name)) continue;
    // Names already listed are dropped, so A, B, A gives A, B in device order.
    if (std::find(names.begin(), names.end(), *name) != names.end()) continue;
    names.push_back(std::move(name).value());
  }
  return names;
}

std::vector<std::string> microphone_names() { return microphone_names(*audio::default_host()); }

namespace {
// Written once, never freed: it lives as long as the process.
std::atomic<const std::string*> virtual_capture_slot{nullptr};
}  // namespace

// Only the first call takes effect: after X, a call with Y finds the slot filled and deletes its
// own copy. Since the stored string is never replaced, readers can copy it without a lock.
void set_virtual_capture_name(std::string_view name) {
  auto* copy = new std::string(name);
  const std::string* expected = nullptr;
  if (!virtual_capture_slot.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) delete copy;
}

std::optional<std::string> virtual_capture_name() {
  const std::string* stored = virtual_capture_slot.load(std::memory_order_acquire);
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

}  // namespace quenda::engine

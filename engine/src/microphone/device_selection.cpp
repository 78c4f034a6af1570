// Microphone choice.
#include <algorithm>

#include "microphone/device_selection.hpp"
#include "virtual_mic/virtual_cable_names.hpp"

namespace quenda::engine {

std::optional<NamedDevice> NamedCaptureDevices::next() {
  while (position_ < endpoints_.size()) {
    // Taking the handle out of the list releases it when it is skipped.
    audio::DevicePtr device = std::move(endpoints_[position_++]);
    auto flow = device->data_flow();
    if (!flow || *flow != audio::DataFlow::capture) continue;
    auto name = device->name();
    if (!name) continue;
    return NamedDevice{std::move(device), std::move(name).value()};
  }
  return std::nullopt;
}

audio::DeviceResult<NamedCaptureDevices> named_capture_devices(audio::Host& host) {
  auto endpoints = host.devices();
  if (!endpoints) return endpoints.error();
  return NamedCaptureDevices(std::move(endpoints).value());
}

audio::DeviceResult<NamedCaptureDevices> named_capture_devices() {
  return named_capture_devices(*audio::default_host());
}

std::optional<NamedDevice> choose_microphone(audio::Host& host, const std::optional<std::string>& preferred) {
  // 1. The system default and its name (an unreadable name counts as none).
  std::optional<std::string> default_name;
  {
    audio::DevicePtr default_device = host.default_capture_device();
    if (default_device) {
      auto name = default_device->name();
      if (name) default_name = std::move(name).value();
    }
    // 2. The default itself, when nothing speaks against it.
    if (default_name && (!preferred || *preferred == *default_name) && !is_virtual_device_name(*default_name))
      return NamedDevice{std::move(default_device), *default_name};
  }

  // 3. Otherwise every named capture endpoint, in order.
  auto sequence = named_capture_devices(host);
  if (!sequence) return std::nullopt;
  std::vector<NamedDevice> collected;
  for (auto& item : *sequence) collected.push_back(std::move(item));

  // 4. Pick a name.
  std::optional<std::string> picked;
  if (preferred) {
    const bool present = std::any_of(collected.begin(), collected.end(),
                                     [&](const NamedDevice& d) { return d.name == *preferred; });
    if (present && !is_virtual_device_name(*preferred)) picked = *preferred;
  }
  if (!picked && default_name && !is_virtual_device_name(*default_name)) picked = default_name;
  if (!picked) {
    for (const auto& d : collected) {
      if (!is_virtual_device_name(d.name)) {
        picked = d.name;
        break;
      }
    }
  }
  if (!picked) return std::nullopt;

  // 5. The first endpoint carrying that name; the rest are released with
  // `collected`. The default's name may be missing from the list.
  for (auto& d : collected)
    if (d.name == *picked) return std::move(d);
  return std::nullopt;
}

std::optional<NamedDevice> choose_microphone(const std::optional<std::string>& preferred) {
  return choose_microphone(*audio::default_host(), preferred);
}

}  // namespace quenda::engine

// The virtual cable lookup and the cable's recording-side name.
#include <algorithm>
#include <atomic>

#include "quenda/engine/devices.hpp"

namespace quenda::engine {

audio::BufferSize clamp_buffer_size(std::uint32_t wanted,
                                    const std::optional<audio::BufferSizeRange>& range) {
  if (!range || range->min_frames > range->max_frames) return audio::BufferSize::device_default();
  return audio::BufferSize::fixed(std::clamp(wanted, range->min_frames, range->max_frames));
}

audio::Expected<VirtualCable, VirtualCableError> find_virtual_cable(audio::Host& host) {
  using Kind = VirtualCableError::Kind;
  auto endpoints = host.devices();
  if (!endpoints) return VirtualCableError{Kind::device_error, endpoints.error()};

  audio::DevicePtr cable;
  for (auto& device : *endpoints) {
    auto flow = device->data_flow();
    if (!flow || *flow != audio::DataFlow::render) continue;
    auto name = device->name();
    if (!name) continue;
    // Exact bytes: "CABLE Input (VB-Audio Virtual Cable)" matches, "CABLE In"
    // and "cable input" do not.
    if (name->size() >= kVirtualCablePrefix.size() &&
        std::string_view(*name).substr(0, kVirtualCablePrefix.size()) == kVirtualCablePrefix) {
      cable = std::move(device);
      break;
    }
  }
  endpoints.value().clear();  // release every other endpoint now
  if (!cable) return VirtualCableError{Kind::not_found, std::nullopt};

  auto format = cable->default_format();
  if (!format) return VirtualCableError{Kind::device_error, format.error()};

  VirtualCable out;
  out.channels = format->channels;
  out.sample_rate = format->sample_rate;
  out.sample_format = format->sample_format;
  out.buffer_size = clamp_buffer_size(kVirtualCableBufferFrames, format->buffer_size_range);
  out.device = std::move(cable);
  return out;
}

audio::Expected<VirtualCable, VirtualCableError> find_virtual_cable() {
  return find_virtual_cable(*audio::default_host());
}

namespace {
// Written once, never freed: it lives as long as the process.
std::atomic<const std::string*> virtual_capture_slot{nullptr};
}  // namespace

void set_virtual_capture_name(std::string_view name) {
  auto* copy = new std::string(name);
  const std::string* expected = nullptr;
  if (!virtual_capture_slot.compare_exchange_strong(expected, copy, std::memory_order_acq_rel))
    delete copy;
}

std::optional<std::string> virtual_capture_name() {
  const std::string* stored = virtual_capture_slot.load(std::memory_order_acquire);
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

}  // namespace quenda::engine

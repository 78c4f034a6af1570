// The virtual cable lookup.
#include <algorithm>

#include "virtual_mic/virtual_cable.hpp"

namespace quenda::engine {

audio::BufferSize clamp_buffer_size(std::uint32_t wanted,
                                    const std::optional<audio::BufferSizeRange>& range) {
  if (!range || range->min_frames > range->max_frames) return audio::BufferSize::device_default();
  return audio::BufferSize::fixed(std::clamp(wanted, range->min_frames, range->max_frames));
}

namespace {

// The stand-in's cable must be one the lookup below finds.
static_assert(std::string_view(audio::VirtualCableProvider::kInputName).starts_with(kVirtualCablePrefix));

// The first render endpoint whose name begins with the prefix, or null; every
// other endpoint is released before the return.
audio::DeviceResult<audio::DevicePtr> cable_endpoint(audio::Host& host) {
  auto endpoints = host.devices();
  if (!endpoints) return endpoints.error();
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
  return cable;
}

}  // namespace

Result<VirtualCable, VirtualCableError> find_virtual_cable(audio::Host& host) {
  using Kind = VirtualCableError::Kind;
  // Where the system has no driver for a cable, the device layer stands in
  // for it (on Linux, out of the sound server's own modules): it sees to the
  // cable first, making it when none is there and taking over one that an
  // earlier run left. A stand-in that cannot make it whole is a device
  // fault, never a cable half there.
  if (auto* provider = host.virtual_cable_provider(); provider != nullptr) {
    if (auto made = provider->ensure_virtual_cable(); !made)
      return VirtualCableError{Kind::device_error, made.error()};
  }
  auto found = cable_endpoint(host);
  if (!found) return VirtualCableError{Kind::device_error, found.error()};
  audio::DevicePtr cable = std::move(found).value();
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

Result<VirtualCable, VirtualCableError> find_virtual_cable() {
  return find_virtual_cable(*audio::default_host());
}

}  // namespace quenda::engine

// The virtual cable: the playback endpoint the cleaned voice is played into,
// found afresh at every start.
//
// Each function comes in two forms: one that takes the device layer's host
// (tests hand in a MemoryHost) and one that uses audio::default_host().
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quenda/audio/device.hpp"
#include "quenda/common/error.hpp"

namespace quenda::engine {

// The playback endpoint whose name begins with this prefix (exact bytes) is
// the virtual cable.
inline constexpr std::string_view kVirtualCablePrefix = "CABLE Input";
// Frames per buffer asked of the cable, clamped into its reported range.
inline constexpr std::uint32_t kVirtualCableBufferFrames = 128;

struct VirtualCable {
  audio::DevicePtr device;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  audio::SampleFormat sample_format = audio::SampleFormat::unsupported;
  audio::BufferSize buffer_size;
};

struct VirtualCableError {
  enum class Kind {
    not_found,     // no suitable endpoint: the cable is missing
    device_error,  // the endpoint list or the cable's format could not be read
  };
  Kind kind;
  // The device layer's error behind a device_error.
  std::optional<audio::DeviceError> cause;
};

// The first render endpoint whose name begins with kVirtualCablePrefix, with
// its format. Where the host stands in for a cable driver
// (audio::VirtualCableProvider; the PulseAudio backend does), the stand-in
// is first asked to see to the cable (make it when there is none); a
// stand-in that fails is a device error. The engine asks at every start and
// retry, so a sound server that restarted gets its cable back.
Result<VirtualCable, VirtualCableError> find_virtual_cable(audio::Host& host);
Result<VirtualCable, VirtualCableError> find_virtual_cable();

// `wanted` frames clamped into `range`; the device default when no range is
// reported, and also when the reported range is inverted (min > max), which
// no clamp can satisfy.
audio::BufferSize clamp_buffer_size(std::uint32_t wanted, const std::optional<audio::BufferSizeRange>& range);

}  // namespace quenda::engine

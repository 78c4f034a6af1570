// Device selection: which microphone the engine captures, which names the
// user may pick from, which playback endpoint is the virtual cable, and which
// names belong to virtual devices (never offered or used as a microphone).
//
// The functions keep no state between calls (the write-once virtual capture
// name aside) and may run on any thread at the same time. Each call
// enumerates the endpoints afresh on the calling thread, so a change of
// devices is seen at the next call. Every device handle obtained during a
// call is released before it returns, except the one it returns.
//
// Device names are compared exactly (same bytes, case-sensitive); only the
// virtual-device test lower-cases.
//
// Each function comes in two forms: one that takes the device layer's host
// (tests hand in a MemoryHost) and one that uses audio::default_host().
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenda/audio/device.hpp"

namespace quenda::engine {

// A device together with its friendly name (UTF-8).
struct NamedDevice {
  audio::DevicePtr device;
  std::string name;
};

// A lazy sequence over an endpoint list: yields, in the list's order, the
// endpoints whose data flow is capture and whose name can be read. The
// others are released as the walk passes them; a single endpoint that cannot
// be read never aborts the walk.
class NamedCaptureDevices {
 public:
  explicit NamedCaptureDevices(std::vector<audio::DevicePtr> endpoints)
      : endpoints_(std::move(endpoints)) {}

  // The next named capture device, or none at the end.
  std::optional<NamedDevice> next();

  class iterator {
   public:
    using value_type = NamedDevice;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(NamedCaptureDevices* seq) : seq_(seq) { ++*this; }
    NamedDevice& operator*() const { return *current_; }
    NamedDevice* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    NamedCaptureDevices* seq_ = nullptr;
    mutable std::optional<NamedDevice> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  std::vector<audio::DevicePtr> endpoints_;
  std::size_t position_ = 0;
};

// Fails only when the endpoint list cannot be obtained as a whole.
audio::DeviceResult<NamedCaptureDevices> named_capture_devices(audio::Host& host);
audio::DeviceResult<NamedCaptureDevices> named_capture_devices();

// The microphone to capture, or none. Without a preference: the system
// default unless it is virtual, else the first non-virtual microphone. With
// one: the preferred microphone when present and not virtual, else the
// system default (when not virtual and present in the list), else the first
// non-virtual microphone.
std::optional<NamedDevice> choose_microphone(audio::Host& host,
                                             const std::optional<std::string>& preferred);
std::optional<NamedDevice> choose_microphone(const std::optional<std::string>& preferred);

// True when the Unicode lower-case form of the whole name contains
// "blackhole", "cable" or "quenda".
bool is_virtual_device_name(std::string_view name);

// The full Unicode lower-case mapping of UTF-8 text (multi-code-point
// results included, e.g. U+0130 becomes "i" plus a combining dot). Bytes
// that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view utf8);

// The names the user may choose from: capture endpoints with a readable,
// non-virtual name, each name once, in enumeration order. Empty when the
// endpoint list cannot be obtained.
std::vector<std::string> microphone_names(audio::Host& host);
std::vector<std::string> microphone_names();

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
// its format. When there is none and the host stands in for a cable driver
// (audio::VirtualCableProvider; the PulseAudio backend does), the stand-in
// is asked to make the cable and the endpoints are walked once more; a
// stand-in that cannot make it leaves the cable not found. The engine asks
// at every start and retry, so a sound server that restarted gets its cable
// back.
Result<VirtualCable, VirtualCableError> find_virtual_cable(audio::Host& host);
Result<VirtualCable, VirtualCableError> find_virtual_cable();

// `wanted` frames clamped into `range`; the device default when no range is
// reported, and also when the reported range is inverted (min > max), which
// no clamp can satisfy.
audio::BufferSize clamp_buffer_size(std::uint32_t wanted,
                                    const std::optional<audio::BufferSizeRange>& range);

// Stores the name of the cable's recording side, shown to the user, if no
// name was stored before; later calls change nothing. Thread-safe.
void set_virtual_capture_name(std::string_view name);
// The stored name, or none before the first call.
std::optional<std::string> virtual_capture_name();

}  // namespace quenda::engine

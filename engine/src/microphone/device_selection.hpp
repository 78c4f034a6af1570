// Microphone choice: which capture endpoint the engine records from.
//
// The functions keep no state between calls and may run on any thread at the
// same time. Each call enumerates the endpoints afresh on the calling thread,
// so a change of devices is seen at the next call. Every device handle
// obtained during a call is released before it returns, except the one it
// returns.
//
// Device names are compared exactly (same bytes, case-sensitive); only the
// virtual-device test (virtual_mic/virtual_cable_names.hpp) lower-cases.
//
// Each function comes in two forms: one that takes the device layer's host
// (tests hand in a MemoryHost) and one that uses audio::default_host().
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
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
  explicit NamedCaptureDevices(std::vector<audio::DevicePtr> endpoints) : endpoints_(std::move(endpoints)) {}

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
std::optional<NamedDevice> choose_microphone(audio::Host& host, const std::optional<std::string>& preferred);
std::optional<NamedDevice> choose_microphone(const std::optional<std::string>& preferred);

}  // namespace quenda::engine

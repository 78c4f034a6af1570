/*
 * Holds the backend-neutral parts: texts for enums and errors, the flow check in front of a
 * device's default format, and one process-wide host slot. default_host() fills the slot on first
 * use with the backend chosen_backend() picks, and set_default_host() replaces its content.
 * release_virtual_cable() only uses a host that is already there. One mutex guards the slot.
 */
#include "quenda/audio/device.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "quenda/audio/pipewire_host.hpp"
#include "quenda/audio/pulse_host.hpp"

namespace quenda::audio {

const char* to_string(DataFlow flow) {
  switch (flow) {
    case DataFlow::capture:
      return "capture";
    case DataFlow::render:
      return "render";
  }
  return "?";
}

const char* to_string(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::unsupported:
      return "unsupported";
  }
  return "?";
}

std::string DeviceError::message() const {
  switch (kind_) {
    case ErrorKind::stream_type_not_supported:
      return "The requested stream type is not supported by the device.";
    case ErrorKind::device_not_available:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case ErrorKind::stream_config_not_supported:
      return "The requested stream configuration is not supported by the device.";
    case ErrorKind::invalid_argument:
      return "The requested device does not support this capability (invalid argument)";
    case ErrorKind::stream_id_overflow:
      return "Adding a new stream ID would cause an overflow";
    case ErrorKind::stream_device_lost:
      return "the device associated with the stream is no longer available";
    case ErrorKind::backend_specific:
      return "A backend-specific error has occurred: " + description_;
  }
  return "A backend-specific error has occurred: " + description_;
}

// The table is indexed by the callback's active alternative, so its order must match that of the
// variant: index 1 gives i32. Reordering either one alone would mislabel samples.
SampleFormat format_of(const CaptureDataCallback& callback) {
  constexpr SampleFormat formats[] = {SampleFormat::i16, SampleFormat::i32, SampleFormat::f32};
  return formats[callback.index()];
}

SampleFormat format_of(const RenderDataCallback& callback) {
  constexpr SampleFormat formats[] = {SampleFormat::i16, SampleFormat::i32, SampleFormat::f32};
  return formats[callback.index()];
}

// An error from data_flow() is passed on as it is, and a render device is refused before its
// format is queried.
DeviceResult<DefaultFormat> Device::default_input_config() const {
  auto flow = data_flow();
  if (!flow) return flow.error();
  if (*flow != DataFlow::capture) return DeviceError(ErrorKind::stream_type_not_supported);
  return default_format();
}

DeviceResult<DefaultFormat> Device::default_output_config() const {
  auto flow = data_flow();
  if (!flow) return flow.error();
  if (*flow != DataFlow::render) return DeviceError(ErrorKind::stream_type_not_supported);
  return default_format();
}

namespace {
std::mutex default_host_mutex;
std::shared_ptr<Host>& default_host_slot() {
  static std::shared_ptr<Host> slot;
  return slot;
}
}  // namespace

// The lock stays held while the backend is chosen and the host created, so two first callers get
// the same host; the second waits out the probe.
std::shared_ptr<Host> default_host() {
  std::lock_guard<std::mutex> lock(default_host_mutex);
  auto& slot = default_host_slot();
  if (!slot) {
    if (chosen_backend() == Backend::pipewire) slot = PipeWireHost::create();
    else slot = PulseHost::create();
  }
  return slot;
}

Backend chosen_backend() {
  const char* forced = std::getenv(kBackendVariable);
  // An unset variable becomes an empty name, since a string_view must not be built from null.
  // Matching is exact, so "PipeWire" falls through to the probe just as an unset variable does.
  const std::string_view name = forced != nullptr ? forced : "";
  if (name == "pipewire") return Backend::pipewire;
  if (name == "pulseaudio") return Backend::pulseaudio;
  // A second is plenty for a daemon on this machine to answer.
  PipeWireOptions probe;
  probe.timeout = std::chrono::milliseconds(1000);
  return pipewire_daemon_answers(probe) ? Backend::pipewire : Backend::pulseaudio;
}

const char* to_string(Backend backend) { return backend == Backend::pipewire ? "pipewire" : "pulseaudio"; }

void set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard<std::mutex> lock(default_host_mutex);
  // If the slot held the last reference, the old host is destroyed here under the lock, so a
  // host's destructor must not call back into default_host().
  default_host_slot() = std::move(host);
}

void release_virtual_cable() {
  std::shared_ptr<Host> host;
  {
    std::lock_guard<std::mutex> lock(default_host_mutex);
    // Copying the pointer keeps the host alive while the release runs outside the lock, where a
    // slow server does not block default_host().
    host = default_host_slot();
  }
  if (host == nullptr) return;
  if (auto* provider = host->virtual_cable_provider()) provider->release_virtual_cable();
}

}  // namespace quenda::audio

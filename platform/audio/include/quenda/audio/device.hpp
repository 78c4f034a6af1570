// The audio device layer: endpoints, their default formats and callback
// streams, behind one narrow interface with three backends (PipeWire in
// pipewire_host.hpp, PulseAudio in pulse_host.hpp, scripted in-memory
// endpoints in memory_host.hpp).
//
// Ownership and lifetime
// - A Host enumerates endpoints. Each call enumerates afresh; nothing is
//   cached, so a device that appears or goes away is seen at the next call.
// - A Device is a shared handle on one endpoint (std::shared_ptr): releasing
//   the last reference releases the endpoint. A handle may outlive its
//   endpoint; its calls then fail with ErrorKind::device_not_available.
// - A Stream is owned by whoever built it (std::unique_ptr). Destroying it
//   stops it and waits until its device thread has ended: afterwards its
//   callbacks never run again and their captured state has been released.
//
// Threading
// - Host and Device calls may be made from any thread, concurrently.
// - Every stream has a device thread of its own. Its data callback and its
//   error callback run there and never on the thread that builds, plays or
//   destroys the stream. Do not build, play or destroy a stream from inside
//   one of its own callbacks (that would wait for itself).
// - A data callback gets whole frames of interleaved samples; it must not
//   block for long (a late render callback is heard as a gap).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quenda/common/error.hpp"

namespace quenda::audio {

enum class DataFlow { capture, render };

// The three sample formats a stream can be built for; `unsupported` stands
// for any other format a device may report (24-bit, big-endian, u8, ...).
enum class SampleFormat { i16, i32, f32, unsupported };

const char* to_string(DataFlow flow);
const char* to_string(SampleFormat format);

// Buffer sizes, in frames, that an endpoint accepts for its streams.
struct BufferSizeRange {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// The buffer size asked of a stream: a fixed number of frames or whatever the
// device prefers.
struct BufferSize {
  std::optional<std::uint32_t> fixed_frames;

  static BufferSize device_default() { return BufferSize{}; }
  static BufferSize fixed(std::uint32_t frames) { return BufferSize{frames}; }
  bool operator==(const BufferSize&) const = default;
};

// An endpoint's own (shared-mode mix) format.
struct DefaultFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat sample_format = SampleFormat::unsupported;
  // None when the endpoint reports no range.
  std::optional<BufferSizeRange> buffer_size_range;
  bool operator==(const DefaultFormat&) const = default;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  BufferSize buffer_size;
  bool operator==(const StreamConfig&) const = default;
};

// What went wrong in the device layer. The display texts are fixed per kind
// (callers print them); only backend_specific carries a description.
enum class ErrorKind {
  // A default capture format was asked of a render endpoint, a capture
  // stream of a render endpoint, or the other way round.
  stream_type_not_supported,
  // The endpoint went away (unplugged, module unloaded) before or while it
  // was used to read a format or build a stream.
  device_not_available,
  stream_config_not_supported,
  invalid_argument,
  stream_id_overflow,
  // The endpoint of an already built stream went away before it could play.
  stream_device_lost,
  backend_specific,
};

class DeviceError {
 public:
  explicit DeviceError(ErrorKind kind, std::string description = {})
      : kind_(kind), description_(std::move(description)) {}
  static DeviceError backend(std::string description) {
    return DeviceError(ErrorKind::backend_specific, std::move(description));
  }

  ErrorKind kind() const { return kind_; }
  // The backend's own description (backend_specific only; may be empty).
  const std::string& description() const { return description_; }
  // The display text.
  std::string message() const;
  // The same text as a quenda::Error, for callers that only report it.
  Error to_error() const { return Error(message()); }

  bool operator==(const DeviceError&) const = default;

 private:
  ErrorKind kind_;
  std::string description_;
};

template <class T>
using DeviceResult = Result<T, DeviceError>;

// Data callbacks. The variant alternative chosen is the stream's sample
// format. Capture callbacks read frames x channels interleaved samples;
// render callbacks must fill their whole buffer.
template <class T>
using CaptureFn = std::function<void(std::span<const T>)>;
template <class T>
using RenderFn = std::function<void(std::span<T>)>;
using CaptureDataCallback = std::variant<CaptureFn<std::int16_t>, CaptureFn<std::int32_t>, CaptureFn<float>>;
using RenderDataCallback = std::variant<RenderFn<std::int16_t>, RenderFn<std::int32_t>, RenderFn<float>>;
// Called on the device thread for a stream error (the device went away, the
// server connection broke). After an error the stream delivers no more data.
using ErrorCallback = std::function<void(const DeviceError&)>;

SampleFormat format_of(const CaptureDataCallback& callback);
SampleFormat format_of(const RenderDataCallback& callback);

class Stream {
 public:
  virtual ~Stream() = default;
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts the flow of callbacks. Fails with stream_device_lost when the
  // endpoint went away since the build.
  virtual DeviceResult<void> play() = 0;

  // Latency between the data callback and the device (render: written until
  // heard; capture: recorded until delivered), when the backend knows it.
  virtual std::optional<std::chrono::microseconds> latency() const { return std::nullopt; }
  // Frames per buffer the backend actually granted, when it knows.
  virtual std::optional<std::uint32_t> granted_buffer_frames() const { return std::nullopt; }
};
using StreamPtr = std::unique_ptr<Stream>;

class Device {
 public:
  virtual ~Device() = default;
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  virtual DeviceResult<DataFlow> data_flow() const = 0;
  // The friendly name, as shown to the user (UTF-8).
  virtual DeviceResult<std::string> name() const = 0;
  // The endpoint's default format in its own direction.
  virtual DeviceResult<DefaultFormat> default_format() const = 0;

  // The default format of a capture endpoint: fails with
  // stream_type_not_supported for a render endpoint.
  DeviceResult<DefaultFormat> default_input_config() const;
  // The default format of a render endpoint: fails with
  // stream_type_not_supported for a capture endpoint.
  DeviceResult<DefaultFormat> default_output_config() const;

  // Builds a stopped stream; play() starts it.
  virtual DeviceResult<StreamPtr> build_capture_stream(const StreamConfig& config, CaptureDataCallback data,
                                                       ErrorCallback error) = 0;
  virtual DeviceResult<StreamPtr> build_render_stream(const StreamConfig& config, RenderDataCallback data,
                                                      ErrorCallback error) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// A backend's stand-in for the virtual cable driver, where the system has no
// such driver: the PulseAudio backend makes the cable out of the sound
// server's own modules (pulse_host.hpp). Other programs record from the
// cable's capture side as their microphone.
class VirtualCableProvider {
 public:
  virtual ~VirtualCableProvider() = default;

  // Playback side and capture side of the cable the stand-in makes. The
  // playback name begins with the prefix the engine looks for ("CABLE
  // Input"); both contain "cable", so neither is ever offered as a
  // microphone.
  static constexpr const char* kInputName = "CABLE Input (Quenda)";
  static constexpr const char* kOutputName = "CABLE Output (Quenda)";

  // Makes the cable unless a playback endpoint whose name begins with
  // "CABLE Input" exists already (a driver's, another program's, or one
  // made before). True when it made one now, false when there was nothing
  // to do; an error when the system could not be asked or refused, or the
  // cable could not be made whole, in which case nothing is left behind.
  // The engine asks before every lookup of the cable. Any thread; calls are
  // serialised.
  virtual DeviceResult<bool> ensure_virtual_cable() = 0;

  // Removes what ensure_virtual_cable made in this process, and a cable
  // that an earlier run of this program left when it was killed, and
  // nothing else: never a cable it found otherwise, never another
  // program's objects (also when the system restarted in between and
  // reuses their identifiers). Any thread.
  virtual void release_virtual_cable() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The active endpoints of both directions, in the system's order, or an
  // error when the list cannot be obtained as a whole.
  virtual DeviceResult<std::vector<DevicePtr>> devices() = 0;
  // The system's default capture endpoint; null when there is none or the
  // query fails.
  virtual DevicePtr default_capture_device() = 0;
  // The backend's stand-in for a virtual cable driver; null where it has
  // none (the cable is then a driver the user installs).
  virtual VirtualCableProvider* virtual_cable_provider() { return nullptr; }
  // Whether the sound service that owns the devices answers now. Where the
  // devices live in a sound server (PulseAudio, PipeWire), false means that
  // no server runs, or the one that ran has gone: there are no devices at
  // all, so no call above can succeed, and the stand-in cable (which lives
  // in the server) is gone too, until a server is back. The caller then
  // waits for the server rather than reporting a device fault. Backends
  // whose devices need no server are always reachable. Any thread; it may
  // connect to the server (a server that is not there answers at once).
  virtual bool server_reachable() { return true; }
};

// The backends default_host() chooses from.
enum class Backend { pipewire, pulseaudio };
const char* to_string(Backend backend);
// The environment variable that forces a backend: "pipewire" or
// "pulseaudio".
inline constexpr const char* kBackendVariable = "QUENDA_AUDIO_BACKEND";
// The backend the environment variable names; else PipeWire's own
// (pipewire_host.hpp) when a PipeWire daemon answers, else PulseAudio's
// (which also serves PipeWire's pulse server).
Backend chosen_backend();

// The process-wide host the engine uses when it is not handed one: the
// chosen_backend() one, created on first use. Thread-safe.
std::shared_ptr<Host> default_host();
// Replaces the process-wide host (tests, tools); null makes the next
// default_host() call choose again.
void set_default_host(std::shared_ptr<Host> host);

// Removes the virtual cable that the process-wide host stood in for, if it
// made one (VirtualCableProvider::release_virtual_cable); nothing otherwise,
// and it creates no host for that. The shell calls it once at exit, after
// the engine has stopped.
void release_virtual_cable();

}  // namespace quenda::audio

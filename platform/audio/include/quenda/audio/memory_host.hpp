// In-memory backend: scripted endpoints for deterministic tests of everything
// above the device layer.
//
// The test scripts the endpoints (direction, name, default format), the
// system default capture endpoint, failures at every step (enumeration, data
// flow, name, format, build, play) and hot-plug (add, remove). Streams built
// on these endpoints do nothing on their own: the test drives them through
// their MemoryStream, asking a capture stream to deliver samples, a render
// stream for N frames, or a stream to fail. Each stream still has a device
// thread of its own and its callbacks run there, as with a real backend; the
// driving calls wait until the callback has returned, so tests stay
// deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quenda/audio/device.hpp"

namespace quenda::audio {

using EndpointId = std::uint32_t;

struct MemoryEndpoint {
  DataFlow flow = DataFlow::capture;
  std::string name;
  DefaultFormat format;
};

// Where a scripted failure strikes.
enum class MemoryStep { data_flow, name, default_format, build, play };

enum class MemoryStreamState { built, playing, failed, destroyed };

class MemoryDevice;
class MemoryStreamHandle;

// The test's side of a stream built on a memory endpoint. It stays valid
// after the stream itself has been destroyed.
class MemoryStream {
 public:
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  EndpointId endpoint() const { return endpoint_; }
  DataFlow flow() const { return flow_; }
  const StreamConfig& config() const { return config_; }
  SampleFormat sample_format() const { return format_; }
  MemoryStreamState state() const;
  // The stream's device thread, on which its callbacks run.
  std::thread::id device_thread() const { return thread_id_; }
  // Number of data callbacks run so far.
  std::size_t callbacks_run() const;

  // Capture streams: runs the data callback once with these interleaved
  // samples. T must be the stream's sample format. Returns false, without
  // calling anything, unless the stream is playing.
  template <class T>
  bool deliver(std::span<const T> interleaved);
  // The same with values in [-1, 1] converted to the stream's format.
  bool deliver_float(std::span<const float> interleaved);

  // Render streams: runs the data callback once on a buffer of `frames`
  // frames and returns what it wrote. T must be the stream's sample format.
  // None unless the stream is playing.
  template <class T>
  std::optional<std::vector<T>> request(std::size_t frames);
  // The same converted to float (i16 / 32768, i32 / 2^31).
  std::optional<std::vector<float>> request_float(std::size_t frames);

  // Runs the error callback with `error`; the stream then delivers nothing
  // more. False when the stream is already destroyed or failed.
  bool fail(const DeviceError& error);

 private:
  friend class MemoryDevice;
  friend class MemoryStreamHandle;
  struct Worker;
  MemoryStream(EndpointId endpoint, DataFlow flow, StreamConfig config, SampleFormat format,
               CaptureDataCallback capture, RenderDataCallback render, ErrorCallback error);
  DeviceResult<void> play(const std::optional<DeviceError>& scripted);
  void destroy();
  bool run_on_device_thread(bool need_playing, const std::function<void()>& job);

  const EndpointId endpoint_;
  const DataFlow flow_;
  const StreamConfig config_;
  const SampleFormat format_;
  CaptureDataCallback capture_;
  RenderDataCallback render_;
  ErrorCallback error_;
  std::unique_ptr<Worker> worker_;
  std::thread::id thread_id_;
};

class MemoryHost : public Host {
 public:
  static std::shared_ptr<MemoryHost> create();
  ~MemoryHost() override;

  DeviceResult<std::vector<DevicePtr>> devices() override;
  DevicePtr default_capture_device() override;
  bool server_reachable() override;

  // --- Script ---------------------------------------------------------------
  // Plugs an endpoint in; it comes last in the enumeration order.
  EndpointId add(MemoryEndpoint endpoint);
  // Unplugs an endpoint: it leaves the enumeration (and the default), handles
  // still held fail with device_not_available, and each of its live streams
  // gets a device_not_available error on its device thread.
  void remove(EndpointId id);
  void set_default_capture(std::optional<EndpointId> id);
  void set_format(EndpointId id, DefaultFormat format);
  // A failure at `step` for every later call on that endpoint, until cleared
  // with nullopt. Build and play failures return the error as given.
  void set_failure(EndpointId id, MemoryStep step, std::optional<DeviceError> error);
  // Makes devices() fail as a whole, until cleared with nullopt.
  void set_enumeration_failure(std::optional<DeviceError> error);
  // The sound server goes away (true) or comes back: while it is away,
  // server_reachable() is false, devices() fails and there is no default
  // capture endpoint. Streams are left to the test (fail them).
  void set_server_gone(bool gone);

  // --- Observation ----------------------------------------------------------
  // Streams built on an endpoint, in build order (destroyed ones included).
  std::vector<std::shared_ptr<MemoryStream>> streams(EndpointId id) const;
  // The latest stream built on an endpoint, or null.
  std::shared_ptr<MemoryStream> last_stream(EndpointId id) const;
  // Device handles currently alive (each devices() item, default and clone).
  std::size_t live_device_handles() const;
  // Streams built and not yet destroyed.
  std::size_t live_streams() const;
  // The endpoint a memory device handle stands for; none for other handles.
  static std::optional<EndpointId> id_of(const Device& device);

  struct State;

 private:
  MemoryHost();
  std::shared_ptr<State> state_;
};

}  // namespace quenda::audio

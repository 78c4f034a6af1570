// PulseAudio backend (also serves PipeWire's pulse server).
//
// Endpoints are the server's sinks (render) and sources (capture), sinks
// first, each in the server's index order; their descriptions are the
// friendly names. Monitor sources are not capture endpoints. The default
// capture endpoint is the server's default source (none when that is a
// monitor).
//
// Default formats come from each device's sample spec: s16le, s32le and
// float32le map to i16, i32 and f32; any other sample format is reported as
// SampleFormat::unsupported (the server would convert, but the engine only
// builds streams for formats a device reports as its own). PulseAudio has no
// notion of a supported buffer-size range, so every device reports 1 ms to
// 2 s (2 s is the server's default buffer); that range lets callers ask for
// short buffers, which the server then honours or raises to what the device
// can do.
//
// Connections and threads
// - Enumeration and format queries share one control connection, made on
//   first use and made again after it broke (server restarted). No server is
//   ever spawned: without one, devices() fails.
// - Each stream has a connection of its own, with its own mainloop thread.
//   That thread is the stream's device thread: the data and error callbacks
//   run on it. A slow callback therefore delays only its own stream, never
//   enumeration or the other stream. Callbacks run with that connection's
//   mainloop lock held, which only play(), latency() and destruction of the
//   same stream contend for.
// - Streams are built corked and connected with "don't move": when their
//   device goes away the server kills the stream instead of moving it to
//   another device, and the error callback reports device_not_available. A
//   broken server connection reports a backend-specific error.
// - Buffer sizes: a fixed request of N frames sets, for render, a target
//   buffer (tlength) of 2N frames refilled N frames at a time (minreq), with
//   no prebuffering, and for capture a fragment (fragsize) of N frames, with
//   latency adjustment so that the device itself runs at that latency. The
//   render data callback is handed at most N frames per call, however much
//   the server asks for at once. The device default is taken as 10 ms.
// - Each stream's device thread asks for real-time scheduling
//   (quenda::rt::join_audio_scheduling) when its first callback runs; a
//   refusal leaves it at normal priority.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quenda/audio/device.hpp"

namespace quenda::audio {

struct PulseOptions {
  // Server address; empty means libpulse's own choice (PULSE_SERVER, the
  // client configuration, the per-user socket).
  std::string server;
  std::string app_name = "Quenda";
  // Longest wait for the server on any single request.
  std::chrono::milliseconds timeout{5000};
};

class PulseHost : public Host {
 public:
  static std::shared_ptr<PulseHost> create(PulseOptions options = {});
  ~PulseHost() override;

  DeviceResult<std::vector<DevicePtr>> devices() override;
  DevicePtr default_capture_device() override;

  // How many times the server ran out of data for one of this host's
  // playing render streams (and played silence instead): a glitch the
  // stream's own data callback never sees.
  std::uint64_t render_underflows() const;

  // The server's own name of a device of this backend (sink or source name);
  // empty for other devices.
  static std::string server_name_of(const Device& device);

  struct State;

 private:
  explicit PulseHost(PulseOptions options);
  std::shared_ptr<State> state_;
};

// Frames per fixed buffer of a device default request.
std::uint32_t pulse_default_buffer_frames(std::uint32_t sample_rate);

}  // namespace quenda::audio

// PipeWire backend, speaking PipeWire's own protocol (libpipewire).
//
// Endpoints are the graph's nodes: render endpoints are its Audio/Sink
// nodes, then the host's own cable (below); capture endpoints are its
// Audio/Source nodes (a sink's monitor is a port of the sink, never a node of
// its own, so no monitor is listed), less the host's own cable. Each list is
// in node id order; node descriptions are the friendly names. The default
// capture endpoint is the source the session manager names as the default
// ("default.audio.source" in its "default" metadata); none when that is the
// host's own cable.
//
// Default formats come from a node's own properties (audio.channels,
// audio.rate, audio.format); a node that gives none has the graph's rate and
// two channels. s16, s32 and f32 map to i16, i32 and f32, anything else to
// f32: every stream goes through PipeWire's converter, so a stream in the
// format reported always connects. Buffer sizes are the graph's periods:
// 256 to 8192 frames. The graph runs all the nodes linked together at the
// shortest period any of them asks for, so a shorter request (which a stream
// takes as its largest block per call) asks the graph for 256.
//
// Connections and threads
// - Enumeration and format queries share one control connection (its own
//   pw_thread_loop), made on first use and made again after it broke (the
//   daemon restarted). Its registry follows the graph's nodes as they come
//   and go (hot-plug) and a round trip to the daemon before every answer
//   makes the answer current. No daemon is ever started: without one,
//   devices() fails.
// - Each stream has a connection of its own, so that it follows its node and
//   its connection's breaking alone, but the streams and the cable of one
//   host share one context, so one data thread. Every data callback runs on
//   that thread (the streams' device thread, real-time as PipeWire schedules
//   its data threads), called once per graph period; the error callbacks are
//   handed to the same thread. A graph period that processes the
//   microphone's stream and the cable together, as one driven by the
//   microphone does, wakes that thread once for both.
//   A capture stream asks for a node latency of its buffer size, a stream on
//   a sink too; the graph runs at the smallest latency any node of it asks
//   for. A capture stream hands what arrived to the data callback once it
//   reaches the stream's next buffer boundary (buffers of the size asked
//   for, counted from its first frame), all of it in one call.
// - Streams follow their node: when it leaves the graph (unplugged, module
//   unloaded) the error callback reports device_not_available, and the
//   stream is never moved to another node. A broken connection reports a
//   backend-specific error.
//
// The virtual cable (VirtualCableProvider)
// - The cable is the host's own node: a stream with media class
//   Audio/Source, described "CABLE Output (Quenda)" (f32, 48 kHz, mono),
//   which call, recording and streaming programs pick as their microphone,
//   natively or through PipeWire's pulse server. The host presents it to
//   the engine as the render endpoint "CABLE Input (Quenda)": a render
//   stream built on it plays straight into the node, with no sink, monitor
//   or remap source in between. Its data callback runs on the host's data
//   thread, asked for each graph period's frames, at most its buffer size
//   per call.
// - With no render stream playing, the node stays in the graph and carries
//   silence, so that programs can select it while cleaning is off. While a
//   render stream plays it asks for a node latency of the stream's buffer
//   size and is processed even when nobody records it, so the render side
//   keeps a steady clock.
// - ensure_virtual_cable makes the node unless an Audio/Sink whose
//   description begins with "CABLE Input" exists (a driver's or another
//   program's) or the host's node is there. release_virtual_cable removes
//   it. A node belongs to its client's connection: a process that ends, even
//   killed, takes its cable with it, and a daemon that restarts comes back
//   without it (the engine's next lookup makes it again).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quenda/audio/device.hpp"

namespace quenda::audio {

struct PipeWireOptions {
  // The daemon's socket: a name in the runtime directory or an absolute
  // path; empty means libpipewire's own choice (PIPEWIRE_REMOTE, else
  // "pipewire-0" in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR).
  std::string remote;
  std::string app_name = "Quenda";
  // Longest wait for the daemon on any single request.
  std::chrono::milliseconds timeout{5000};
};

class PipeWireHost : public Host, public VirtualCableProvider {
 public:
  static std::shared_ptr<PipeWireHost> create(PipeWireOptions options = {});
  ~PipeWireHost() override;

  DeviceResult<std::vector<DevicePtr>> devices() override;
  DevicePtr default_capture_device() override;
  // Whether the daemon answers now (it connects, or reconnects, to ask).
  bool server_reachable() override;
  VirtualCableProvider* virtual_cable_provider() override { return this; }

  DeviceResult<bool> ensure_virtual_cable() override;
  void release_virtual_cable() override;

  // Graph periods in which the cable's node was not processed while a
  // render stream played on it: what its recorders got instead of audio
  // (PipeWire's own count of a late client).
  std::uint64_t render_underflows() const;

  // The graph's id of the host's cable node; none while there is none.
  std::optional<std::uint32_t> cable_node_id() const;
  // The node name (node.name) of a device of this backend; empty for other
  // devices.
  static std::string node_name_of(const Device& device);

  struct State;

 private:
  explicit PipeWireHost(PipeWireOptions options);
  std::shared_ptr<State> state_;
};

// Whether a PipeWire daemon answers at `options.remote` (a round trip within
// the time-out).
bool pipewire_daemon_answers(const PipeWireOptions& options);

}  // namespace quenda::audio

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
// notion of a supported buffer-size range, so every device reports 10 ms to
// 2 s (2 s is the server's default buffer). 10 ms is the shortest period
// worth asking for: a busy desktop's server does not keep a shorter buffer
// fed (bench/server-buffer-floor counts how often it runs dry at 5, 10 and
// 20 ms), and every period costs a wake-up of a real-time device thread on
// both sides of the socket. It is also the period of the Windows audio
// engine in shared mode. A request for less (the engine asks 128 frames of
// the cable) is clamped up to it by the caller.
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
//   buffer (tlength) of 2N frames and 1 ms refilled N frames at a time
//   (minreq), with no prebuffering (the server keeps two periods and the
//   shortest device latency it allows, on PipeWire as on PulseAudio), and
//   for capture a fragment (fragsize) of N frames, with latency adjustment
//   so that the device itself runs at that latency. The render data
//   callback is handed at most N frames per call, however much the server
//   asks for at once. The device default is taken as 10 ms.
// - Each stream's device thread asks for real-time scheduling
//   (quenda::rt::join_audio_scheduling) when its first callback runs; a
//   refusal leaves it at normal priority.
// - Wake-ups: a capture stream hands what arrived to the data callback once
//   it reaches the stream's next fragment boundary (fragments of the
//   requested buffer size, counted from its first frame), all of it in one
//   call, however many packets the server sent it in; a piece short of the
//   boundary waits for the next packet instead of going out on its own.
//   Streams keep no running timing updates (libpulse would otherwise ask the
//   server for them after every write and on a timer: another round trip,
//   and wake-up, per period); latency() asks for fresh timing when it is
//   called.
// - What a wake-up costs is mostly the wake-up itself, not the work: on a
//   busy virtual machine a thread woken from poll() costs about 0.1 ms of
//   CPU, a system call about a microsecond. A render stream wakes twice per
//   period: once for the server's request, and once a few milliseconds
//   later when the server releases the shared-memory block of the last
//   write (libpulse processes the release on this thread). A connection
//   without shared memory avoids the release but is worse: requests and
//   writes then travel over the socket in several pieces each, and the
//   thread woke about four times per period.
//
// The virtual cable (VirtualCableProvider)
// - Linux has no virtual cable driver to install, so this backend stands in
//   for one: when the server has no sink whose description begins with
//   "CABLE Input", ensure_virtual_cable loads a null sink described "CABLE
//   Input (Quenda)" (quenda_cable_input: float, 48 kHz, stereo, what the
//   engine writes without conversion) and a remap source over that sink's
//   monitor described "CABLE Output (Quenda)" (quenda_cable_output: float,
//   48 kHz, mono, a copy of the left channel: the engine writes the same
//   sample to every channel, so nothing is lost, and a microphone is mono),
//   which other programs pick as their microphone. Where another device
//   already has one of those names, ours takes the first free one of
//   name_2, name_3, ...; the source is built over the monitor of the sink
//   that our own module made, found by its module, never by name. A server
//   that makes each new device its default would hand them the cable as
//   speakers and microphone: such a switch is undone at once.
//   ensure_virtual_cable returns once the server lists both sides (waiting
//   up to 2 s each: PipeWire's pulse server answers a load a moment before
//   the device appears); a side that does not appear is an error, with
//   whatever was loaded unloaded again.
// - Both sides carry the property quenda.cable.owner, the mark of the run
//   that made them ("<boot id>/<process id>/<process start time>", see
//   own_cable_mark): a later run recognises a cable whose maker has ended
//   without removing it (killed, crashed).
// - Modules outlive the connection that loaded them, so the cable stays
//   until release_virtual_cable (the shell's exit) unloads it, or the server
//   ends. Only modules recorded when they were loaded (or taken over) are
//   unloaded, and only while the server still has, at the recorded index, a
//   module of the same name with the same arguments: after a server restart
//   the indexes belong to other modules.
// - A cable left by a run that has ended is taken over: ensure_virtual_cable
//   records it as this host's own (a whole one; pieces of one are unloaded
//   and a cable is made afresh), and release_virtual_cable removes it, also
//   when this run never used it. A cable whose maker still runs, or that
//   carries no mark (a driver, another program), is used as it is and never
//   removed.
// - A server that restarts comes back without the cable; the next
//   ensure_virtual_cable (the engine asks before every lookup) loads it
//   again.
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
  // The mark the cable's devices carry; empty means this process's own
  // (own_cable_mark). Tests give another run's.
  std::string cable_mark{};
};

// This process's cable mark: "<boot id>/<process id>/<start time>", the boot
// from /proc/sys/kernel/random/boot_id and the start time in clock ticks
// since boot, as /proc/<pid>/stat gives it: no other process of any boot has
// the same.
std::string own_cable_mark();
// Whether a cable mark names a run of this machine's boot that has ended:
// no process has its number, or the one that has started at another time.
// False for a mark of another machine or boot, or one that does not parse.
bool cable_mark_of_ended_run(const std::string& mark);

class PulseHost : public Host, public VirtualCableProvider {
 public:
  static std::shared_ptr<PulseHost> create(PulseOptions options = {});
  ~PulseHost() override;

  DeviceResult<std::vector<DevicePtr>> devices() override;
  DevicePtr default_capture_device() override;
  VirtualCableProvider* virtual_cable_provider() override { return this; }
  // Whether a connection to the server can be made (or the one made still
  // stands). Never spawns a server.
  bool server_reachable() override;

  DeviceResult<bool> ensure_virtual_cable() override;
  void release_virtual_cable() override;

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

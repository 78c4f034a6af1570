#include "quenda/audio/pulse_host.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/rt/realtime.hpp"

namespace quenda::audio {

namespace {

// Device layer errors from a libpulse error number.
DeviceError error_from_pa(int pa_errno, ErrorKind missing_kind) {
  switch (pa_errno) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return DeviceError(missing_kind);
    case PA_ERR_INVALID:
      return DeviceError(ErrorKind::invalid_argument);
    case PA_ERR_NOTSUPPORTED:
      return DeviceError(ErrorKind::stream_config_not_supported);
    default:
      return DeviceError::backend(std::string("PulseAudio: ") + pa_strerror(pa_errno));
  }
}

SampleFormat format_from_pa(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::i16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::i32;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::f32;
    default:
      return SampleFormat::unsupported;
  }
}

DefaultFormat default_format_from_spec(const pa_sample_spec& spec) {
  DefaultFormat f;
  f.channels = spec.channels;
  f.sample_rate = spec.rate;
  f.sample_format = format_from_pa(spec.format);
  // See pulse_host.hpp: 10 ms up to the server's 2 s default buffer.
  f.buffer_size_range = BufferSizeRange{pulse_default_buffer_frames(spec.rate), spec.rate * 2};
  return f;
}

// One threaded mainloop with one context connected to the server. All pa_*
// calls on it are made with its lock held (Lock below); its thread runs the
// callbacks.
class Connection {
 public:
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  static DeviceResult<std::unique_ptr<Connection>> open(const PulseOptions& options,
                                                        const char* thread_name) {
    std::unique_ptr<Connection> c(new Connection(options.timeout));
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return DeviceError::backend("PulseAudio: cannot create a mainloop");
    pa_threaded_mainloop_set_name(c->loop_, thread_name);
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), options.app_name.c_str());
    if (c->context_ == nullptr) return DeviceError::backend("PulseAudio: cannot create a context");
    pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return DeviceError::backend("PulseAudio: cannot start the mainloop thread");
    c->started_ = true;

    Lock lock(*c);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    // Never spawn a server: a missing server is a missing device list, not
    // something this process should start.
    if (pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return c->connect_error();
    bool ready = c->wait([&] {
      auto s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY) return c->connect_error();
    return c;
  }

  ~Connection() {
    if (loop_ == nullptr) return;
    if (started_) {
      {
        Lock lock(*this);
        if (context_ != nullptr) {
          pa_context_set_state_callback(context_, nullptr, nullptr);
          pa_context_disconnect(context_);
        }
      }
      // Joins the mainloop thread; must be called unlocked.
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // Lock held.
  bool good() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  int last_errno() const { return pa_context_errno(context_); }

  // Lock held, never on the mainloop thread. Waits until done() holds, the
  // context breaks or the time-out passes; returns done().
  template <class F>
  bool wait(F&& done) const {
    ensure(!pa_threaded_mainloop_in_thread(loop_), "a PulseAudio wait on its own mainloop thread");
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    return done();
  }

  // Lock held. Waits for an operation to finish; false when it did not (the
  // context broke or the time-out passed; the operation is then cancelled).
  bool finish(pa_operation* op) const {
    if (op == nullptr) return false;
    bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  DeviceError broken_error() const {
    return DeviceError::backend(std::string("PulseAudio: ") + pa_strerror(last_errno()));
  }

 private:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  DeviceError connect_error() const {
    int e = pa_context_errno(context_);
    if (e == PA_OK) e = PA_ERR_TIMEOUT;
    return DeviceError::backend(std::string("PulseAudio: cannot connect to the sound server: ") +
                                pa_strerror(e));
  }

  static void on_context_state(pa_context*, void* userdata) {
    auto* c = static_cast<Connection*>(userdata);
    pa_threaded_mainloop_signal(c->loop_, 0);
  }

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// The device property that marks the virtual cable's two sides as made by a
// run of this program, and by which run (see own_cable_mark).
constexpr const char* kCableMarkKey = "quenda.cable.owner";

// What enumeration learns about one sink or source.
struct EndpointInfo {
  DataFlow flow = DataFlow::render;
  std::string server_name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  bool monitor = false;
  // The module that made the device; PA_INVALID_INDEX when none did or the
  // server does not say.
  std::uint32_t owner_module = PA_INVALID_INDEX;
  // Sinks: the name of their monitor source.
  std::string monitor_source;
  // The cable mark it carries, if any.
  std::optional<std::string> cable_mark;
};

std::optional<std::string> cable_mark_of(const pa_proplist* properties) {
  const char* mark = properties != nullptr ? pa_proplist_gets(properties, kCableMarkKey) : nullptr;
  if (mark == nullptr) return std::nullopt;
  return std::string(mark);
}

EndpointInfo info_from(const pa_sink_info& i) {
  EndpointInfo e;
  e.flow = DataFlow::render;
  e.server_name = i.name ? i.name : "";
  if (i.description) e.description = i.description;
  e.spec = i.sample_spec;
  e.owner_module = i.owner_module;
  e.monitor_source = i.monitor_source_name ? i.monitor_source_name : "";
  e.cable_mark = cable_mark_of(i.proplist);
  return e;
}

EndpointInfo info_from(const pa_source_info& i) {
  EndpointInfo e;
  e.flow = DataFlow::capture;
  e.server_name = i.name ? i.name : "";
  if (i.description) e.description = i.description;
  e.spec = i.sample_spec;
  e.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  e.owner_module = i.owner_module;
  e.cable_mark = cable_mark_of(i.proplist);
  return e;
}

// Collects the items of an info-list or info-by-name operation.
struct Collector {
  explicit Collector(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  std::vector<EndpointInfo> items;
  bool failed = false;
  int error = PA_OK;

  template <class Info>
  static void on_info(pa_context* c, const Info* info, int eol, void* userdata) {
    auto* self = static_cast<Collector*>(userdata);
    if (eol < 0) {
      self->failed = true;
      self->error = pa_context_errno(c);
    } else if (eol == 0 && info != nullptr) {
      self->items.push_back(info_from(*info));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }
};

// The server's default sink and source, by their server names.
struct ServerDefaults {
  std::optional<std::string> sink;
  std::optional<std::string> source;
};

// Lock held. None when the server did not answer.
std::optional<ServerDefaults> server_defaults(const Connection& c) {
  struct Reply {
    pa_threaded_mainloop* loop;
    ServerDefaults defaults;
  } reply{c.loop(), {}};
  if (!c.finish(pa_context_get_server_info(
          c.context(),
          [](pa_context*, const pa_server_info* i, void* userdata) {
            auto* r = static_cast<Reply*>(userdata);
            if (i != nullptr && i->default_sink_name != nullptr) r->defaults.sink = i->default_sink_name;
            if (i != nullptr && i->default_source_name != nullptr)
              r->defaults.source = i->default_source_name;
            pa_threaded_mainloop_signal(r->loop, 0);
          },
          &reply)))
    return std::nullopt;
  return reply.defaults;
}

// Why an enumeration request gave no list.
DeviceError query_error(const Connection& c, const Collector& collector) {
  if (!c.good()) return c.broken_error();
  if (collector.failed && collector.error != PA_OK)
    return DeviceError::backend(std::string("PulseAudio: ") + pa_strerror(collector.error));
  return DeviceError::backend("PulseAudio: the server did not answer in time");
}

// Lock held. Every sink and every source (monitors included).
struct Listing {
  std::vector<EndpointInfo> sinks;
  std::vector<EndpointInfo> sources;
};
DeviceResult<Listing> list_all(const Connection& c) {
  Collector sinks{c.loop()};
  if (!c.finish(pa_context_get_sink_info_list(c.context(), &Collector::on_info<pa_sink_info>, &sinks)) ||
      sinks.failed)
    return query_error(c, sinks);
  Collector sources{c.loop()};
  if (!c.finish(
          pa_context_get_source_info_list(c.context(), &Collector::on_info<pa_source_info>, &sources)) ||
      sources.failed)
    return query_error(c, sources);
  return Listing{std::move(sinks.items), std::move(sources.items)};
}

}  // namespace

std::uint32_t pulse_default_buffer_frames(std::uint32_t sample_rate) {
  return std::max<std::uint32_t>(1, sample_rate / 100);
}

namespace {

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// A process's start time since boot (field 22 of its stat line, after the
// command name in parentheses, which may itself hold anything); none when
// there is no such process.
std::optional<std::string> process_start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  return field;
}

std::string cable_mark_for(const std::string& boot, long pid, const std::string& start_time) {
  return boot + "/" + std::to_string(pid) + "/" + start_time;
}

}  // namespace

std::string own_cable_mark() {
  const long pid = static_cast<long>(::getpid());
  return cable_mark_for(boot_id(), pid, process_start_time(pid).value_or("0"));
}

bool cable_mark_of_ended_run(const std::string& mark) {
  const auto first = mark.find('/');
  const auto second = first == std::string::npos ? first : mark.find('/', first + 1);
  if (second == std::string::npos) return false;
  // Another machine's (a server reached over the network) or unreadable:
  // whether its run still goes on cannot be told here.
  const std::string boot = boot_id();
  if (boot.empty() || mark.compare(0, first, boot) != 0) return false;
  long pid = 0;
  try {
    std::size_t used = 0;
    pid = std::stol(mark.substr(first + 1, second - first - 1), &used);
    if (used != second - first - 1 || pid <= 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  // The process is gone, or its number now belongs to a process that
  // started at another time.
  const auto start_time = process_start_time(pid);
  return !start_time || cable_mark_for(boot, pid, *start_time) != mark;
}

// ---------------------------------------------------------------------------
// Host state: options and the shared control connection.

struct PulseHost::State {
  explicit State(PulseOptions o)
      : options(std::move(o)),
        cable_mark(options.cable_mark.empty() ? own_cable_mark() : options.cable_mark) {}

  PulseOptions options;
  // The mark this host's cable carries.
  std::string cable_mark;
  // Shared with the render streams, which may outlive the host.
  std::shared_ptr<std::atomic<std::uint64_t>> render_underflows =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex;  // guards `control` and `cable`, and serialises requests
  std::unique_ptr<Connection> control;

  // A module this host loaded for the virtual cable, as the server showed it.
  struct LoadedModule {
    std::uint32_t index;
    std::string name;
    std::string argument;
  };
  // The cable's modules, in the order they were loaded; empty when this host
  // made none (or released them).
  std::vector<LoadedModule> cable;

  // Runs fn(connection) with the control connection locked, connecting (or
  // reconnecting after a break, e.g. a server restart) first.
  template <class F>
  auto with_control(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    std::lock_guard<std::mutex> guard(mutex);
    if (control) {
      bool good;
      {
        Connection::Lock lock(*control);
        good = control->good();
      }
      if (!good) control.reset();
    }
    if (!control) {
      auto c = Connection::open(options, "quenda-pa-ctl");
      if (!c) return c.error();
      control = std::move(c).value();
    }
    Connection::Lock lock(*control);
    return fn(*control);
  }
};

namespace {

// ---------------------------------------------------------------------------
// Streams

// One stream on a connection of its own (see pulse_host.hpp). T is the
// sample type the data callback sees.
template <class T>
class PulseStream final : public Stream {
 public:
  static DeviceResult<StreamPtr> build(const PulseHost::State& host, const EndpointInfo& device,
                                       DataFlow flow, const StreamConfig& config, CaptureFn<T> capture,
                                       RenderFn<T> render, ErrorCallback error) {
    const PulseOptions& options = host.options;
    std::unique_ptr<PulseStream> stream(
        new PulseStream(flow, config, std::move(capture), std::move(render), std::move(error)));
    stream->underflows_ = host.render_underflows;
    if (auto r = stream->connect(options, device); !r) return r.error();
    return StreamPtr(std::move(stream));
  }

  ~PulseStream() override {
    // Set before taking the mainloop lock: a device thread whose callbacks
    // keep it busy (a data callback slower than real time, on a real-time
    // thread) would otherwise hand the lock straight back to itself and
    // keep this waiter out. With the flag set the callbacks return at once.
    stopping_.store(true, std::memory_order_relaxed);
    if (connection_) {
      Connection::Lock lock(*connection_);
      closing_ = true;
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // Disconnects and joins the device thread; no callback runs after this.
    connection_.reset();
  }

  DeviceResult<void> play() override {
    Connection::Lock lock(*connection_);
    if (failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return DeviceError(ErrorKind::stream_device_lost);
    playing_ = true;
    struct Outcome {
      pa_threaded_mainloop* loop;
      int success = -1;
    } outcome{connection_->loop()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* o = static_cast<Outcome*>(userdata);
          o->success = success;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &outcome);
    const bool finished = connection_->finish(op);
    if (finished && outcome.success == 1) return {};
    playing_ = false;
    if (failed_ || !connection_->good() || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return DeviceError(ErrorKind::stream_device_lost);
    if (!finished) return DeviceError::backend("PulseAudio: the server did not answer in time");
    return error_from_pa(connection_->last_errno(), ErrorKind::stream_device_lost);
  }

  // Asks the server for fresh timing first: streams keep no running timing
  // updates (see connect).
  std::optional<std::chrono::microseconds> latency() const override {
    Connection::Lock lock(*connection_);
    if (stream_ == nullptr) return std::nullopt;
    pa_operation* op = pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        connection_->loop());
    if (!connection_->finish(op)) return std::nullopt;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0) return std::nullopt;
    return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
  }

  std::optional<std::uint32_t> granted_buffer_frames() const override {
    Connection::Lock lock(*connection_);
    if (stream_ == nullptr) return std::nullopt;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (attr == nullptr) return std::nullopt;
    const std::uint32_t bytes = flow_ == DataFlow::render ? attr->tlength : attr->fragsize;
    return static_cast<std::uint32_t>(bytes / frame_bytes_);
  }

 private:
  // Frames handed to the data callback at most per call.
  static constexpr std::size_t kScratchFrames = 4096;

  PulseStream(DataFlow flow, const StreamConfig& config, CaptureFn<T> capture, RenderFn<T> render,
              ErrorCallback error)
      : flow_(flow),
        config_(config),
        capture_(std::move(capture)),
        render_(std::move(render)),
        error_(std::move(error)),
        frame_bytes_(sizeof(T) * config.channels),
        scratch_(kScratchFrames * config.channels) {}

  static pa_sample_format_t pa_format() {
    if constexpr (std::is_same_v<T, std::int16_t>) return PA_SAMPLE_S16LE;
    else if constexpr (std::is_same_v<T, std::int32_t>) return PA_SAMPLE_S32LE;
    else return PA_SAMPLE_FLOAT32LE;
  }

  DeviceResult<void> connect(const PulseOptions& options, const EndpointInfo& device) {
    pa_sample_spec spec{pa_format(), config_.sample_rate, static_cast<std::uint8_t>(0)};
    if (config_.channels == 0 || config_.channels > PA_CHANNELS_MAX)
      return DeviceError(ErrorKind::stream_config_not_supported);
    spec.channels = static_cast<std::uint8_t>(config_.channels);
    if (!pa_sample_spec_valid(&spec)) return DeviceError(ErrorKind::stream_config_not_supported);
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr)
      return DeviceError(ErrorKind::stream_config_not_supported);

    auto c = Connection::open(options, flow_ == DataFlow::render ? "quenda-render" : "quenda-capture");
    if (!c) return c.error();
    connection_ = std::move(c).value();

    Connection::Lock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(),
                            flow_ == DataFlow::render ? "Quenda output" : "Quenda input", &spec, &map);
    if (stream_ == nullptr) return error_from_pa(connection_->last_errno(), ErrorKind::device_not_available);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);

    const std::uint32_t frames = std::max<std::uint32_t>(
        1, config_.buffer_size.fixed_frames.value_or(pulse_default_buffer_frames(config_.sample_rate)));
    period_frames_ = std::min<std::size_t>(frames, kScratchFrames);
    const std::uint32_t bytes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{frames} * frame_bytes_, std::uint64_t{1} << 30));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Without ADJUST_LATENCY and explicit sizes the server picks a 2 s
    // buffer (null sinks keep it), far too long for live speech.
    // No automatic timing updates: with them libpulse asks the server for
    // the stream's timing after every write and on a timer, a round trip
    // (and a wake-up of this thread) more per period for figures only
    // latency() reads; it asks for them itself.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    int rc;
    if (flow_ == DataFlow::render) {
      // Two periods in the server, refilled one period at a time. No
      // prebuffering: with the default (prebuf = tlength) every reply that
      // comes a little late stops playback until the whole target buffer is
      // full again, so the server plays silence it never asked the data
      // callback for, the callback is asked for fewer frames than the device
      // plays and whatever feeds it backs up. With prebuf 0 a late reply
      // costs only the late frames and the request rate stays the device's.
      // The target buffer is two periods plus a sliver: with latency
      // adjustment both servers read what the target holds beyond two
      // refills as twice the latency wanted of the device, which they clamp
      // up to what it can do (a null sink keeps half a millisecond), and
      // hold two periods plus that. PulseAudio reads a target of exactly
      // two periods the same way, but PipeWire's pulse server reads it as a
      // device latency of a whole period and holds three periods, 10 ms
      // more at 10 ms periods.
      const auto sliver =
          static_cast<std::uint32_t>(frame_bytes_ * std::max<std::uint32_t>(1, config_.sample_rate / 2000));
      attr.tlength = bytes * 2 + 2 * sliver;
      attr.minreq = bytes;
      pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
      attr.prebuf = 0;
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(stream_, device.server_name.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.fragsize = bytes;
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(stream_, device.server_name.c_str(), &attr, flags);
    }
    if (rc < 0) return error_from_pa(connection_->last_errno(), ErrorKind::device_not_available);
    const bool ready = connection_->wait([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready) {
      if (!connection_->good()) return connection_->broken_error();
      return DeviceError::backend("PulseAudio: the server did not answer in time");
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return error_from_pa(connection_->last_errno(), ErrorKind::device_not_available);
    ready_ = true;
    return {};
  }

  // --- Device thread (mainloop lock held) ---------------------------------

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    const auto state = pa_stream_get_state(s);
    if (PA_STREAM_IS_GOOD(state) || !self->ready_ || self->closing_ || self->failed_) return;
    self->failed_ = true;
    // A killed stream means its device went away; a broken context means the
    // server did.
    const bool server_gone = !self->connection_->good();
    const DeviceError error =
        server_gone ? self->connection_->broken_error() : DeviceError(ErrorKind::device_not_available);
    if (self->error_) self->error_(error);
  }

  static void on_read(pa_stream* s, std::size_t readable, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!self->scheduled_) {
      self->scheduled_ = true;  // see on_write
      rt::join_audio_scheduling(static_cast<std::uint32_t>(self->period_frames_), self->config_.sample_rate);
    }
    // libpulse calls this once per packet the server sent, and one wake-up
    // of this thread may bring two or more (a source that runs at half the
    // fragment sends two halves). What they carry is gathered here and
    // handed to the data callback, all in one call, once it reaches the
    // stream's next fragment boundary (a whole fragment when the packets
    // keep to the fragments): one call, and so one wake-up of whatever the
    // callback feeds (a futex wake of the denoiser thread, and that thread's
    // own wake-up), per fragment instead of per packet. A piece short of the
    // boundary waits for the next packet rather than going out on its own:
    // the fragment is what the caller asked to be handed at a time (the
    // engine asks 10 ms, its denoiser's hop, counted like the fragments from
    // the stream's first frame), so such a piece would only wake the
    // consumer to find its hop still incomplete, while a piece that reaches
    // the boundary completes one and goes out at once, however the server
    // cut its packets.
    // `readable` is everything queued, so the queue is drained without a
    // last peek that finds it empty (each libpulse call costs a system call
    // for its fork check).
    const bool deliver = self->playing_ && !self->failed_ && !self->stopping_.load(std::memory_order_relaxed);
    while (readable > 0) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      // A null pointer with a length is a hole in the recording: nothing to
      // deliver for it.
      if (data != nullptr && deliver) self->gather(static_cast<const std::byte*>(data), nbytes);
      pa_stream_drop(s);
      readable -= std::min(readable, nbytes);
    }
    if (deliver && self->handed_frames_ % self->period_frames_ + self->filled_bytes_ / self->frame_bytes_ >=
                       self->period_frames_)
      self->hand_out();
  }

  // Copies captured bytes into the aligned scratch block, handing out whole
  // frames whenever it is full.
  void gather(const std::byte* data, std::size_t nbytes) {
    auto* scratch = reinterpret_cast<std::byte*>(scratch_.data());
    const std::size_t capacity = scratch_.size() * sizeof(T);
    while (nbytes > 0) {
      const std::size_t take = std::min(nbytes, capacity - filled_bytes_);
      std::memcpy(scratch + filled_bytes_, data, take);
      filled_bytes_ += take;
      data += take;
      nbytes -= take;
      if (filled_bytes_ == capacity) hand_out();
    }
  }

  // Hands the whole frames gathered to the data callback; a frame split
  // across two fragments stays until the rest of it comes.
  void hand_out() {
    auto* scratch = reinterpret_cast<std::byte*>(scratch_.data());
    const std::size_t whole = filled_bytes_ - filled_bytes_ % frame_bytes_;
    if (whole == 0) return;
    capture_(std::span<const T>(scratch_.data(), whole / sizeof(T)));
    handed_frames_ += whole / frame_bytes_;
    const std::size_t rest = filled_bytes_ - whole;
    if (rest > 0) std::memmove(scratch, scratch + whole, rest);
    filled_bytes_ = rest;
  }

  // The server ran out of this stream's data and played silence. Only
  // counted once playing: before play() the stream is corked.
  static void on_underflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->playing_ && self->underflows_) self->underflows_->fetch_add(1, std::memory_order_relaxed);
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!self->scheduled_) {
      // This mainloop thread is the stream's device thread: give it the
      // same real-time class as the rest of the audio path, so that a busy
      // machine does not make it miss the server's requests. A refusal only
      // leaves it at normal priority.
      self->scheduled_ = true;
      rt::join_audio_scheduling(static_cast<std::uint32_t>(self->period_frames_), self->config_.sample_rate);
    }
    std::size_t frames = nbytes / self->frame_bytes_;
    const bool deliver = self->playing_ && !self->failed_ && !self->stopping_.load(std::memory_order_relaxed);
    while (frames > 0) {
      // The request goes back in one write (as much of it as the scratch
      // block holds): each write is a message to the server and a
      // shared-memory block it releases later with another, which wakes
      // this thread. A server whose period is not the requested one
      // (PipeWire runs 512-frame quanta against a 480-frame request) would
      // otherwise cost two of each per request.
      const std::size_t block = std::min(frames, kScratchFrames);
      for (std::size_t done = 0; done < block;) {
        // One period per call at most: the server asks for several at once
        // after a delay, and a consumer that sizes its buffering by the
        // first request it sees (the engine's render side does) must see
        // the period.
        const std::size_t n = std::min(block - done, self->period_frames_);
        std::span<T> out(self->scratch_.data() + done * self->config_.channels, n * self->config_.channels);
        // Until play() the server still asks for its prebuffer: that is
        // silence, so that the data callback never runs before play().
        if (deliver) self->render_(out);
        else std::fill(out.begin(), out.end(), T{});
        done += n;
      }
      if (pa_stream_write(s, self->scratch_.data(), block * self->frame_bytes_, nullptr, 0,
                          PA_SEEK_RELATIVE) < 0)
        return;
      frames -= block;
    }
  }

  const DataFlow flow_;
  const StreamConfig config_;
  CaptureFn<T> capture_;
  RenderFn<T> render_;
  ErrorCallback error_;
  const std::size_t frame_bytes_;
  std::vector<T> scratch_;
  std::size_t filled_bytes_ = 0;
  // Capture: frames handed to the data callback so far.
  std::uint64_t handed_frames_ = 0;
  // The requested buffer size: frames per data callback call at most
  // (render), the fragment handed out at once (capture).
  std::size_t period_frames_ = kScratchFrames;

  std::shared_ptr<std::atomic<std::uint64_t>> underflows_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  // Written under the mainloop lock, read on the device thread (which holds
  // it while running callbacks).
  bool ready_ = false;
  bool playing_ = false;
  bool failed_ = false;
  bool closing_ = false;
  bool scheduled_ = false;  // device thread only
  std::atomic<bool> stopping_{false};
};

}  // namespace

// ---------------------------------------------------------------------------
// Devices

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseHost::State> host, EndpointInfo info)
      : host_(std::move(host)), info_(std::move(info)) {}

  const std::string& server_name() const { return info_.server_name; }

  DeviceResult<DataFlow> data_flow() const override { return info_.flow; }

  DeviceResult<std::string> name() const override {
    if (!info_.description) return DeviceError::backend("PulseAudio: the device has no description");
    return *info_.description;
  }

  // Asked of the server again, so a device that went away since the
  // enumeration reports it.
  DeviceResult<DefaultFormat> default_format() const override {
    return host_->with_control([&](Connection& c) -> DeviceResult<DefaultFormat> {
      Collector collector{c.loop()};
      pa_operation* op =
          info_.flow == DataFlow::render
              ? pa_context_get_sink_info_by_name(c.context(), info_.server_name.c_str(),
                                                 &Collector::on_info<pa_sink_info>, &collector)
              : pa_context_get_source_info_by_name(c.context(), info_.server_name.c_str(),
                                                   &Collector::on_info<pa_source_info>, &collector);
      if (!c.finish(op))
        return c.good() ? DeviceError::backend("PulseAudio: no answer in time") : c.broken_error();
      if (collector.failed || collector.items.empty())
        return collector.error == PA_ERR_NOENTITY || collector.error == PA_OK
                   ? DeviceError(ErrorKind::device_not_available)
                   : error_from_pa(collector.error, ErrorKind::device_not_available);
      return default_format_from_spec(collector.items.front().spec);
    });
  }

  DeviceResult<StreamPtr> build_capture_stream(const StreamConfig& config, CaptureDataCallback data,
                                               ErrorCallback error) override {
    if (info_.flow != DataFlow::capture) return DeviceError(ErrorKind::stream_type_not_supported);
    return std::visit(
        [&]<class T>(CaptureFn<T>& fn) {
          return PulseStream<T>::build(*host_, info_, DataFlow::capture, config, std::move(fn), RenderFn<T>{},
                                       std::move(error));
        },
        data);
  }

  DeviceResult<StreamPtr> build_render_stream(const StreamConfig& config, RenderDataCallback data,
                                              ErrorCallback error) override {
    if (info_.flow != DataFlow::render) return DeviceError(ErrorKind::stream_type_not_supported);
    return std::visit(
        [&]<class T>(RenderFn<T>& fn) {
          return PulseStream<T>::build(*host_, info_, DataFlow::render, config, CaptureFn<T>{}, std::move(fn),
                                       std::move(error));
        },
        data);
  }

 private:
  std::shared_ptr<PulseHost::State> host_;
  EndpointInfo info_;
};

// ---------------------------------------------------------------------------
// Host

std::uint64_t PulseHost::render_underflows() const {
  return state_->render_underflows->load(std::memory_order_relaxed);
}

PulseHost::PulseHost(PulseOptions options) : state_(std::make_shared<State>(std::move(options))) {}

PulseHost::~PulseHost() = default;

std::shared_ptr<PulseHost> PulseHost::create(PulseOptions options) {
  return std::shared_ptr<PulseHost>(new PulseHost(std::move(options)));
}

DeviceResult<std::vector<DevicePtr>> PulseHost::devices() {
  auto infos = state_->with_control([&](Connection& c) -> DeviceResult<std::vector<EndpointInfo>> {
    auto listing = list_all(c);
    if (!listing) return listing.error();
    std::vector<EndpointInfo> all = std::move(listing->sinks);
    for (auto& s : listing->sources)
      if (!s.monitor) all.push_back(std::move(s));
    return all;
  });
  if (!infos) return infos.error();
  std::vector<DevicePtr> out;
  out.reserve(infos->size());
  for (auto& info : *infos) out.push_back(std::make_shared<PulseDevice>(state_, std::move(info)));
  return out;
}

DevicePtr PulseHost::default_capture_device() {
  auto info = state_->with_control([&](Connection& c) -> DeviceResult<std::optional<EndpointInfo>> {
    const auto defaults = server_defaults(c);
    if (!defaults) return c.broken_error();
    if (!defaults->source) return std::optional<EndpointInfo>{};
    Collector collector{c.loop()};
    if (!c.finish(pa_context_get_source_info_by_name(c.context(), defaults->source->c_str(),
                                                     &Collector::on_info<pa_source_info>, &collector)) ||
        collector.failed || collector.items.empty())
      return std::optional<EndpointInfo>{};
    // A monitor is not a microphone, even when the server falls back to one
    // as its default source.
    if (collector.items.front().monitor) return std::optional<EndpointInfo>{};
    return std::optional<EndpointInfo>(std::move(collector.items.front()));
  });
  if (!info || !info->has_value()) return nullptr;
  return std::make_shared<PulseDevice>(state_, std::move(**info));
}

// ---------------------------------------------------------------------------
// The virtual cable stand-in (see pulse_host.hpp)

namespace {

using LoadedModule = PulseHost::State::LoadedModule;

constexpr const char* kCablePrefix = "CABLE Input";
constexpr const char* kCableSinkModule = "module-null-sink";
constexpr const char* kCableSourceModule = "module-remap-source";
constexpr const char* kCableSink = "quenda_cable_input";
constexpr const char* kCableSource = "quenda_cable_output";

std::string cable_sink_argument(const std::string& sink, const std::string& mark) {
  return "sink_name=" + sink +
         " format=float32le rate=48000 channels=2 sink_properties='device.description=\"" +
         VirtualCableProvider::kInputName + "\" " + kCableMarkKey + "=" + mark + "'";
}

// The mono capture side copies the left channel rather than mixing the two
// (the engine writes the same sample to both): PulseAudio would average
// them, but PipeWire's pulse server adds them at -3 dB each, which made the
// cable 3 dB louder than what the engine wrote, and clip earlier.
std::string cable_source_argument(const std::string& master, const std::string& source,
                                  const std::string& mark) {
  return "master=" + master + " source_name=" + source +
         " format=float32le rate=48000 channels=1 master_channel_map=front-left channel_map=mono"
         " source_properties='device.description=\"" +
         VirtualCableProvider::kOutputName + "\" " + kCableMarkKey + "=" + mark + "'";
}

// Lock held. Makes `name` the server's default sink (or source) again.
void set_default(const Connection& c, bool sink, const std::string& name) {
  struct Outcome {
    pa_threaded_mainloop* loop;
  } outcome{c.loop()};
  const auto done = [](pa_context*, int, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Outcome*>(userdata)->loop, 0);
  };
  (void)c.finish(sink ? pa_context_set_default_sink(c.context(), name.c_str(), done, &outcome)
                      : pa_context_set_default_source(c.context(), name.c_str(), done, &outcome));
}

// Why a request on the control connection gave no answer.
DeviceError no_answer(const Connection& c) {
  return c.good() ? DeviceError::backend("PulseAudio: the server did not answer in time") : c.broken_error();
}

// Lock held. Loads a module; its index.
DeviceResult<std::uint32_t> load_module(const Connection& c, const char* name, const std::string& argument) {
  struct Outcome {
    pa_threaded_mainloop* loop;
    std::uint32_t index = PA_INVALID_INDEX;
  } outcome{c.loop()};
  pa_operation* op = pa_context_load_module(
      c.context(), name, argument.c_str(),
      [](pa_context*, std::uint32_t index, void* userdata) {
        auto* o = static_cast<Outcome*>(userdata);
        o->index = index;
        pa_threaded_mainloop_signal(o->loop, 0);
      },
      &outcome);
  if (!c.finish(op)) return no_answer(c);
  if (outcome.index == PA_INVALID_INDEX)
    return DeviceError::backend(std::string("PulseAudio: the server did not load ") + name + ": " +
                                pa_strerror(c.last_errno()));
  return outcome.index;
}

// Lock held. The name and arguments of the module at `index`; none when
// there is no such module (or no answer).
std::optional<std::pair<std::string, std::string>> module_at(const Connection& c, std::uint32_t index) {
  struct Found {
    pa_threaded_mainloop* loop;
    std::optional<std::pair<std::string, std::string>> module;
  } found{c.loop(), std::nullopt};
  pa_operation* op = pa_context_get_module_info(
      c.context(), index,
      [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
        auto* f = static_cast<Found*>(userdata);
        if (eol == 0 && info != nullptr)
          f->module.emplace(info->name ? info->name : "", info->argument ? info->argument : "");
        pa_threaded_mainloop_signal(f->loop, 0);
      },
      &found);
  if (!c.finish(op)) return std::nullopt;
  return found.module;
}

// Lock held. Whether the server still has the module as it was loaded.
bool still_loaded(const Connection& c, const LoadedModule& m) {
  const auto now = module_at(c, m.index);
  return now && now->first == m.name && now->second == m.argument;
}

// Lock held. Unloads the module at `index`; false when the server refused or
// did not answer.
bool unload_module(const Connection& c, std::uint32_t index) {
  struct Outcome {
    pa_threaded_mainloop* loop;
    int success = 0;
  } outcome{c.loop()};
  pa_operation* op = pa_context_unload_module(
      c.context(), index,
      [](pa_context*, int success, void* userdata) {
        auto* o = static_cast<Outcome*>(userdata);
        o->success = success;
        pa_threaded_mainloop_signal(o->loop, 0);
      },
      &outcome);
  return c.finish(op) && outcome.success == 1;
}

// Lock held. Unloads the recorded modules, last loaded first (the source
// reads the sink's monitor), each only if the server still has it as it was
// loaded.
void unload_recorded(const Connection& c, const std::vector<LoadedModule>& modules) {
  for (auto m = modules.rbegin(); m != modules.rend(); ++m)
    if (still_loaded(c, *m)) (void)unload_module(c, m->index);
}

// Lock held. The module that made a marked device, when it is one of the
// cable's kind.
std::optional<LoadedModule> maker_of(const Connection& c, const EndpointInfo& device, const char* kind) {
  if (device.owner_module == PA_INVALID_INDEX) return std::nullopt;
  const auto module = module_at(c, device.owner_module);
  if (!module || module->first != kind) return std::nullopt;
  return LoadedModule{device.owner_module, module->first, module->second};
}

// Lock held. The cable of runs that ended without removing it (killed, or
// crashed): devices that carry the cable mark of a process of this
// machine's boot that is gone. A whole cable (a sink and the source made
// over its monitor by the same run) is taken over: returned, sink module
// first, for the caller to record as its own. Any other piece of such a
// cable is unloaded. Devices without the mark, or with a live run's, are
// never touched.
std::vector<LoadedModule> take_over_ended_runs(const Connection& c, const Listing& listing) {
  struct Piece {
    const EndpointInfo* device;
    LoadedModule module;
  };
  std::vector<Piece> sinks, sources;
  for (const auto& s : listing.sinks)
    if (s.cable_mark && cable_mark_of_ended_run(*s.cable_mark))
      if (auto m = maker_of(c, s, kCableSinkModule)) sinks.push_back({&s, std::move(*m)});
  for (const auto& s : listing.sources)
    if (s.cable_mark && cable_mark_of_ended_run(*s.cable_mark))
      if (auto m = maker_of(c, s, kCableSourceModule)) sources.push_back({&s, std::move(*m)});

  std::vector<LoadedModule> taken;
  for (const auto& sink : sinks) {
    if (!taken.empty()) break;
    for (const auto& source : sources) {
      if (source.module.argument == cable_source_argument(sink.device->monitor_source,
                                                          source.device->server_name,
                                                          *sink.device->cable_mark)) {
        taken = {sink.module, source.module};
        break;
      }
    }
  }
  const auto kept = [&](const LoadedModule& m) {
    return std::any_of(taken.begin(), taken.end(), [&](const LoadedModule& t) { return t.index == m.index; });
  };
  for (const auto& source : sources)
    if (!kept(source.module)) (void)unload_module(c, source.module.index);
  for (const auto& sink : sinks)
    if (!kept(sink.module)) (void)unload_module(c, sink.module.index);
  return taken;
}

// `wanted`, or the first of wanted_2, wanted_3, ... that no device has.
std::string free_name(const std::vector<EndpointInfo>& devices, const std::string& wanted) {
  const auto taken = [&](const std::string& name) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const EndpointInfo& d) { return d.server_name == name; });
  };
  std::string name = wanted;
  for (int n = 2; taken(name); ++n) name = wanted + "_" + std::to_string(n);
  return name;
}

// Lock held. Waits up to 2 s for the device that module `index` made (a
// server may answer a load before it lists the module's device: PipeWire's
// pulse server makes it a moment later). Found by its maker, never by name
// alone, which another device may hold; by name and mark only where the
// server does not say who made its devices.
std::optional<EndpointInfo> wait_for_made(const Connection& c, bool sink, std::uint32_t index,
                                          const std::string& name, const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (auto listing = list_all(c)) {
      for (auto& d : sink ? listing->sinks : listing->sources) {
        if (d.owner_module == index ||
            (d.owner_module == PA_INVALID_INDEX && d.server_name == name && d.cable_mark == mark))
          return std::move(d);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline || !c.good()) return std::nullopt;
    pa_threaded_mainloop_unlock(c.loop());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pa_threaded_mainloop_lock(c.loop());
  }
}

}  // namespace

bool PulseHost::server_reachable() {
  return state_->with_control([](Connection&) -> DeviceResult<bool> { return true; }).ok();
}

DeviceResult<bool> PulseHost::ensure_virtual_cable() {
  return state_->with_control([&](Connection& c) -> DeviceResult<bool> {
    // Ours, still there as it was made: nothing to do. Pieces of it that are
    // left (another program unloaded the rest) go before it is made again;
    // a restarted server took all of it.
    if (!state_->cable.empty()) {
      if (std::all_of(state_->cable.begin(), state_->cable.end(),
                      [&](const State::LoadedModule& m) { return still_loaded(c, m); }))
        return false;
      unload_recorded(c, std::exchange(state_->cable, {}));
    }
    auto listing = list_all(c);
    if (!listing) return listing.error();
    state_->cable = take_over_ended_runs(c, *listing);
    if (!state_->cable.empty()) return false;
    for (const auto& sink : listing->sinks)
      if (sink.description && sink.description->starts_with(kCablePrefix) &&
          !(sink.cable_mark && cable_mark_of_ended_run(*sink.cable_mark)))
        return false;

    const std::string& mark = state_->cable_mark;
    const auto defaults_before = server_defaults(c);
    std::vector<State::LoadedModule> loaded;
    // Nothing half made stays behind.
    const auto fail = [&](DeviceError error) -> DeviceResult<bool> {
      unload_recorded(c, loaded);
      return error;
    };
    const std::string sink_name = free_name(listing->sinks, kCableSink);
    const std::string sink_argument = cable_sink_argument(sink_name, mark);
    auto sink_index = load_module(c, kCableSinkModule, sink_argument);
    if (!sink_index) return fail(sink_index.error());
    loaded.push_back({*sink_index, kCableSinkModule, sink_argument});
    const auto sink = wait_for_made(c, true, *sink_index, sink_name, mark);
    if (!sink || sink->monitor_source.empty())
      return fail(DeviceError::backend("PulseAudio: the cable's sink did not appear"));
    // Over the monitor of the sink just made, whatever its name: a sink of
    // the name asked for may be another program's.
    const std::string source_name = free_name(listing->sources, kCableSource);
    const std::string source_argument = cable_source_argument(sink->monitor_source, source_name, mark);
    auto source_index = load_module(c, kCableSourceModule, source_argument);
    if (!source_index) return fail(source_index.error());
    loaded.push_back({*source_index, kCableSourceModule, source_argument});
    if (!wait_for_made(c, false, *source_index, source_name, mark))
      return fail(DeviceError::backend("PulseAudio: the cable's source did not appear"));

    // A server that makes every new device its default (for one,
    // module-switch-on-connect with ignore_virtual=no) would send other
    // programs' sound into the cable and give them its recording side as
    // their microphone: such a switch is undone.
    const auto defaults_after = server_defaults(c);
    if (defaults_before && defaults_after) {
      if (defaults_after->sink == sink->server_name && defaults_before->sink &&
          *defaults_before->sink != sink->server_name)
        set_default(c, true, *defaults_before->sink);
      if (defaults_after->source == source_name && defaults_before->source &&
          *defaults_before->source != source_name)
        set_default(c, false, *defaults_before->source);
    }
    state_->cable = std::move(loaded);
    return true;
  });
}

void PulseHost::release_virtual_cable() {
  std::vector<State::LoadedModule> modules;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    modules = std::exchange(state_->cable, {});
  }
  // Without a server to ask, the modules went with it.
  (void)state_->with_control([&](Connection& c) -> DeviceResult<bool> {
    unload_recorded(c, modules);
    // A cable that a killed run left, even when this run never used it.
    if (auto listing = list_all(c)) unload_recorded(c, take_over_ended_runs(c, *listing));
    return true;
  });
}

std::string PulseHost::server_name_of(const Device& device) {
  if (auto* pulse = dynamic_cast<const PulseDevice*>(&device)) return pulse->server_name();
  return {};
}

}  // namespace quenda::audio

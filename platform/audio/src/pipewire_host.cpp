#include "quenda/audio/pipewire_host.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/rt/realtime.hpp"

namespace quenda::audio {

namespace {

constexpr const char* kCablePrefix = "CABLE Input";
constexpr std::uint32_t kCableRate = 48000;
constexpr std::uint32_t kCableChannels = 1;
// The graph's periods a stream may ask for (see pipewire_host.hpp). The
// graph runs every node linked together at the shortest period any of them
// asks, so a short request costs every client of it a wake-up per period:
// 256 frames (5.3 ms at 48 kHz) is the shortest asked for. The longest is
// also the most frames one process call can ask of a stream.
constexpr std::uint32_t kMinPeriodFrames = 256;
constexpr std::uint32_t kMaxPeriodFrames = 8192;
// The data thread that a host's streams and cable share.
constexpr const char* kDataThreadName = "quenda-audio";

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

DeviceError backend_error(const std::string& what) { return DeviceError::backend("PipeWire: " + what); }

std::string prop(const spa_dict* props, const char* key) {
  const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return v != nullptr ? v : "";
}

// The "name" of a metadata value such as { "name": "alsa_input.usb-..." }.
std::string json_name(const char* value) {
  if (value == nullptr) return {};
  spa_json it[2];
  spa_json_init(&it[0], value, std::strlen(value));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[1024];
      if (spa_json_get_string(&it[1], name, sizeof name) > 0) return name;
      return {};
    }
    const char* skip;
    if (spa_json_next(&it[1], &skip) <= 0) return {};
  }
  return {};
}

// A pw_thread_loop with a context: the loop's thread runs the events of the
// connections made on it, the context's data thread the process calls of
// all their streams.
class Runtime {
 public:
  static DeviceResult<std::shared_ptr<Runtime>> start(const char* thread_name) {
    init_pipewire();
    std::shared_ptr<Runtime> r(new Runtime);
    r->loop_ = pw_thread_loop_new(thread_name, nullptr);
    if (r->loop_ == nullptr) return backend_error("cannot create a thread loop");
    // The real-time client configuration: the data thread runs with
    // real-time priority where the system grants it.
    r->context_ = pw_context_new(pw_thread_loop_get_loop(r->loop_),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (r->context_ == nullptr) return backend_error("cannot create a context");
    if (pw_thread_loop_start(r->loop_) < 0) return backend_error("cannot start the thread loop");
    r->started_ = true;
    return r;
  }

  // Stops the threads: no event or process call runs after this.
  ~Runtime() {
    if (loop_ == nullptr) return;
    if (started_) pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  pw_thread_loop* loop() const { return loop_; }
  pw_context* context() const { return context_; }

  // Not on the data thread. Returns once every call handed to the data
  // thread before it has run, and whatever process call was running has
  // returned.
  void flush_data_thread() const {
    pw_data_loop_invoke(
        pw_context_get_data_loop(context_),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) -> int { return 0; }, 0, nullptr,
        0, true, nullptr);
  }

 private:
  Runtime() = default;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  bool started_ = false;
};

// A core connected to the daemon, on a runtime of its own or one shared
// with other connections. All pw_* calls on it are made with the runtime's
// loop lock held (Lock below).
class Connection {
 public:
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop()) { pw_thread_loop_lock(loop_); }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  static DeviceResult<std::unique_ptr<Connection>> open(const PipeWireOptions& options,
                                                        const char* thread_name) {
    auto runtime = Runtime::start(thread_name);
    if (!runtime) return runtime.error();
    return open(options, std::move(runtime).value());
  }

  static DeviceResult<std::unique_ptr<Connection>> open(const PipeWireOptions& options,
                                                        std::shared_ptr<Runtime> runtime) {
    std::unique_ptr<Connection> c(new Connection(options.timeout, std::move(runtime)));
    Lock lock(*c);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, options.app_name.c_str(), nullptr);
    if (!options.remote.empty()) pw_properties_set(props, PW_KEY_REMOTE_NAME, options.remote.c_str());
    c->core_ = pw_context_connect(c->context(), props, 0);
    if (c->core_ == nullptr)
      return backend_error(std::string("cannot connect to the daemon: ") + std::strerror(errno));
    static const pw_core_events events = {
        .version = PW_VERSION_CORE_EVENTS,
        .info = nullptr,
        .done = &Connection::on_done,
        .ping = nullptr,
        .error = &Connection::on_error,
        .remove_id = nullptr,
        .bound_id = nullptr,
        .add_mem = nullptr,
        .remove_mem = nullptr,
    };
    pw_core_add_listener(c->core_, &c->core_listener_, &events, c.get());
    if (!c->sync()) return backend_error("the daemon did not answer");
    return c;
  }

  // Once its last connection is gone, the runtime's threads stop.
  ~Connection() {
    Lock lock(*this);
    if (core_ != nullptr) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pw_thread_loop* loop() const { return runtime_->loop(); }
  pw_core* core() const { return core_; }
  pw_context* context() const { return runtime_->context(); }
  const Runtime& runtime() const { return *runtime_; }

  // Lock held.
  bool good() const { return !broken_; }

  // Lock held, never on the loop thread. Waits until done() holds, the
  // connection breaks or the time-out passes; returns done().
  template <class F>
  bool wait(F&& done) const {
    ensure(!pw_thread_loop_in_thread(loop()), "a PipeWire wait on its own loop thread");
    timespec deadline;
    pw_thread_loop_get_time(loop(), &deadline,
                            static_cast<std::int64_t>(timeout_.count()) * SPA_NSEC_PER_MSEC);
    while (!done() && !broken_)
      if (pw_thread_loop_timed_wait_full(loop(), &deadline) != 0) break;
    return done();
  }

  // Lock held. A round trip: every event the daemon sent before it has
  // been handled once it returns true.
  bool sync() {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return wait([&] { return done_ == seq; });
  }

  // Called on the loop thread when the connection breaks (lock held).
  std::function<void()> on_broken;

 private:
  Connection(std::chrono::milliseconds timeout, std::shared_ptr<Runtime> runtime)
      : timeout_(timeout), runtime_(std::move(runtime)) {}

  static void on_done(void* data, std::uint32_t id, int seq) {
    auto* c = static_cast<Connection*>(data);
    if (id == PW_ID_CORE) c->done_ = seq;
    pw_thread_loop_signal(c->loop(), false);
  }

  static void on_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto* c = static_cast<Connection*>(data);
    // An error on the core itself (the daemon went away: EPIPE) ends the
    // connection; errors on other objects belong to their owners.
    if (id == PW_ID_CORE && res == -EPIPE && !c->broken_) {
      c->broken_ = true;
      if (c->on_broken) c->on_broken();
    }
    pw_thread_loop_signal(c->loop(), false);
  }

  std::chrono::milliseconds timeout_;
  std::shared_ptr<Runtime> runtime_;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  bool broken_ = false;
  int done_ = -1;
};

// A node of the graph as its registry announces it.
struct NodeGlobal {
  std::string media_class;
  std::string name;
  std::string description;
};

// Follows the graph's nodes and the session manager's default source on a
// connection (events on its loop thread, read with its lock held).
class GraphWatch {
 public:
  // With `metadata`, it also follows the default source and the graph's
  // rate.
  GraphWatch(Connection& c, bool metadata) : metadata_wanted_(metadata) {
    registry_ = pw_core_get_registry(c.core(), PW_VERSION_REGISTRY, 0);
    static const pw_registry_events events = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = &GraphWatch::on_global,
        .global_remove = &GraphWatch::on_global_remove,
    };
    pw_registry_add_listener(registry_, &registry_listener_, &events, this);
  }
  // Lock held.
  ~GraphWatch() {
    for (auto& m : metadata_) {
      spa_hook_remove(&m->listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m->proxy));
    }
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  GraphWatch(const GraphWatch&) = delete;
  GraphWatch& operator=(const GraphWatch&) = delete;

  pw_registry* registry() const { return registry_; }
  const std::map<std::uint32_t, NodeGlobal>& nodes() const { return nodes_; }
  const std::string& default_source() const { return default_source_; }
  std::uint32_t clock_rate() const { return clock_rate_; }

  // Called on the loop thread when a node leaves the graph.
  std::function<void(std::uint32_t)> on_node_removed;

 private:
  struct Metadata {
    GraphWatch* watch;
    pw_metadata* proxy;
    spa_hook listener{};
    bool defaults;  // "default", else "settings"
  };

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    auto* w = static_cast<GraphWatch*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      w->nodes_[id] = NodeGlobal{prop(props, PW_KEY_MEDIA_CLASS), prop(props, PW_KEY_NODE_NAME),
                                 prop(props, PW_KEY_NODE_DESCRIPTION)};
    } else if (w->metadata_wanted_ && std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      const std::string name = prop(props, PW_KEY_METADATA_NAME);
      if (name != "default" && name != "settings") return;
      auto m = std::make_unique<Metadata>();
      m->watch = w;
      m->defaults = name == "default";
      m->proxy = static_cast<pw_metadata*>(
          pw_registry_bind(w->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (m->proxy == nullptr) return;
      static const pw_metadata_events events = {
          .version = PW_VERSION_METADATA_EVENTS,
          .property = &GraphWatch::on_property,
      };
      pw_metadata_add_listener(m->proxy, &m->listener, &events, m.get());
      w->metadata_.push_back(std::move(m));
    }
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto* w = static_cast<GraphWatch*>(data);
    if (w->nodes_.erase(id) > 0 && w->on_node_removed) w->on_node_removed(id);
  }

  static int on_property(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* m = static_cast<Metadata*>(data);
    if (subject != PW_ID_CORE) return 0;
    if (m->defaults) {
      if (key == nullptr || std::strcmp(key, "default.audio.source") == 0)
        m->watch->default_source_ = json_name(value);
    } else if (key != nullptr && std::strcmp(key, "clock.rate") == 0 && value != nullptr) {
      const long rate = std::atol(value);
      if (rate > 0) m->watch->clock_rate_ = static_cast<std::uint32_t>(rate);
    }
    return 0;
  }

  bool metadata_wanted_;
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  std::map<std::uint32_t, NodeGlobal> nodes_;
  std::vector<std::unique_ptr<Metadata>> metadata_;
  std::string default_source_;
  std::uint32_t clock_rate_ = 48000;
};

spa_audio_format spa_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
      return SPA_AUDIO_FORMAT_S16;
    case SampleFormat::i32:
      return SPA_AUDIO_FORMAT_S32;
    default:
      return SPA_AUDIO_FORMAT_F32;
  }
}

template <class T>
SampleFormat sample_format_of() {
  if constexpr (std::is_same_v<T, std::int16_t>) return SampleFormat::i16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleFormat::i32;
  else return SampleFormat::f32;
}

SampleFormat format_from_name(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "s16" || n == "s16le") return SampleFormat::i16;
  if (n == "s32" || n == "s32le") return SampleFormat::i32;
  return SampleFormat::f32;
}

// The EnumFormat parameter of a stream: `format` interleaved, at that rate,
// with the usual positions for one and two channels.
const spa_pod* format_param(spa_pod_builder* b, SampleFormat format, std::uint32_t channels,
                            std::uint32_t rate) {
  spa_audio_info_raw info{};
  info.format = spa_format_of(format);
  info.rate = rate;
  info.channels = channels;
  if (channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

std::string latency_of(std::uint32_t frames, std::uint32_t rate) {
  return std::to_string(frames) + "/" + std::to_string(rate);
}

// Hands an error to a context's data thread, where the stream's data
// callback runs; `fn` runs there unless the context is destroyed first.
template <class F>
void on_data_thread(pw_context* context, F* fn) {
  pw_data_loop_invoke(
      pw_context_get_data_loop(context),
      [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) -> int {
        (*static_cast<F*>(user))();
        return 0;
      },
      0, nullptr, 0, false, fn);
}

// Loop thread (lock held): a stream's new state, told to its owner as
// on_ready() (its node is in the graph) or on_lost() (refused, or
// disconnected by the daemon once it was connected: its node destroyed from
// outside); then whoever waits on the loop looks again.
template <class Owner>
void on_stream_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* owner = static_cast<Owner*>(data);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) owner->on_ready();
  else if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && owner->was_ready()))
    owner->on_lost();
  pw_thread_loop_signal(owner->loop(), false);
}

// The events of an Owner's stream: its state (on_stream_state) and its
// process calls (Owner::on_process, on the data thread).
template <class Owner>
const pw_stream_events* stream_events() {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &on_stream_state<Owner>;
    e.process = &Owner::on_process;
    return e;
  }();
  return &events;
}

// Lock held. Takes a stream out of the graph with no more events.
void destroy_stream(pw_stream*& stream, spa_hook& listener) {
  if (stream == nullptr) return;
  spa_hook_remove(&listener);
  pw_stream_destroy(stream);
  stream = nullptr;
}

// Data thread: hands the next buffer of an output stream to fill(data,
// frames), for the frames the graph asks of this period, and queues it.
template <class F>
void fill_output(pw_stream* stream, std::size_t frame_bytes, F&& fill) {
  pw_buffer* b = pw_stream_dequeue_buffer(stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr) {
    std::size_t frames = d.maxsize / frame_bytes;
    if (b->requested > 0) frames = std::min<std::size_t>(frames, b->requested);
    fill(d.data, frames);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(frame_bytes);
    d.chunk->size = static_cast<std::uint32_t>(frames * frame_bytes);
  }
  pw_stream_queue_buffer(stream, b);
}

// Calls piece(first, n) for `frames` frames cut into pieces of at most
// `period`: a render callback is handed one buffer size per call at most,
// since a consumer that sizes its buffering by the first request it sees
// must see the period.
template <class F>
void in_periods(std::size_t frames, std::size_t period, F&& piece) {
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, period);
    piece(done, n);
    done += n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The cable's node

// What plays into the cable: the render stream attached to it.
class CableRenderer {
 public:
  virtual ~CableRenderer() = default;
  // Data thread: fills `frames` mono samples.
  virtual void render(float* out, std::size_t frames) = 0;
  // Data thread: the node broke or left the graph.
  virtual void fail(const DeviceError& error) = 0;
};

class CableNode {
 public:
  static DeviceResult<std::shared_ptr<CableNode>> make(const PipeWireOptions& options,
                                                       std::shared_ptr<Runtime> runtime) {
    std::shared_ptr<CableNode> node(new CableNode);
    auto c = Connection::open(options, std::move(runtime));
    if (!c) return c.error();
    node->connection_ = std::move(c).value();
    Connection::Lock lock(*node->connection_);
    node->connection_->on_broken = [n = node.get()] {
      n->lost(backend_error("the connection to the daemon broke"));
    };
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE, "Communication",
        PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, "quenda_cable_output", PW_KEY_NODE_DESCRIPTION,
        VirtualCableProvider::kOutputName, PW_KEY_NODE_NICK, VirtualCableProvider::kOutputName,
        PW_KEY_NODE_VIRTUAL, "true", PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
    node->stream_ = pw_stream_new(node->connection_->core(), "Quenda cable", props);
    if (node->stream_ == nullptr) return backend_error("cannot create the cable's node");
    pw_stream_add_listener(node->stream_, &node->listener_, stream_events<CableNode>(), node.get());
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {format_param(&b, SampleFormat::f32, kCableChannels, kCableRate)};
    if (pw_stream_connect(
            node->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
            1) < 0)
      return backend_error("cannot connect the cable's node");
    const bool ready = node->connection_->wait([&] { return node->ready_ || node->dead_; });
    if (!ready || node->dead_) return backend_error("the daemon did not make the cable's node");
    return node;
  }

  ~CableNode() {
    if (!connection_) return;
    {
      Connection::Lock lock(*connection_);
      connection_->on_broken = nullptr;
      destroy_stream(stream_, listener_);
    }
    // The data thread is shared: what was handed to it for this node has
    // run once this returns.
    connection_->runtime().flush_data_thread();
    connection_.reset();
  }
  CableNode(const CableNode&) = delete;
  CableNode& operator=(const CableNode&) = delete;

  // Loop thread (see on_stream_state).
  void on_ready() {
    if (!ready_) node_id_.store(pw_stream_get_node_id(stream_), std::memory_order_release);
    ready_ = true;
  }
  void on_lost() { lost(DeviceError(ErrorKind::device_not_available)); }
  bool was_ready() const { return ready_; }
  pw_thread_loop* loop() const { return connection_->loop(); }

  // Any thread.
  bool alive() const { return !gone_.load(std::memory_order_acquire); }
  std::uint32_t node_id() const { return node_id_.load(std::memory_order_acquire); }
  std::uint64_t underflows() const { return underflows_.load(std::memory_order_relaxed); }

  // Plays `r` into the node from the next period on; the node asks for a
  // latency of `frames` and keeps being processed while nobody records it.
  void attach(CableRenderer* r, std::uint32_t frames) {
    {
      Connection::Lock lock(*connection_);
      const std::string latency = latency_of(frames, kCableRate);
      const spa_dict_item items[] = {{PW_KEY_NODE_LATENCY, latency.c_str()},
                                     {PW_KEY_NODE_ALWAYS_PROCESS, "true"}};
      const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
      pw_stream_update_properties(stream_, &dict);
    }
    last_ticks_valid_ = false;
    renderer_.store(r, std::memory_order_seq_cst);
  }

  // Stops playing `r`; no call reaches it once this returns. The node goes
  // back to silence, processed only while recorded.
  void detach(CableRenderer* r) {
    CableRenderer* expected = r;
    renderer_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    // A process call that took the renderer before the exchange may still
    // be in it: wait for it to leave.
    while (in_process_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    Connection::Lock lock(*connection_);
    if (stream_ == nullptr) return;
    const spa_dict_item items[] = {{PW_KEY_NODE_ALWAYS_PROCESS, "false"}};
    const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
    pw_stream_update_properties(stream_, &dict);
  }

 private:
  CableNode() = default;

  // Loop thread (lock held): the node is gone for good.
  void lost(const DeviceError& error) {
    if (gone_.exchange(true, std::memory_order_acq_rel)) return;
    dead_ = true;
    pw_thread_loop_signal(connection_->loop(), false);
    lost_error_ = error;
    on_data_thread(connection_->context(), &fail_call_);
  }

 public:
  // Data thread: one graph period (see stream_events).
  static void on_process(void* data) {
    auto* n = static_cast<CableNode*>(data);
    fill_output(n->stream_, sizeof(float) * kCableChannels, [n](void* out, std::size_t frames) {
      n->in_process_.store(true, std::memory_order_seq_cst);
      if (CableRenderer* r = n->renderer_.load(std::memory_order_seq_cst)) {
        n->count_missed_periods(frames);
        r->render(static_cast<float*>(out), frames);
      } else {
        std::fill_n(static_cast<float*>(out), frames * kCableChannels, 0.0f);
      }
      n->in_process_.store(false, std::memory_order_seq_cst);
    });
  }

 private:
  // Data thread: periods the graph ran without processing the node since
  // the last call (its position moved on by more than the period asked).
  void count_missed_periods(std::size_t frames) {
    pw_time t{};
    if (pw_stream_get_time_n(stream_, &t, sizeof t) < 0 || t.rate.denom == 0) return;
    if (last_ticks_valid_ && t.ticks > last_ticks_ + last_frames_ && last_frames_ > 0)
      underflows_.fetch_add((t.ticks - last_ticks_ - last_frames_ + last_frames_ - 1) / last_frames_,
                            std::memory_order_relaxed);
    last_ticks_ = t.ticks;
    last_frames_ = frames;
    last_ticks_valid_ = true;
  }

  struct FailCall {
    CableNode* node;
    void operator()() const {
      node->in_process_.store(true, std::memory_order_seq_cst);
      if (CableRenderer* r = node->renderer_.load(std::memory_order_seq_cst)) r->fail(node->lost_error_);
      node->in_process_.store(false, std::memory_order_seq_cst);
    }
  };

  std::unique_ptr<Connection> connection_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  bool ready_ = false;  // loop thread, lock held
  bool dead_ = false;   // loop thread, lock held
  DeviceError lost_error_{ErrorKind::device_not_available};
  FailCall fail_call_{this};
  std::atomic<bool> gone_{false};
  std::atomic<std::uint32_t> node_id_{SPA_ID_INVALID};
  std::atomic<CableRenderer*> renderer_{nullptr};
  std::atomic<bool> in_process_{false};
  std::atomic<std::uint64_t> underflows_{0};
  // Data thread.
  bool last_ticks_valid_ = false;
  std::uint64_t last_ticks_ = 0;
  std::uint64_t last_frames_ = 0;
};

// ---------------------------------------------------------------------------
// Host state: options, the control connection and the cable.

struct PipeWireHost::State {
  explicit State(PipeWireOptions o) : options(std::move(o)) {}
  ~State() {
    if (control) {
      Connection::Lock lock(*control);
      watch.reset();
    }
  }

  PipeWireOptions options;
  std::mutex mutex;  // guards `control`, `watch` and `cable`, and serialises requests
  std::unique_ptr<Connection> control;
  std::unique_ptr<GraphWatch> watch;
  std::shared_ptr<CableNode> cable;
  std::shared_ptr<Runtime> runtime;
  // The underflows of cables released or lost, so the count never goes back.
  std::uint64_t past_underflows = 0;

  // Runs fn(connection, watch) with the control connection locked and its
  // view of the graph current, connecting (or reconnecting after a break)
  // first.
  template <class F>
  auto with_control(F&& fn) -> decltype(fn(std::declval<Connection&>(), std::declval<GraphWatch&>())) {
    std::lock_guard<std::mutex> guard(mutex);
    if (control) {
      bool good;
      {
        Connection::Lock lock(*control);
        good = control->good();
        if (!good) watch.reset();
      }
      if (!good) control.reset();
    }
    if (!control) {
      auto c = Connection::open(options, "quenda-pw-ctl");
      if (!c) return c.error();
      control = std::move(c).value();
      Connection::Lock lock(*control);
      watch = std::make_unique<GraphWatch>(*control, true);
    }
    Connection::Lock lock(*control);
    if (!control->sync())
      return control->good() ? backend_error("the daemon did not answer in time")
                             : backend_error("the connection to the daemon broke");
    return fn(*control, *watch);
  }

  // The runtime that the host's streams and its cable share: one data
  // thread runs all their process calls, so a graph period that processes
  // the microphone's stream and the cable together wakes one thread once
  // rather than two threads once each.
  DeviceResult<std::shared_ptr<Runtime>> streams_runtime() {
    std::lock_guard<std::mutex> guard(mutex);
    if (!runtime) {
      auto r = Runtime::start("quenda-pw-audio");
      if (!r) return r.error();
      runtime = std::move(r).value();
    }
    return runtime;
  }

  // mutex held. The host's cable when it is still in the graph.
  std::shared_ptr<CableNode> live_cable() {
    if (cable && !cable->alive()) {
      past_underflows += cable->underflows();
      cable.reset();
    }
    return cable;
  }
};

namespace {

// What a device handle knows of its node.
struct NodeRef {
  std::uint32_t id = SPA_ID_INVALID;
  DataFlow flow = DataFlow::capture;
  std::string name;         // node.name
  std::string description;  // the friendly name
  bool cable = false;       // the host's own cable, as a render endpoint
};

bool is_source(const NodeGlobal& n) { return n.media_class.starts_with("Audio/Source"); }
bool is_sink(const NodeGlobal& n) { return n.media_class == "Audio/Sink"; }

// Lock held. Binds the node and reads its properties; none when it is gone.
std::optional<std::map<std::string, std::string>> node_properties(Connection& c, GraphWatch& w,
                                                                  std::uint32_t id) {
  if (w.nodes().count(id) == 0) return std::nullopt;
  auto* node =
      static_cast<pw_node*>(pw_registry_bind(w.registry(), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node == nullptr) return std::nullopt;
  struct Info {
    std::optional<std::map<std::string, std::string>> props;
  } info;
  spa_hook listener{};
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = [](void* data, const pw_node_info* i) {
      auto* out = static_cast<Info*>(data);
      std::map<std::string, std::string> props;
      if (i->props != nullptr) {
        const spa_dict_item* item;
        spa_dict_for_each(item, i->props) props[item->key] = item->value != nullptr ? item->value : "";
      }
      out->props = std::move(props);
    };
    return e;
  }();
  pw_node_add_listener(node, &listener, &events, &info);
  (void)c.sync();
  spa_hook_remove(&listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
  if (w.nodes().count(id) == 0) return std::nullopt;
  return info.props;
}

std::string lookup(const std::map<std::string, std::string>& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

DefaultFormat cable_format() {
  return DefaultFormat{kCableChannels, kCableRate, SampleFormat::f32,
                       BufferSizeRange{kMinPeriodFrames, kMaxPeriodFrames}};
}

// ---------------------------------------------------------------------------
// Streams on a node of the graph

// One stream on a connection of its own (see pipewire_host.hpp). T is the
// sample type the data callback sees.
template <class T>
class NodeStream final : public Stream {
 public:
  static DeviceResult<StreamPtr> build(const PipeWireOptions& options, std::shared_ptr<Runtime> runtime,
                                       const NodeRef& node, const StreamConfig& config, CaptureFn<T> capture,
                                       RenderFn<T> render, ErrorCallback error) {
    if (config.channels == 0 || config.channels > SPA_AUDIO_MAX_CHANNELS || config.sample_rate == 0)
      return DeviceError(ErrorKind::stream_config_not_supported);
    std::unique_ptr<NodeStream> s(
        new NodeStream(node, config, std::move(capture), std::move(render), std::move(error)));
    if (auto r = s->connect(options, std::move(runtime)); !r) return r.error();
    return StreamPtr(std::move(s));
  }

  ~NodeStream() override {
    stopping_.store(true, std::memory_order_seq_cst);
    if (connection_) {
      {
        Connection::Lock lock(*connection_);
        destroy_stream(stream_, listener_);
        watch_.reset();
      }
      // The data thread is shared: no callback of this stream runs once
      // this returns.
      connection_->runtime().flush_data_thread();
    }
    connection_.reset();
  }

  DeviceResult<void> play() override {
    Connection::Lock lock(*connection_);
    if (failed_ || !connection_->good() || watch_->nodes().count(node_.id) == 0)
      return DeviceError(ErrorKind::stream_device_lost);
    if (pw_stream_set_active(stream_, true) < 0) return DeviceError(ErrorKind::stream_device_lost);
    playing_.store(true, std::memory_order_release);
    return {};
  }

  // Loop thread (see on_stream_state).
  void on_ready() { ready_ = true; }
  void on_lost() { fail(DeviceError(ErrorKind::device_not_available)); }
  bool was_ready() const { return ready_; }
  pw_thread_loop* loop() const { return connection_->loop(); }

  std::optional<std::chrono::microseconds> latency() const override {
    Connection::Lock lock(*connection_);
    if (stream_ == nullptr) return std::nullopt;
    pw_time t{};
    if (pw_stream_get_time_n(stream_, &t, sizeof t) < 0 || t.rate.denom == 0) return std::nullopt;
    const double delay = static_cast<double>(std::max<std::int64_t>(0, t.delay)) * t.rate.num / t.rate.denom;
    const double queued = static_cast<double>(t.queued + t.buffered) / config_.sample_rate;
    return std::chrono::microseconds(static_cast<std::int64_t>((delay + queued) * 1e6));
  }

  // The graph's period as the last process call saw it; before the first,
  // the period asked for.
  std::optional<std::uint32_t> granted_buffer_frames() const override {
    const std::uint32_t f = period_seen_.load(std::memory_order_relaxed);
    return f > 0 ? f : std::max(period_frames_, kMinPeriodFrames);
  }

 private:
  NodeStream(const NodeRef& node, const StreamConfig& config, CaptureFn<T> capture, RenderFn<T> render,
             ErrorCallback error)
      : node_(node),
        config_(config),
        capture_(std::move(capture)),
        render_(std::move(render)),
        error_(std::move(error)),
        frame_bytes_(sizeof(T) * config.channels) {}

  DeviceResult<void> connect(const PipeWireOptions& options, std::shared_ptr<Runtime> runtime) {
    const bool render = node_.flow == DataFlow::render;
    auto c = Connection::open(options, std::move(runtime));
    if (!c) return c.error();
    connection_ = std::move(c).value();
    Connection::Lock lock(*connection_);
    connection_->on_broken = [this] { fail(backend_error("the connection to the daemon broke")); };
    watch_ = std::make_unique<GraphWatch>(*connection_, false);
    watch_->on_node_removed = [this](std::uint32_t id) {
      if (id == node_.id) fail(DeviceError(ErrorKind::device_not_available));
    };
    // The node may have gone since it was listed, or its id now be another's.
    if (!connection_->sync()) return backend_error("the daemon did not answer in time");
    auto it = watch_->nodes().find(node_.id);
    if (it == watch_->nodes().end() || it->second.name != node_.name)
      return DeviceError(ErrorKind::device_not_available);

    period_frames_ = std::clamp<std::uint32_t>(
        config_.buffer_size.fixed_frames.value_or(config_.sample_rate / 100), 1, kMaxPeriodFrames);
    const std::string latency = latency_of(std::max(period_frames_, kMinPeriodFrames), config_.sample_rate);
    if (!render) gathered_.assign(std::size_t{period_frames_ + kMaxPeriodFrames} * config_.channels, T{});
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, render ? "Playback" : "Capture", PW_KEY_MEDIA_ROLE,
        "Communication", PW_KEY_NODE_NAME, render ? "quenda_output" : "quenda_input", PW_KEY_APP_NAME,
        options.app_name.c_str(), PW_KEY_TARGET_OBJECT, node_.name.c_str(), PW_KEY_NODE_LATENCY,
        latency.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    stream_ = pw_stream_new(connection_->core(), render ? "Quenda output" : "Quenda input", props);
    if (stream_ == nullptr) return backend_error("cannot create a stream");
    pw_stream_add_listener(stream_, &listener_, stream_events<NodeStream>(), this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {
        format_param(&b, sample_format_of<T>(), config_.channels, config_.sample_rate)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                                                    PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                                    PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(stream_, render ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                          params, 1) < 0)
      return backend_error("cannot connect a stream");
    const bool ready = connection_->wait([&] { return ready_ || failed_; });
    if (failed_ || !connection_->good()) return DeviceError(ErrorKind::device_not_available);
    if (!ready) return backend_error("the daemon did not answer in time");
    return {};
  }

  // Loop thread (lock held): the stream ends; the error goes to the data
  // thread, where the data callback runs.
  void fail(const DeviceError& error) {
    if (failed_ || stopping_.load(std::memory_order_seq_cst)) return;
    failed_ = true;
    failed_flag_.store(true, std::memory_order_release);
    pending_error_ = error;
    pw_thread_loop_signal(connection_->loop(), false);
    if (ready_) on_data_thread(connection_->context(), &error_call_);
  }

 public:
  // Data thread: one graph period (see stream_events).
  static void on_process(void* data) {
    auto* s = static_cast<NodeStream*>(data);
    if (!s->named_) {
      s->named_ = true;
      rt::set_current_thread_name(kDataThreadName);
    }
    const bool deliver = s->playing_.load(std::memory_order_acquire) &&
                         !s->failed_flag_.load(std::memory_order_acquire) &&
                         !s->stopping_.load(std::memory_order_relaxed);
    if (s->node_.flow == DataFlow::capture) {
      s->take_input(deliver);
      return;
    }
    fill_output(s->stream_, s->frame_bytes_, [s, deliver](void* data, std::size_t frames) {
      s->period_seen_.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
      auto* out = static_cast<T*>(data);
      const std::size_t channels = s->config_.channels;
      in_periods(frames, s->period_frames_, [&](std::size_t first, std::size_t n) {
        std::span<T> part(out + first * channels, n * channels);
        if (deliver) s->render_(part);
        else std::fill(part.begin(), part.end(), T{});
      });
    });
  }

 private:
  // Data thread: takes this period's captured frames.
  void take_input(bool deliver) {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) return;
    const spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) {
      const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      const std::size_t frames = size / frame_bytes_;
      period_seen_.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
      if (deliver && frames > 0)
        gather(reinterpret_cast<const T*>(static_cast<const std::byte*>(d.data) + offset), frames);
    }
    pw_stream_queue_buffer(stream_, b);
  }

  // Data thread: gathers captured frames and hands them to the data
  // callback, all in one call, once they reach the stream's next buffer
  // boundary (buffers of the size asked for, counted from its first frame).
  // The graph's period is not the buffer size (256 frames against the
  // engine's 480, its denoiser's hop): a piece short of the boundary would
  // only wake the consumer to find its block still incomplete, while one
  // that reaches it completes a block and goes out at once.
  void gather(const T* data, std::size_t frames) {
    const std::size_t channels = config_.channels;
    const std::size_t capacity = gathered_.size() / channels;
    while (frames > 0) {
      const std::size_t take = std::min(frames, capacity - filled_);
      std::copy_n(data, take * channels, gathered_.data() + filled_ * channels);
      filled_ += take;
      data += take * channels;
      frames -= take;
      if (filled_ == capacity || handed_ % period_frames_ + filled_ >= period_frames_) {
        capture_(std::span<const T>(gathered_.data(), filled_ * channels));
        handed_ += filled_;
        filled_ = 0;
      }
    }
  }

  struct ErrorCall {
    NodeStream* stream;
    void operator()() const {
      if (stream->stopping_.load(std::memory_order_seq_cst)) return;
      if (stream->error_) stream->error_(stream->pending_error_);
    }
  };

  const NodeRef node_;
  const StreamConfig config_;
  CaptureFn<T> capture_;
  RenderFn<T> render_;
  ErrorCallback error_;
  const std::size_t frame_bytes_;
  std::uint32_t period_frames_ = 480;

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<GraphWatch> watch_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  // Loop thread, lock held.
  bool ready_ = false;
  bool failed_ = false;
  DeviceError pending_error_{ErrorKind::device_not_available};
  ErrorCall error_call_{this};
  // Read on the data thread.
  std::atomic<bool> playing_{false};
  std::atomic<bool> failed_flag_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> period_seen_{0};
  bool named_ = false;  // data thread
  // Capture: frames gathered for the next call and handed out so far (data
  // thread), in a block made before the stream runs.
  std::vector<T> gathered_;
  std::size_t filled_ = 0;
  std::uint64_t handed_ = 0;
};

// ---------------------------------------------------------------------------
// A render stream on the host's own cable

template <class T>
class CableStream final : public Stream, public CableRenderer {
 public:
  static DeviceResult<StreamPtr> build(std::shared_ptr<CableNode> cable, const StreamConfig& config,
                                       RenderFn<T> render, ErrorCallback error) {
    if (config.channels == 0 || config.sample_rate != kCableRate)
      return DeviceError(ErrorKind::stream_config_not_supported);
    return StreamPtr(new CableStream(std::move(cable), config, std::move(render), std::move(error)));
  }

  ~CableStream() override { cable_->detach(this); }

  DeviceResult<void> play() override {
    if (!cable_->alive() || failed_.load(std::memory_order_acquire))
      return DeviceError(ErrorKind::stream_device_lost);
    cable_->attach(this, period_frames_);
    return {};
  }

  // What the node holds for its recorders: the period being played.
  std::optional<std::chrono::microseconds> latency() const override {
    const std::uint32_t f = period_seen_.load(std::memory_order_relaxed);
    if (f == 0) return std::nullopt;
    return std::chrono::microseconds(std::int64_t{f} * 1000000 / kCableRate);
  }

  // The graph's period as the last process call saw it; before the first,
  // the period asked for.
  std::optional<std::uint32_t> granted_buffer_frames() const override {
    const std::uint32_t f = period_seen_.load(std::memory_order_relaxed);
    return f > 0 ? f : period_frames_;
  }

  void render(float* out, std::size_t frames) override {
    period_seen_.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
    if (!named_) {
      named_ = true;
      rt::set_current_thread_name(kDataThreadName);
    }
    const std::size_t channels = config_.channels;
    in_periods(frames, std::min(period_frames_, kMaxPeriodFrames), [&](std::size_t first, std::size_t n) {
      std::span<T> part(scratch_.data(), n * channels);
      render_(part);
      // The engine writes the same sample to every channel: the first is
      // the cable's one.
      for (std::size_t i = 0; i < n; ++i) out[first + i] = to_float(part[i * channels]);
    });
  }

  void fail(const DeviceError& error) override {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    if (error_) error_(error);
  }

 private:
  CableStream(std::shared_ptr<CableNode> cable, const StreamConfig& config, RenderFn<T> render,
              ErrorCallback error)
      : cable_(std::move(cable)),
        config_(config),
        render_(std::move(render)),
        error_(std::move(error)),
        period_frames_(std::clamp<std::uint32_t>(config.buffer_size.fixed_frames.value_or(kCableRate / 100),
                                                 kMinPeriodFrames, kMaxPeriodFrames)),
        scratch_(std::size_t{kMaxPeriodFrames} * config.channels) {}

  static float to_float(T v) {
    if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v) / 32768.0f;
    else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<float>(v) / 2147483648.0f;
    else return v;
  }

  std::shared_ptr<CableNode> cable_;
  const StreamConfig config_;
  RenderFn<T> render_;
  ErrorCallback error_;
  const std::uint32_t period_frames_;
  std::vector<T> scratch_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint32_t> period_seen_{0};
  bool named_ = false;  // data thread
};

}  // namespace

// ---------------------------------------------------------------------------
// Devices

class PipeWireDevice final : public Device {
 public:
  PipeWireDevice(std::shared_ptr<PipeWireHost::State> host, NodeRef node)
      : host_(std::move(host)), node_(std::move(node)) {}

  const NodeRef& node() const { return node_; }

  DeviceResult<DataFlow> data_flow() const override { return node_.flow; }
  DeviceResult<std::string> name() const override {
    if (node_.description.empty()) return backend_error("the node has no description");
    return node_.description;
  }

  // Asked of the daemon again, so a node that left the graph since the
  // enumeration reports it.
  DeviceResult<DefaultFormat> default_format() const override {
    if (node_.cable) {
      if (!cable()) return DeviceError(ErrorKind::device_not_available);
      return cable_format();
    }
    return host_->with_control([&](Connection& c, GraphWatch& w) -> DeviceResult<DefaultFormat> {
      auto it = w.nodes().find(node_.id);
      if (it == w.nodes().end() || it->second.name != node_.name)
        return DeviceError(ErrorKind::device_not_available);
      auto props = node_properties(c, w, node_.id);
      if (!props) return DeviceError(ErrorKind::device_not_available);
      DefaultFormat f;
      const long channels = std::atol(lookup(*props, "audio.channels").c_str());
      const long rate = std::atol(lookup(*props, "audio.rate").c_str());
      f.channels =
          static_cast<std::uint16_t>(channels > 0 && channels <= SPA_AUDIO_MAX_CHANNELS ? channels : 2);
      f.sample_rate = rate > 0 ? static_cast<std::uint32_t>(rate) : w.clock_rate();
      std::string format = lookup(*props, "audio.format");
      if (format.empty()) format = lookup(*props, "format");
      f.sample_format = format_from_name(format);
      f.buffer_size_range = BufferSizeRange{kMinPeriodFrames, kMaxPeriodFrames};
      return f;
    });
  }

  DeviceResult<StreamPtr> build_capture_stream(const StreamConfig& config, CaptureDataCallback data,
                                               ErrorCallback error) override {
    if (node_.flow != DataFlow::capture) return DeviceError(ErrorKind::stream_type_not_supported);
    auto runtime = host_->streams_runtime();
    if (!runtime) return runtime.error();
    return std::visit(
        [&]<class T>(CaptureFn<T>& fn) {
          return NodeStream<T>::build(host_->options, std::move(runtime).value(), node_, config,
                                      std::move(fn), RenderFn<T>{}, std::move(error));
        },
        data);
  }

  DeviceResult<StreamPtr> build_render_stream(const StreamConfig& config, RenderDataCallback data,
                                              ErrorCallback error) override {
    if (node_.flow != DataFlow::render) return DeviceError(ErrorKind::stream_type_not_supported);
    if (node_.cable) {
      auto node = cable();
      if (!node) return DeviceError(ErrorKind::device_not_available);
      return std::visit(
          [&]<class T>(RenderFn<T>& fn) {
            return CableStream<T>::build(std::move(node), config, std::move(fn), std::move(error));
          },
          data);
    }
    auto runtime = host_->streams_runtime();
    if (!runtime) return runtime.error();
    return std::visit(
        [&]<class T>(RenderFn<T>& fn) {
          return NodeStream<T>::build(host_->options, std::move(runtime).value(), node_, config,
                                      CaptureFn<T>{}, std::move(fn), std::move(error));
        },
        data);
  }

 private:
  // The host's cable, when it is still the node this handle was made for.
  std::shared_ptr<CableNode> cable() const {
    std::lock_guard<std::mutex> guard(host_->mutex);
    auto c = host_->live_cable();
    return c && c->node_id() == node_.id ? c : nullptr;
  }

  std::shared_ptr<PipeWireHost::State> host_;
  NodeRef node_;
};

// ---------------------------------------------------------------------------
// Host

PipeWireHost::PipeWireHost(PipeWireOptions options) : state_(std::make_shared<State>(std::move(options))) {}

PipeWireHost::~PipeWireHost() = default;

std::shared_ptr<PipeWireHost> PipeWireHost::create(PipeWireOptions options) {
  return std::shared_ptr<PipeWireHost>(new PipeWireHost(std::move(options)));
}

namespace {

NodeRef cable_ref(std::uint32_t id) {
  return NodeRef{id, DataFlow::render, "quenda_cable_output", VirtualCableProvider::kInputName, true};
}

}  // namespace

bool PipeWireHost::server_reachable() {
  return state_->with_control([](Connection&, GraphWatch&) -> DeviceResult<bool> { return true; }).ok();
}

DeviceResult<std::vector<DevicePtr>> PipeWireHost::devices() {
  auto nodes = state_->with_control([&](Connection&, GraphWatch& w) -> DeviceResult<std::vector<NodeRef>> {
    auto cable = state_->live_cable();
    const std::uint32_t own = cable ? cable->node_id() : SPA_ID_INVALID;
    std::vector<NodeRef> out;
    for (const auto& [id, n] : w.nodes())
      if (is_sink(n)) out.push_back(NodeRef{id, DataFlow::render, n.name, n.description, false});
    if (own != SPA_ID_INVALID && w.nodes().count(own) > 0) out.push_back(cable_ref(own));
    for (const auto& [id, n] : w.nodes())
      if (is_source(n) && id != own)
        out.push_back(NodeRef{id, DataFlow::capture, n.name, n.description, false});
    return out;
  });
  if (!nodes) return nodes.error();
  std::vector<DevicePtr> out;
  out.reserve(nodes->size());
  for (auto& n : *nodes) out.push_back(std::make_shared<PipeWireDevice>(state_, std::move(n)));
  return out;
}

DevicePtr PipeWireHost::default_capture_device() {
  auto node = state_->with_control([&](Connection&, GraphWatch& w) -> DeviceResult<std::optional<NodeRef>> {
    const std::string& name = w.default_source();
    if (name.empty()) return std::optional<NodeRef>{};
    auto cable = state_->live_cable();
    for (const auto& [id, n] : w.nodes()) {
      if (n.name != name || !is_source(n)) continue;
      // The cable is nobody's microphone, even when the session manager
      // falls back to it.
      if (cable && cable->node_id() == id) return std::optional<NodeRef>{};
      return std::optional<NodeRef>(NodeRef{id, DataFlow::capture, n.name, n.description, false});
    }
    return std::optional<NodeRef>{};
  });
  if (!node || !node->has_value()) return nullptr;
  return std::make_shared<PipeWireDevice>(state_, std::move(**node));
}

DeviceResult<bool> PipeWireHost::ensure_virtual_cable() {
  auto found = state_->with_control([&](Connection&, GraphWatch& w) -> DeviceResult<bool> {
    if (state_->live_cable()) return true;
    for (const auto& [id, n] : w.nodes())
      if (is_sink(n) && n.description.starts_with(kCablePrefix)) return true;
    return false;
  });
  if (!found) return found.error();
  if (*found) return false;
  auto runtime = state_->streams_runtime();
  if (!runtime) return runtime.error();
  auto made = CableNode::make(state_->options, std::move(runtime).value());
  if (!made) return made.error();
  const std::uint32_t id = (*made)->node_id();
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->cable = std::move(made).value();
  }
  // Reported made once the control connection's view has the node, so that
  // a caller looking for it right away finds it.
  auto listed = state_->with_control(
      [&](Connection&, GraphWatch& w) -> DeviceResult<bool> { return w.nodes().count(id) > 0; });
  if (!listed) return listed.error();
  return true;
}

void PipeWireHost::release_virtual_cable() {
  std::shared_ptr<CableNode> cable;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->cable) state_->past_underflows += state_->cable->underflows();
    cable = std::exchange(state_->cable, nullptr);
  }
  // The node leaves the graph once the last stream on it is gone.
  cable.reset();
}

std::uint64_t PipeWireHost::render_underflows() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->past_underflows + (state_->cable ? state_->cable->underflows() : 0);
}

std::optional<std::uint32_t> PipeWireHost::cable_node_id() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  auto cable = state_->live_cable();
  if (!cable) return std::nullopt;
  return cable->node_id();
}

std::string PipeWireHost::node_name_of(const Device& device) {
  if (auto* d = dynamic_cast<const PipeWireDevice*>(&device)) return d->node().name;
  return {};
}

bool pipewire_daemon_answers(const PipeWireOptions& options) {
  return Connection::open(options, "quenda-pw-probe").ok();
}

}  // namespace quenda::audio

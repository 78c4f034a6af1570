/*
 * Implements a host whose endpoints, failures and audio traffic are scripted by its caller, with
 * no sound server behind it. The host, its device handles and their stream handles share one
 * State, guarded by its mutex. Building a stream starts a worker thread that stands for the device
 * thread; deliver, request and fail queue a job on it and block until the callback has run. A
 * stream must be played before data flows. Destroying its handle ends the thread, while the stream
 * object stays listed under its endpoint for inspection.
 */
#include "quenda/audio/memory_host.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "quenda/common/panic.hpp"

namespace quenda::audio {

// ---------------------------------------------------------------------------
// Host state shared by the host, its device handles and their streams.

struct MemoryHost::State {
  struct Endpoint {
    MemoryEndpoint script;
    // remove() clears this instead of erasing the entry, so the id stays known to streams(),
    // set_format() and set_failure() after an unplug.
    bool present = true;
    // At most one error per step; it is returned on every call of that step until set_failure()
    // clears it.
    std::map<MemoryStep, DeviceError> failures;
    // Every stream built on the endpoint, in build order, destroyed ones included.
    std::vector<std::shared_ptr<MemoryStream>> streams;
  };

  mutable std::mutex mutex;
  std::map<EndpointId, Endpoint> endpoints;  // ids grow, so map order = plug order
  EndpointId next_id = 1;
  std::optional<EndpointId> default_capture;
  std::optional<DeviceError> enumeration_failure;
  bool server_gone = false;
  // Atomic rather than guarded by the mutex: devices() creates handles while holding that mutex,
  // so locking it again in their constructor would deadlock.
  std::atomic<std::size_t> live_handles{0};

  // The caller holds the mutex. The error is returned as a copy, so it can be used after the lock
  // is released.
  std::optional<DeviceError> failure(EndpointId id, MemoryStep step) const {
    auto it = endpoints.find(id);
    if (it == endpoints.end()) return std::nullopt;
    auto f = it->second.failures.find(step);
    if (f == it->second.failures.end()) return std::nullopt;
    return f->second;
  }
};

// The owner's end of a stream. Its destructor calls destroy() explicitly, because the endpoint's
// list also holds the MemoryStream and dropping this reference would not end the thread.
class MemoryStreamHandle final : public Stream {
 public:
  MemoryStreamHandle(std::shared_ptr<MemoryHost::State> host, EndpointId id,
                     std::shared_ptr<MemoryStream> stream)
      : host_(std::move(host)), id_(id), stream_(std::move(stream)) {}
  ~MemoryStreamHandle() override;

  DeviceResult<void> play() override;
  // The size asked for counts as granted; the result is empty when no fixed size was requested.
  std::optional<std::uint32_t> granted_buffer_frames() const override {
    return stream_->config().buffer_size.fixed_frames;
  }

 private:
  std::shared_ptr<MemoryHost::State> host_;
  EndpointId id_;
  std::shared_ptr<MemoryStream> stream_;
};

// One enumeration's view of an endpoint. Flow and name are copies made at that moment, while the
// format is read from the host on each call and so follows set_format().
class MemoryDevice final : public Device {
 public:
  MemoryDevice(std::shared_ptr<MemoryHost::State> host, EndpointId id, DataFlow flow, std::string name)
      : host_(std::move(host)), id_(id), flow_(flow), name_(std::move(name)) {
    host_->live_handles.fetch_add(1);
  }
  ~MemoryDevice() override { host_->live_handles.fetch_sub(1); }

  EndpointId id() const { return id_; }

  // Does not check whether the endpoint is still present: after an unplug it keeps answering
  // unless a failure is scripted.
  DeviceResult<DataFlow> data_flow() const override {
    std::lock_guard<std::mutex> lock(host_->mutex);
    if (auto f = host_->failure(id_, MemoryStep::data_flow)) return *f;
    return flow_;
  }

  DeviceResult<std::string> name() const override {
    std::lock_guard<std::mutex> lock(host_->mutex);
    if (auto f = host_->failure(id_, MemoryStep::name)) return *f;
    // The name stays readable after an unplug, as a property store does.
    return name_;
  }

  DeviceResult<DefaultFormat> default_format() const override {
    std::lock_guard<std::mutex> lock(host_->mutex);
    auto it = host_->endpoints.find(id_);
    // An unplug is tested first, so it wins over a scripted failure of this step.
    if (it == host_->endpoints.end() || !it->second.present)
      return DeviceError(ErrorKind::device_not_available);
    if (auto f = host_->failure(id_, MemoryStep::default_format)) return *f;
    return it->second.script.format;
  }

  DeviceResult<StreamPtr> build_capture_stream(const StreamConfig& config, CaptureDataCallback data,
                                               ErrorCallback error) override {
    // The callback's sample type alone decides the stream's format; it is not compared with the
    // endpoint's default format.
    const SampleFormat format = format_of(data);
    return build(DataFlow::capture, config, std::move(data), RenderDataCallback{}, std::move(error), format);
  }

  DeviceResult<StreamPtr> build_render_stream(const StreamConfig& config, RenderDataCallback data,
                                              ErrorCallback error) override {
    const SampleFormat format = format_of(data);
    return build(DataFlow::render, config, CaptureDataCallback{}, std::move(data), std::move(error), format);
  }

 private:
  DeviceResult<StreamPtr> build(DataFlow flow, const StreamConfig& config, CaptureDataCallback capture,
                                RenderDataCallback render, ErrorCallback error, SampleFormat format);

  std::shared_ptr<MemoryHost::State> host_;
  EndpointId id_;
  DataFlow flow_;
  std::string name_;
};

// ---------------------------------------------------------------------------
// MemoryStream: one worker thread per stream runs the callbacks.

struct MemoryStream::Worker {
  std::mutex mutex;
  std::condition_variable cv;
  // Lives on the stack of the caller in run_on_device_thread, which does not return before done is
  // set, so the queue can hold plain pointers.
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };
  std::deque<Job*> jobs;
  bool stopping = false;
  MemoryStreamState state = MemoryStreamState::built;
  std::size_t callbacks = 0;
  std::thread thread;

  // Runs jobs one at a time in queue order. Jobs queued before stopping was set still run, so no
  // caller is left waiting for done.
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping with nothing left to run
      Job* job = jobs.front();
      jobs.pop_front();
      // The job runs unlocked because it takes this same mutex itself, to count the callback or
      // change the state, and because a callback may call state().
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      // Callers and the worker wait on the same condition variable, so waking just one could pick
      // a thread whose condition does not hold and leave the right one asleep.
      cv.notify_all();
    }
  }
};

MemoryStream::MemoryStream(EndpointId endpoint, DataFlow flow, StreamConfig config, SampleFormat format,
                           CaptureDataCallback capture, RenderDataCallback render, ErrorCallback error)
    : endpoint_(endpoint),
      flow_(flow),
      config_(config),
      format_(format),
      capture_(std::move(capture)),
      render_(std::move(render)),
      error_(std::move(error)),
      worker_(std::make_unique<Worker>()) {
  // Started in the body, once the worker and the callbacks are in place. The thread holds a raw
  // Worker pointer, which stays valid because destroy() joins before the Worker is freed.
  worker_->thread = std::thread([w = worker_.get()] { w->run(); });
  // Kept separately because a joined std::thread no longer reports its id.
  thread_id_ = worker_->thread.get_id();
}

MemoryStream::~MemoryStream() { destroy(); }

MemoryStreamState MemoryStream::state() const {
  std::lock_guard<std::mutex> lock(worker_->mutex);
  return worker_->state;
}

std::size_t MemoryStream::callbacks_run() const {
  std::lock_guard<std::mutex> lock(worker_->mutex);
  return worker_->callbacks;
}

// Hands fn to the worker and blocks until it has run, so fn may refer to the caller's locals.
// Returns false without running it once the stream is stopping or its state does not allow it:
// with need_playing it must be playing, otherwise built or playing will do.
bool MemoryStream::run_on_device_thread(bool need_playing, const std::function<void()>& fn) {
  // On the worker itself the wait below would never end, as the only thread able to run the job
  // would be the one waiting.
  ensure(std::this_thread::get_id() != thread_id_, "a memory stream is driven from its own device thread");
  Worker& w = *worker_;
  Worker::Job job{&fn};
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.stopping) return false;
  if (need_playing && w.state != MemoryStreamState::playing) return false;
  if (!need_playing && (w.state == MemoryStreamState::failed || w.state == MemoryStreamState::destroyed))
    return false;
  w.jobs.push_back(&job);
  w.cv.notify_all();
  w.cv.wait(lock, [&] { return job.done; });
  return true;
}

// A scripted error comes first and leaves the state as it was, so a later play() without one can
// still start the stream. Playing a stream that already plays succeeds and changes nothing.
DeviceResult<void> MemoryStream::play(const std::optional<DeviceError>& scripted) {
  if (scripted) return *scripted;
  std::lock_guard<std::mutex> lock(worker_->mutex);
  if (worker_->state == MemoryStreamState::failed) return DeviceError(ErrorKind::stream_device_lost);
  if (worker_->state == MemoryStreamState::built) worker_->state = MemoryStreamState::playing;
  return {};
}

// Stops the worker, joins it, then marks the stream destroyed. A repeated call returns early,
// which lets both the handle's destructor and the stream's own call it.
void MemoryStream::destroy() {
  Worker& w = *worker_;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.stopping) return;
    w.stopping = true;
    w.cv.notify_all();
  }
  if (w.thread.joinable()) {
    ensure(std::this_thread::get_id() != thread_id_, "a stream is destroyed from its own callback");
    // Joined without the lock, since the worker needs it to finish its last job and leave its
    // loop.
    w.thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.state = MemoryStreamState::destroyed;
  }
  // Release whatever the callbacks captured, as a real backend does when the
  // stream goes away.
  capture_ = CaptureDataCallback{};
  render_ = RenderDataCallback{};
  error_ = ErrorCallback{};
}

namespace {

template <class T>
constexpr SampleFormat format_for() {
  if constexpr (std::is_same_v<T, std::int16_t>) return SampleFormat::i16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleFormat::i32;
  else return SampleFormat::f32;
}

template <class T>
T from_float(float x) {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else {
    // Double, because a float cannot hold 2147483647: it would round up to 2147483648, which
    // overflows an int32.
    constexpr double scale = std::is_same_v<T, std::int16_t> ? 32767.0 : 2147483647.0;
    double v = std::round(std::clamp(static_cast<double>(x), -1.0, 1.0) * scale);
    return static_cast<T>(v);
  }
}

// Divides by the magnitude of the most negative value, so -32768 becomes exactly -1.0. Together
// with from_float a round trip is not exact at full scale: 1.0 becomes 32767 and returns as about
// 0.99997.
template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, float>) return v;
  else if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v / 32768.0);
  else return static_cast<float>(v / 2147483648.0);
}

}  // namespace

// Runs the capture callback on the worker with the caller's samples, uncopied, which is sound
// because the call blocks until it is over. False means the stream was not playing and the
// callback did not run.
template <class T>
bool MemoryStream::deliver(std::span<const T> interleaved) {
  ensure(flow_ == DataFlow::capture, "deliver is for capture streams");
  ensure(format_ == format_for<T>(), "deliver with the stream's own sample format");
  std::function<void()> job = [&] {
    // std::get needs T to be the active alternative; the format check above establishes that.
    std::get<CaptureFn<T>>(capture_)(interleaved);
    // Locked after the callback has returned, so the callback can query the stream. The count is
    // raised before the job is marked done, so it is up to date when the caller resumes.
    std::lock_guard<std::mutex> lock(worker_->mutex);
    ++worker_->callbacks;
  };
  return run_on_device_thread(true, job);
}

// Has the render callback fill a fresh buffer on the worker and returns it, or nothing when the
// stream is not playing.
template <class T>
std::optional<std::vector<T>> MemoryStream::request(std::size_t frames) {
  ensure(flow_ == DataFlow::render, "request is for render streams");
  ensure(format_ == format_for<T>(), "request with the stream's own sample format");
  // Sized in samples, not frames: 480 frames of 2 channels make 960. The elements start at zero,
  // so whatever the callback leaves unwritten is silence.
  std::vector<T> buffer(frames * std::max<std::size_t>(1, config_.channels));
  std::function<void()> job = [&] {
    std::get<RenderFn<T>>(render_)(std::span<T>(buffer));
    std::lock_guard<std::mutex> lock(worker_->mutex);
    ++worker_->callbacks;
  };
  if (!run_on_device_thread(true, job)) return std::nullopt;
  return buffer;
}

// The templates are defined in this source file, so the sample types other files may link against
// have to be instantiated here.
template bool MemoryStream::deliver<std::int16_t>(std::span<const std::int16_t>);
template bool MemoryStream::deliver<std::int32_t>(std::span<const std::int32_t>);
template bool MemoryStream::deliver<float>(std::span<const float>);
template std::optional<std::vector<std::int16_t>> MemoryStream::request<std::int16_t>(std::size_t);
template std::optional<std::vector<std::int32_t>> MemoryStream::request<std::int32_t>(std::size_t);
template std::optional<std::vector<float>> MemoryStream::request<float>(std::size_t);

bool MemoryStream::deliver_float(std::span<const float> interleaved) {
  // The argument's value is unused; it only lets the call select T.
  auto convert = [&]<class T>(T) {
    std::vector<T> samples(interleaved.size());
    std::transform(interleaved.begin(), interleaved.end(), samples.begin(), from_float<T>);
    return deliver<T>(std::span<const T>(samples));
  };
  switch (format_) {
    case SampleFormat::i16:
      return convert(std::int16_t{});
    case SampleFormat::i32:
      return convert(std::int32_t{});
    // format_ comes from the callback's type through format_of, so this case is f32.
    default:
      return convert(float{});
  }
}

std::optional<std::vector<float>> MemoryStream::request_float(std::size_t frames) {
  auto convert = [&]<class T>(T) -> std::optional<std::vector<float>> {
    auto raw = request<T>(frames);
    if (!raw) return std::nullopt;
    std::vector<float> out(raw->size());
    std::transform(raw->begin(), raw->end(), out.begin(), to_float<T>);
    return out;
  };
  switch (format_) {
    case SampleFormat::i16:
      return convert(std::int16_t{});
    case SampleFormat::i32:
      return convert(std::int32_t{});
    default:
      return convert(float{});
  }
}

// Breaks the stream from its device thread and returns once the error callback has run. A stream
// that was built but not played gets the error too; one that has already failed or been destroyed
// gives false.
bool MemoryStream::fail(const DeviceError& error) {
  std::function<void()> job = [&] {
    {
      // The state changes before the callback, which therefore already sees failed. The inner
      // scope frees the lock first, or a callback that asks for state() would deadlock.
      std::lock_guard<std::mutex> lock(worker_->mutex);
      worker_->state = MemoryStreamState::failed;
    }
    if (error_) error_(error);
  };
  return run_on_device_thread(false, job);
}

// ---------------------------------------------------------------------------

MemoryStreamHandle::~MemoryStreamHandle() { stream_->destroy(); }

DeviceResult<void> MemoryStreamHandle::play() {
  std::optional<DeviceError> scripted;
  {
    // Only the lookup needs the host lock; it is released before the stream takes its own.
    std::lock_guard<std::mutex> lock(host_->mutex);
    scripted = host_->failure(id_, MemoryStep::play);
  }
  return stream_->play(scripted);
}

// The checks run in a fixed order: presence, scripted failure, flow, then configuration. With a
// scripted failure set, a zero channel count is therefore reported as that failure.
DeviceResult<StreamPtr> MemoryDevice::build(DataFlow flow, const StreamConfig& config,
                                            CaptureDataCallback capture, RenderDataCallback render,
                                            ErrorCallback error, SampleFormat format) {
  std::shared_ptr<MemoryStream> stream;
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    auto it = host_->endpoints.find(id_);
    if (it == host_->endpoints.end() || !it->second.present)
      return DeviceError(ErrorKind::device_not_available);
    if (auto f = host_->failure(id_, MemoryStep::build)) return *f;
    if (flow != flow_) return DeviceError(ErrorKind::stream_type_not_supported);
    if (config.channels == 0 || config.sample_rate == 0)
      return DeviceError(ErrorKind::stream_config_not_supported);
    stream = std::shared_ptr<MemoryStream>(
        new MemoryStream(id_, flow, config, format, std::move(capture), std::move(render), std::move(error)));
    // Added under the same lock that checked presence: a concurrent remove() either finds this
    // stream and fails it, or has already made the check above refuse the build.
    it->second.streams.push_back(stream);
  }
  return StreamPtr(std::make_unique<MemoryStreamHandle>(host_, id_, std::move(stream)));
}

// ---------------------------------------------------------------------------
// MemoryHost

MemoryHost::MemoryHost() : state_(std::make_shared<State>()) {}

MemoryHost::~MemoryHost() = default;

std::shared_ptr<MemoryHost> MemoryHost::create() { return std::shared_ptr<MemoryHost>(new MemoryHost()); }

// Lists present endpoints in plug order, with new handles on each call. A missing server is
// reported ahead of a scripted enumeration failure.
DeviceResult<std::vector<DevicePtr>> MemoryHost::devices() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->server_gone) return DeviceError::backend("no sound server");
  if (state_->enumeration_failure) return *state_->enumeration_failure;
  std::vector<DevicePtr> out;
  for (const auto& [id, endpoint] : state_->endpoints) {
    if (!endpoint.present) continue;
    out.push_back(std::make_shared<MemoryDevice>(state_, id, endpoint.script.flow, endpoint.script.name));
  }
  return out;
}

DevicePtr MemoryHost::default_capture_device() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->default_capture || state_->server_gone) return nullptr;
  auto it = state_->endpoints.find(*state_->default_capture);
  if (it == state_->endpoints.end() || !it->second.present) return nullptr;
  return std::make_shared<MemoryDevice>(state_, it->first, it->second.script.flow, it->second.script.name);
}

EndpointId MemoryHost::add(MemoryEndpoint endpoint) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Ids start at 1 and are not reused, so a handle to an unplugged endpoint cannot come to mean a
  // newer one.
  const EndpointId id = state_->next_id++;
  state_->endpoints[id].script = std::move(endpoint);
  return id;
}

// Unplugs an endpoint and returns after the error callbacks of its open streams have run. Unknown
// or already removed ids are ignored. Must not be called from a callback of one of those streams,
// as fail() cannot be driven from the stream's own thread.
void MemoryHost::remove(EndpointId id) {
  std::vector<std::shared_ptr<MemoryStream>> streams;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end() || !it->second.present) return;
    it->second.present = false;
    if (state_->default_capture == id) state_->default_capture.reset();
    // A copy, so the loop below can run unlocked while streams are added to the endpoint's list.
    streams = it->second.streams;
  }
  // Outside the host lock: the error callbacks may call back into the host.
  for (auto& stream : streams) stream->fail(DeviceError(ErrorKind::device_not_available));
}

void MemoryHost::set_default_capture(std::optional<EndpointId> id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->default_capture = id;
}

void MemoryHost::set_format(EndpointId id, DefaultFormat format) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->endpoints.find(id);
  ensure(it != state_->endpoints.end(), "set_format on an endpoint that was never added");
  // Affects later default_format() calls only; streams already built keep their configuration.
  it->second.script.format = format;
}

void MemoryHost::set_failure(EndpointId id, MemoryStep step, std::optional<DeviceError> error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->endpoints.find(id);
  ensure(it != state_->endpoints.end(), "set_failure on an endpoint that was never added");
  // A new error replaces the one scripted for that step, and an empty one clears it.
  if (error) it->second.failures.insert_or_assign(step, *error);
  else it->second.failures.erase(step);
}

void MemoryHost::set_enumeration_failure(std::optional<DeviceError> error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->enumeration_failure = std::move(error);
}

void MemoryHost::set_server_gone(bool gone) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Only enumeration, the default device and reachability look at this; existing device handles
  // and streams carry on.
  state_->server_gone = gone;
}

bool MemoryHost::server_reachable() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->server_gone;
}

std::vector<std::shared_ptr<MemoryStream>> MemoryHost::streams(EndpointId id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->endpoints.find(id);
  if (it == state_->endpoints.end()) return {};
  return it->second.streams;
}

std::shared_ptr<MemoryStream> MemoryHost::last_stream(EndpointId id) const {
  auto all = streams(id);
  return all.empty() ? nullptr : all.back();
}

std::size_t MemoryHost::live_device_handles() const { return state_->live_handles.load(); }

// Counts streams not yet destroyed, so one that failed still counts until its handle goes away.
std::size_t MemoryHost::live_streams() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::size_t n = 0;
  // state() takes each stream's lock inside the host's. Code holding a stream's lock must
  // therefore not ask for the host's, or the two could deadlock.
  for (const auto& [id, endpoint] : state_->endpoints)
    for (const auto& stream : endpoint.streams)
      if (stream->state() != MemoryStreamState::destroyed) ++n;
  return n;
}

// Gives nothing for a device of another backend.
std::optional<EndpointId> MemoryHost::id_of(const Device& device) {
  if (auto* memory = dynamic_cast<const MemoryDevice*>(&device)) return memory->id();
  return std::nullopt;
}

}  // namespace quenda::audio

// Test helpers for assembling audio paths over the in-memory device backend:
// an event log, a host decorator that writes every device release, stream
// build, play and destruction into it, and fake denoisers.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "denoiser/denoiser_worker.hpp"
#include "quenda/audio/memory_host.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/engine/pipeline.hpp"
#include "test_support.hpp"

namespace quenda::engine::path_testing {

// Turns what an audio path does into an ordered list of strings that tests can compare. PathRig
// creates one log and gives it to RecordingHost, which passes it on to the devices it wraps, and
// those pass it to the streams they build. The denoiser factories and the failure callback can
// append to the same log, so events from several threads land in one sequence, guarded by a mutex.
// Matching is by exact text, so changing the wording of an event breaks the tests that look for
// it.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so callers can walk the events while other threads keep
  // adding.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events from the first one equal to `from` on (empty when absent).
  std::vector<std::string> from(const std::string& first) const {
    // Works on a snapshot without locking here: all() takes the mutex itself, and std::mutex must
    // not be locked twice by one thread.
    auto all_events = all();
    for (std::size_t i = 0; i < all_events.size(); ++i)
      if (all_events[i] == first)
        return {all_events.begin() + static_cast<std::ptrdiff_t>(i), all_events.end()};
    return {};
  }
  bool contains(const std::string& event) const {
    auto all_events = all();
    return std::find(all_events.begin(), all_events.end(), event) != all_events.end();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class RecordingStream final : public audio::Stream {
 public:
  RecordingStream(audio::StreamPtr inner, std::string label, std::shared_ptr<EventLog> log)
      : inner_(std::move(inner)), label_(std::move(label)), log_(std::move(log)) {}
  ~RecordingStream() override {
    // Members are destroyed only after this body, so without the explicit reset the event would be
    // logged before the wrapper lets go of the inner stream.
    inner_.reset();
    log_->add("destroy " + label_ + " stream");
  }
  audio::DeviceResult<void> play() override {
    // The event is written after the inner call returns, because its text depends on the result; a
    // failed play reads "play Desk Mic failed".
    auto played = inner_->play();
    log_->add("play " + label_ + (played ? "" : " failed"));
    return played;
  }

 private:
  audio::StreamPtr inner_;
  std::string label_;
  std::shared_ptr<EventLog> log_;
};

class RecordingDevice final : public audio::Device {
 public:
  RecordingDevice(audio::DevicePtr inner, std::shared_ptr<EventLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {
    auto name = inner_->name();
    // The label is fixed here for all later events; a device whose name cannot be read is logged
    // as "?".
    label_ = name ? *name : std::string("?");
  }
  // Logged once per wrapper, when its last owner lets go. Devices that were merely listed and then
  // dropped therefore leave release events too.
  ~RecordingDevice() override { log_->add("release " + label_); }

  audio::DeviceResult<audio::DataFlow> data_flow() const override { return inner_->data_flow(); }
  audio::DeviceResult<std::string> name() const override { return inner_->name(); }
  audio::DeviceResult<audio::DefaultFormat> default_format() const override {
    return inner_->default_format();
  }
  audio::DeviceResult<audio::StreamPtr> build_capture_stream(const audio::StreamConfig& config,
                                                             audio::CaptureDataCallback data,
                                                             audio::ErrorCallback error) override {
    return wrap(inner_->build_capture_stream(config, std::move(data), std::move(error)));
  }
  audio::DeviceResult<audio::StreamPtr> build_render_stream(const audio::StreamConfig& config,
                                                            audio::RenderDataCallback data,
                                                            audio::ErrorCallback error) override {
    return wrap(inner_->build_render_stream(config, std::move(data), std::move(error)));
  }

 private:
  // Shared tail of both build methods: a failure is logged and handed back unchanged, a success is
  // logged and its stream replaced by a recording one.
  audio::DeviceResult<audio::StreamPtr> wrap(audio::DeviceResult<audio::StreamPtr> built) {
    if (!built) {
      log_->add("build " + label_ + " failed");
      return built;
    }
    log_->add("build " + label_);
    // The stream gets its own copy of the label and a share of the log, so it can still record its
    // destruction after this device is gone.
    return audio::StreamPtr(std::make_unique<RecordingStream>(std::move(built).value(), label_, log_));
  }

  audio::DevicePtr inner_;
  std::string label_;
  std::shared_ptr<EventLog> log_;
};

class RecordingHost final : public audio::Host {
 public:
  RecordingHost(std::shared_ptr<audio::MemoryHost> inner, std::shared_ptr<EventLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  audio::DeviceResult<std::vector<audio::DevicePtr>> devices() override {
    auto listed = inner_->devices();
    if (!listed) return listed;
    std::vector<audio::DevicePtr> out;
    // Fresh wrappers are made on each call, so two listings of the same endpoint yield two
    // separate release events.
    for (auto& d : *listed) out.push_back(std::make_shared<RecordingDevice>(std::move(d), log_));
    return out;
  }
  audio::DevicePtr default_capture_device() override {
    // Logged before the lookup, so the question shows up even when there is no default device.
    log_->add("default capture asked");
    auto d = inner_->default_capture_device();
    // Null must be passed through unwrapped, since the RecordingDevice constructor dereferences
    // its inner device.
    if (!d) return nullptr;
    return std::make_shared<RecordingDevice>(std::move(d), log_);
  }
  bool server_reachable() override { return inner_->server_reachable(); }

 private:
  std::shared_ptr<audio::MemoryHost> inner_;
  std::shared_ptr<EventLog> log_;
};

// Writes "denoiser thread ended" when the thread that made it ends; the
// write therefore comes before any join of that thread returns.
struct ThreadEndMark {
  std::shared_ptr<EventLog> log;
  ~ThreadEndMark() {
    if (log) log->add("denoiser thread ended");
  }
};
// Ties the mark to the calling thread through thread-local storage, whose destructors run at
// thread exit. Call it once per thread: a second emplace() destroys the earlier mark, which writes
// its event at that moment.
inline void mark_thread_end(const std::shared_ptr<EventLog>& log) {
  thread_local std::optional<ThreadEndMark> mark;
  mark.emplace();
  mark->log = log;
}

// A 48 kHz, 480-sample-hop denoiser that multiplies by `gain`.
inline AdapterFactory scaling_denoiser(std::shared_ptr<EventLog> log, float gain = 0.5f,
                                       double rate = 48000.0, std::size_t hop = 480) {
  // Captures by value, so the factory stays usable after the caller's arguments are gone. The mark
  // belongs to whichever thread invokes the factory, not the one that creates it.
  return [log, gain, rate, hop]() -> Result<std::unique_ptr<HopProcessor>> {
    mark_thread_end(log);
    log->add("denoiser loaded");
    return std::unique_ptr<HopProcessor>(
        std::make_unique<testing_support::FakeProcessor>(hop, rate, testing_support::scale_by(gain)));
  };
}

// A denoiser whose construction reports an error with this text.
inline AdapterFactory failing_denoiser(std::shared_ptr<EventLog> log, std::string text) {
  return [log, text]() -> Result<std::unique_ptr<HopProcessor>> {
    // Set before the error is returned, so the thread's end is still logged although "denoiser
    // loaded" is not.
    mark_thread_end(log);
    return Error(text);
  };
}

// A denoiser whose construction meets a broken invariant (no reply at all).
inline AdapterFactory panicking_denoiser(std::shared_ptr<EventLog> log, std::string text) {
  return [log, text]() -> Result<std::unique_ptr<HopProcessor>> {
    mark_thread_end(log);
    panic(text);
  };
}

// Endpoint formats used throughout.
inline audio::DefaultFormat format(std::uint16_t channels, std::uint32_t rate, audio::SampleFormat sf,
                                   std::optional<audio::BufferSizeRange> range = audio::BufferSizeRange{
                                       32, 4096}) {
  // Passing std::nullopt as the range describes an endpoint that reports no buffer size limits.
  return audio::DefaultFormat{channels, rate, sf, range};
}

// These names become the labels in the log, as in "build Desk Mic" or "release Desk Mic".
inline const std::string kCableName = "CABLE Input (Test Cable)";
inline const std::string kMicName = "Desk Mic";

// A memory host with the cable and one default microphone, wrapped so the
// log sees every device and stream operation.
struct PathRig {
  // Members are initialized in declaration order, so log and memory must stay above host, whose
  // initializer uses both.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<audio::MemoryHost> memory = audio::MemoryHost::create();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(memory, log);
  std::optional<audio::EndpointId> cable;
  std::optional<audio::EndpointId> mic;

  // Switching a flag off leaves that endpoint out of the host and its id empty, so check the id
  // before dereferencing it.
  PathRig(bool with_cable = true, bool with_mic = true) {
    if (with_cable)
      cable = memory->add({audio::DataFlow::render, kCableName, format(2, 48000, audio::SampleFormat::f32)});
    if (with_mic) {
      mic = memory->add({audio::DataFlow::capture, kMicName, format(1, 48000, audio::SampleFormat::f32)});
      memory->set_default_capture(*mic);
    }
  }

  PipelineDeps deps(AdapterFactory factory) {
    PipelineDeps d;
    d.host = host;
    d.make_adapter = std::move(factory);
    // Captures a share of the log rather than this, so the callback stays valid if it outlives the
    // rig. The "line: " prefix is what lines() searches for.
    d.report_failure = [log = log](const std::string& line) { log->add("line: " + line); };
    return d;
  }

  // The failure lines reported so far, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Searching backwards from position 0 matches only at the start of the event. The prefix is
    // six characters long, so "line: no device" yields "no device".
    for (const auto& e : log->all())
      if (e.rfind("line: ", 0) == 0) out.push_back(e.substr(6));
    return out;
  }
};

}  // namespace quenda::engine::path_testing

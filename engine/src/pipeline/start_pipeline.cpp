// Assembly of one audio path (see start_pipeline.hpp).
//
// A start runs its steps in a fixed order and keeps what they built in one
// PathParts. Every way out of a failed start releases the parts in the one
// order PathStart::unwind spells out; the orders matter because device
// handles, streams and the denoiser thread are all visible to the device
// layer, and a stream must never outlive the denoiser it feeds.
#include "pipeline/start_pipeline.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "denoiser/denoiser_adapter.hpp"
#include "denoiser/denoiser_worker.hpp"
#include "microphone/capture_callbacks.hpp"
#include "microphone/device_selection.hpp"
#include "pipeline/capture_sink.hpp"
#include "pipeline/render_source.hpp"
#include "pipeline/sample_ring.hpp"
#include "virtual_mic/render_callbacks.hpp"
#include "virtual_mic/virtual_cable.hpp"

namespace quenda::engine {

// ---- buffer size ---------------------------------------------------------------

std::uint32_t ten_ms_frames(double sample_rate_hz) {
  const double v = 0.01 * sample_rate_hz;
  if (!(v > 0.0)) return 0;  // NaN and negatives
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);  // truncates toward zero
}

audio::BufferSize capture_buffer_size(std::uint32_t sample_rate_hz,
                                      const std::optional<audio::BufferSizeRange>& range) {
  // The same clamp (and the same refusal of an inverted range) as the cable's.
  return clamp_buffer_size(ten_ms_frames(static_cast<double>(sample_rate_hz)), range);
}

// ---- start_pipeline ----------------------------------------------------------------

namespace {

void write_stderr_line(const std::string& line) {
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string stage_line(const char* stage, const std::string& text) {
  std::string line = "audio failure: ";
  line += stage;
  line += ": ";
  line += text;
  return line;
}

std::optional<audio::RenderDataCallback> render_callback_for(audio::SampleFormat format,
                                                             const std::shared_ptr<RenderCallback>& state) {
  switch (format) {
    case audio::SampleFormat::i16:
      return audio::RenderFn<std::int16_t>(
          [state](std::span<std::int16_t> data) { render_i16(*state, data); });
    case audio::SampleFormat::i32:
      return audio::RenderFn<std::int32_t>(
          [state](std::span<std::int32_t> data) { render_i32(*state, data); });
    case audio::SampleFormat::f32:
      return audio::RenderFn<float>([state](std::span<float> data) { render_f32(*state, data); });
    case audio::SampleFormat::unsupported:
      break;
  }
  return std::nullopt;
}

std::optional<audio::CaptureDataCallback> capture_callback_for(
    audio::SampleFormat format, const std::shared_ptr<CaptureCallback>& state) {
  switch (format) {
    case audio::SampleFormat::i16:
      return audio::CaptureFn<std::int16_t>(
          [state](std::span<const std::int16_t> data) { capture_i16(*state, data); });
    case audio::SampleFormat::i32:
      return audio::CaptureFn<std::int32_t>(
          [state](std::span<const std::int32_t> data) { capture_i32(*state, data); });
    case audio::SampleFormat::f32:
      return audio::CaptureFn<float>([state](std::span<const float> data) { capture_f32(*state, data); });
    case audio::SampleFormat::unsupported:
      break;
  }
  return std::nullopt;
}

// The part of the path a failing step was working on.
enum class Stage {
  microphone,          // its format, its stream and the stream's start
  denoiser,            // the thread's start and its reply
  virtual_microphone,  // the render stream on the cable
};

// Why a start stops early. A missing device has no stage: it prints nothing
// and releases nothing out of turn.
struct Failure {
  Issue issue;
  std::optional<Stage> stage;
  std::string line;
};

Failure missing(Issue issue) { return Failure{issue, std::nullopt, {}}; }
Failure failed_at(Stage stage, std::string line) {
  return Failure{Issue::device_failure, stage, std::move(line)};
}
Failure denoiser_failed(const std::string& text) {
  return failed_at(Stage::denoiser, "audio failure: denoiser: " + text);
}

// The records a start creates for the denoiser thread and the two callbacks;
// the ring ends and the sender the thread takes are not kept here.
struct Records {
  std::shared_ptr<AudioStats> stats;
  std::shared_ptr<std::atomic<bool>> stop;
  SampleProducer input;   // for the CaptureSink
  SampleConsumer output;  // for the RenderSource
  std::optional<InitReceiver> init;
};

// Everything a start has built and not yet released, declared in build
// order, so that destroying it releases the newest first. That destruction
// is the common part of every unwinding: the end of a failed start (see
// PathStart::unwind) and a broken invariant that ends the call.
struct PathParts {
  std::optional<VirtualCable> cable;      // until the render stream plays
  std::optional<NamedDevice> microphone;  // until the capture stream plays
  std::optional<Records> records;
  std::unique_ptr<DenoiserWorker> denoiser;
  std::optional<CaptureSink> sink;     // until the capture callback takes it
  std::optional<RenderSource> source;  // until the render callback takes it
  std::shared_ptr<std::atomic<bool>> failed;
  audio::StreamPtr render_stream;
  audio::StreamPtr capture_stream;
};

// One start, step by step. Each step either leaves its result in the parts
// or says why the start stops.
class PathStart {
 public:
  using Step = std::optional<Failure> (PathStart::*)();

  PathStart(const std::optional<std::string>& preferred, const PipelineDeps& deps)
      : preferred_(preferred),
        deps_(deps),
        host_(deps.host ? deps.host : audio::default_host()),
        make_adapter_(deps.make_adapter ? deps.make_adapter : default_adapter_factory()) {}

  // The steps, in the order a start runs them.
  std::optional<Failure> find_cable();
  std::optional<Failure> find_microphone();
  std::optional<Failure> read_microphone_format();
  std::optional<Failure> start_denoiser();
  std::optional<Failure> make_callback_states();
  std::optional<Failure> play_render_stream();
  std::optional<Failure> play_capture_stream();
  static constexpr Step kSteps[] = {
      &PathStart::find_cable,          &PathStart::find_microphone,      &PathStart::read_microphone_format,
      &PathStart::start_denoiser,      &PathStart::make_callback_states, &PathStart::play_render_stream,
      &PathStart::play_capture_stream,
  };

  // Puts the path's AudioStats in the slot.
  void publish_stats(StatsSlot& stats_slot);
  // Hands the running parts over.
  Pipeline into_pipeline();
  // Takes a failed start apart and says why it failed; the order is spelled
  // out at the definition.
  Issue unwind(const Failure& failure);

 private:
  void report(const std::string& line) const {
    if (deps_.report_failure) deps_.report_failure(line);
    else write_stderr_line(line);
  }

  const std::optional<std::string>& preferred_;
  const PipelineDeps& deps_;
  // Declared before the parts: the host outlives every handle taken from it.
  const std::shared_ptr<audio::Host> host_;
  const AdapterFactory make_adapter_;
  audio::DefaultFormat mic_format_{};
  audio::StreamConfig capture_config_{};
  std::string microphone_name_;
  double model_rate_ = 0.0;
  std::size_t hop_size_ = 0;
  PathParts parts_;
};

// How a failed start comes undone, in one place. First the failing step's
// own part goes: the capture stream and the microphone's device after a
// microphone step; the denoiser thread (stopped, woken and joined) and the
// records it was to be given after a denoiser step; the render stream and
// the cable's device after the virtual microphone's. The step's "audio
// failure: " line follows, except that a microphone step prints it before
// anything goes. Everything else built so far goes last, newest first, with
// this PathStart's parts. So the denoiser thread ends before the
// microphone's device is released when the denoiser or the cable failed,
// and after it when the microphone failed. A missing device prints nothing
// and releases nothing out of turn.
Issue PathStart::unwind(const Failure& failure) {
  if (!failure.stage) return failure.issue;
  const bool line_first = *failure.stage == Stage::microphone;
  if (line_first) report(failure.line);
  switch (*failure.stage) {
    case Stage::microphone:
      parts_.capture_stream.reset();
      parts_.microphone.reset();
      break;
    case Stage::denoiser:
      parts_.denoiser.reset();
      parts_.records.reset();
      break;
    case Stage::virtual_microphone:
      parts_.render_stream.reset();
      parts_.cable.reset();
      break;
  }
  if (!line_first) report(failure.line);
  return failure.issue;
}

// A missing cable or microphone, or a device error while the cable is looked
// up, prints nothing (the engine retries the missing ones); without a cable
// the microphone is not looked at.
std::optional<Failure> PathStart::find_cable() {
  auto found = find_virtual_cable(*host_);
  if (!found) {
    return missing(found.error().kind == VirtualCableError::Kind::not_found ? Issue::virtual_mic_missing
                                                                            : Issue::device_failure);
  }
  parts_.cable = std::move(found).value();
  return std::nullopt;
}

std::optional<Failure> PathStart::find_microphone() {
  parts_.microphone = choose_microphone(*host_, preferred_);
  if (!parts_.microphone) return missing(Issue::microphone_missing);
  return std::nullopt;
}

// The microphone's format, its capture configuration, and the path's own copy
// of its name.
std::optional<Failure> PathStart::read_microphone_format() {
  auto format_read = parts_.microphone->device->default_input_config();
  if (!format_read) {
    return failed_at(Stage::microphone, stage_line("microphone config", format_read.error().message()));
  }
  mic_format_ = format_read.value();
  // 10 ms capture buffers keep the capture side's share of the latency
  // small without waking the denoiser thread more often than it can use.
  capture_config_ =
      audio::StreamConfig{mic_format_.channels, mic_format_.sample_rate,
                          capture_buffer_size(mic_format_.sample_rate, mic_format_.buffer_size_range)};
  microphone_name_ = parts_.microphone->name;
  return std::nullopt;
}

// The shared records, the denoiser thread, and its reply, awaited without a
// time-out while the thread loads and warms up the model.
std::optional<Failure> PathStart::start_denoiser() {
  auto [input_producer, input_consumer] = SampleRing::create();
  auto [output_producer, output_consumer] = SampleRing::create();
  auto [init_sender, init_receiver] = init_channel();
  Records& records = parts_.records.emplace(
      Records{std::make_shared<AudioStats>(), std::make_shared<std::atomic<bool>>(false),
              std::move(input_producer), std::move(output_consumer), std::move(init_receiver)});

  auto started = DenoiserWorker::start(records.stop, std::move(init_sender), std::move(input_consumer),
                                       std::move(output_producer), records.stats, make_adapter_);
  if (!started.ok()) return denoiser_failed(started.error().message());
  parts_.denoiser = std::make_unique<DenoiserWorker>(std::move(started).value());
  records.stop.reset();  // the worker holds the engine's reference now

  auto reply = receive_init(*records.init);
  if (!reply.ok()) return denoiser_failed(reply.error().message());
  if (!reply->is_ready()) return denoiser_failed(reply->as_failed().text);
  model_rate_ = reply->as_ready().sample_rate;
  hop_size_ = reply->as_ready().hop_size;
  return std::nullopt;
}

// The capture side, resampled only when the microphone's rate differs; the
// render side, always resampled since drift control varies its step; and the
// failed flag both streams' error callbacks set.
std::optional<Failure> PathStart::make_callback_states() {
  Records& records = *parts_.records;
  parts_.sink.emplace(CaptureSink::create(static_cast<double>(mic_format_.sample_rate), model_rate_,
                                          std::move(records.input), parts_.denoiser->waker(), records.stats));
  records.init.reset();
  parts_.source.emplace(RenderSource::create(model_rate_, static_cast<double>(parts_.cable->sample_rate),
                                             hop_size_, std::move(records.output), records.stats));
  parts_.failed = std::make_shared<std::atomic<bool>>(false);
  return std::nullopt;
}

// The render stream plays before the capture stream exists; it primes with
// silence until the output ring holds enough.
std::optional<Failure> PathStart::play_render_stream() {
  const VirtualCable& cable = *parts_.cable;
  const auto failure = [] {
    return failed_at(Stage::virtual_microphone, "audio failure: virtual microphone");
  };
  auto state =
      std::make_shared<RenderCallback>(RenderCallback::create(std::move(*parts_.source), cable.channels));
  parts_.source.reset();
  std::optional<audio::RenderDataCallback> data = render_callback_for(cable.sample_format, state);
  state.reset();  // only the callback holds it now
  if (!data) return failure();
  auto built = cable.device->build_render_stream(
      audio::StreamConfig{cable.channels, cable.sample_rate, cable.buffer_size}, std::move(*data),
      [failed = parts_.failed](const audio::DeviceError&) { on_stream_error(*failed); });
  data.reset();
  if (!built) return failure();
  parts_.render_stream = std::move(built).value();
  if (auto played = parts_.render_stream->play(); !played) return failure();
  parts_.cable.reset();
  return std::nullopt;
}

// The capture stream, whose start completes the path.
std::optional<Failure> PathStart::play_capture_stream() {
  auto state = std::make_shared<CaptureCallback>(
      CaptureCallback::create(std::move(*parts_.sink), mic_format_.channels));
  parts_.sink.reset();
  std::optional<audio::CaptureDataCallback> data = capture_callback_for(mic_format_.sample_format, state);
  state.reset();
  if (!data) {
    return failed_at(Stage::microphone,
                     stage_line("microphone stream",
                                audio::DeviceError(audio::ErrorKind::stream_config_not_supported).message()));
  }
  auto built = parts_.microphone->device->build_capture_stream(
      capture_config_, std::move(*data),
      [failed = parts_.failed](const audio::DeviceError&) { on_stream_error(*failed); });
  data.reset();
  if (!built) return failed_at(Stage::microphone, stage_line("microphone stream", built.error().message()));
  parts_.capture_stream = std::move(built).value();
  if (auto played = parts_.capture_stream->play(); !played) {
    return failed_at(Stage::microphone, stage_line("microphone start", played.error().message()));
  }
  parts_.microphone.reset();
  return std::nullopt;
}

// Only now may the meter see the path. A poisoned stats lock panics here and
// the parts go newest first: capture stream, render stream, denoiser thread.
void PathStart::publish_stats(StatsSlot& stats_slot) {
  std::shared_ptr<AudioStats> previous;
  {
    auto slot = stats_slot.lock();
    previous = std::exchange(*slot, parts_.records->stats);
  }
}

Pipeline PathStart::into_pipeline() {
  return Pipeline(std::move(parts_.capture_stream), std::move(parts_.render_stream),
                  std::move(parts_.denoiser), std::move(microphone_name_), std::move(parts_.failed));
}

}  // namespace

PipelineStart start_pipeline(const std::optional<std::string>& preferred, StatsSlot& stats_slot,
                             const PipelineDeps& deps) {
  PathStart start(preferred, deps);
  for (const PathStart::Step step : PathStart::kSteps) {
    if (std::optional<Failure> failure = (start.*step)()) return start.unwind(*failure);
  }
  start.publish_stats(stats_slot);
  return start.into_pipeline();
}

}  // namespace quenda::engine

// Assembly of one audio path (see start_pipeline.hpp).
//
// Every failure exit below releases what was built in a fixed order; the
// orders matter because device handles, streams and the denoiser thread are
// all visible to the device layer, and a stream must never outlive the
// denoiser it feeds.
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

// Releases a move-only value now rather than at the end of the scope.
template <class T>
void discard(T& value) {
  T gone(std::move(value));
}

std::optional<audio::RenderDataCallback> render_callback_for(
    audio::SampleFormat format, const std::shared_ptr<RenderCallback>& state) {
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
      return audio::CaptureFn<float>(
          [state](std::span<const float> data) { capture_f32(*state, data); });
    case audio::SampleFormat::unsupported:
      break;
  }
  return std::nullopt;
}

}  // namespace

PipelineStart start_pipeline(const std::optional<std::string>& preferred, StatsSlot& stats_slot,
                             const PipelineDeps& deps) {
  const std::shared_ptr<audio::Host> host = deps.host ? deps.host : audio::default_host();
  const auto report = [&](const std::string& line) {
    if (deps.report_failure) deps.report_failure(line);
    else write_stderr_line(line);
  };
  const AdapterFactory make_adapter =
      deps.make_adapter ? deps.make_adapter : default_adapter_factory();

  // 1. The virtual cable. Missing is not a failure of the path (the engine
  // retries it), so nothing is printed; nor for an enumeration error.
  auto cable_found = find_virtual_cable(*host);
  if (!cable_found) {
    return cable_found.error().kind == VirtualCableError::Kind::not_found ? Issue::virtual_mic_missing
                                                                           : Issue::device_failure;
  }
  VirtualCable cable = std::move(cable_found).value();

  // 2. The microphone.
  std::optional<NamedDevice> mic = choose_microphone(*host, preferred);
  if (!mic) {
    cable.device.reset();
    return Issue::microphone_missing;
  }

  // 3. Its format.
  auto format_read = mic->device->default_input_config();
  if (!format_read) {
    report(stage_line("microphone config", format_read.error().message()));
    mic.reset();
    cable.device.reset();
    return Issue::device_failure;
  }
  const audio::DefaultFormat mic_format = format_read.value();

  // 4. 10 ms capture buffers keep the capture side's share of the latency
  // small without waking the denoiser thread more often than it can use.
  const audio::StreamConfig capture_config{
      mic_format.channels, mic_format.sample_rate,
      capture_buffer_size(mic_format.sample_rate, mic_format.buffer_size_range)};

  // 5. The path keeps its own copy of the name.
  std::string microphone_name = mic->name;

  // 6.-8. The path's shared records.
  std::shared_ptr<AudioStats> stats = std::make_shared<AudioStats>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  auto [input_producer, input_consumer] = SampleRing::create();
  auto [output_producer, output_consumer] = SampleRing::create();
  auto [init_sender, init_receiver] = init_channel();

  // 9. The denoiser thread; it loads and warms up the model before replying.
  auto started = DenoiserWorker::start(stop, std::move(init_sender), std::move(input_consumer),
                                       std::move(output_producer), stats, make_adapter);
  if (!started.ok()) {
    const std::string why = started.error().message();
    stats.reset();
    stop.reset();
    discard(input_producer);
    discard(output_consumer);
    discard(init_receiver);
    report("audio failure: denoiser: " + why);
    mic.reset();
    cable.device.reset();
    return Issue::device_failure;
  }
  auto worker = std::make_unique<DenoiserWorker>(std::move(started).value());
  stop.reset();  // the worker holds the engine's reference now

  // 10. Its reply, without a time-out.
  auto reply = receive_init(init_receiver);
  std::optional<std::string> init_failure;
  if (!reply.ok()) init_failure = reply.error().message();
  else if (!reply->is_ready()) init_failure = reply->as_failed().text;
  if (init_failure) {
    worker.reset();  // stop, wake, join
    report("audio failure: denoiser: " + *init_failure);
    mic.reset();
    cable.device.reset();
    return Issue::device_failure;
  }
  const double model_rate = reply->as_ready().sample_rate;
  const std::size_t hop_size = reply->as_ready().hop_size;

  // 11. Capture side: resampled only when the microphone's rate differs.
  std::optional<CaptureSink> sink(CaptureSink::create(static_cast<double>(mic_format.sample_rate),
                                                      model_rate, std::move(input_producer),
                                                      worker->waker(), stats));

  // 12. Render side: always resampled, since drift control varies its step.
  discard(init_receiver);
  RenderSource source = RenderSource::create(model_rate, static_cast<double>(cable.sample_rate),
                                             hop_size, std::move(output_consumer), stats);

  // 13.
  auto failed = std::make_shared<std::atomic<bool>>(false);

  // 14. The render stream plays before the capture stream exists; it primes
  // with silence until the output ring holds enough.
  const auto fail_virtual_microphone = [&] {
    cable.device.reset();
    report("audio failure: virtual microphone");
    sink.reset();
    worker.reset();
    mic.reset();
    return Issue::device_failure;
  };
  auto render_state =
      std::make_shared<RenderCallback>(RenderCallback::create(std::move(source), cable.channels));
  std::optional<audio::RenderDataCallback> render_data =
      render_callback_for(cable.sample_format, render_state);
  render_state.reset();  // only the callback holds it now
  if (!render_data) return fail_virtual_microphone();
  auto render_built = cable.device->build_render_stream(
      audio::StreamConfig{cable.channels, cable.sample_rate, cable.buffer_size},
      std::move(*render_data), [failed](const audio::DeviceError&) { on_stream_error(*failed); });
  render_data.reset();
  if (!render_built) return fail_virtual_microphone();
  audio::StreamPtr render_stream = std::move(render_built).value();
  if (auto played = render_stream->play(); !played) {
    render_stream.reset();
    return fail_virtual_microphone();
  }
  cable.device.reset();

  // 15. The capture stream.
  const auto fail_microphone_stream = [&](const std::string& line) {
    report(line);
    mic.reset();
    render_stream.reset();
    worker.reset();
    return Issue::device_failure;
  };
  auto capture_state = std::make_shared<CaptureCallback>(
      CaptureCallback::create(std::move(*sink), mic_format.channels));
  sink.reset();
  std::optional<audio::CaptureDataCallback> capture_data =
      capture_callback_for(mic_format.sample_format, capture_state);
  capture_state.reset();
  if (!capture_data) {
    return fail_microphone_stream(stage_line(
        "microphone stream",
        audio::DeviceError(audio::ErrorKind::stream_config_not_supported).message()));
  }
  auto capture_built = mic->device->build_capture_stream(
      capture_config, std::move(*capture_data),
      [failed](const audio::DeviceError&) { on_stream_error(*failed); });
  capture_data.reset();
  if (!capture_built)
    return fail_microphone_stream(stage_line("microphone stream", capture_built.error().message()));
  audio::StreamPtr capture_stream = std::move(capture_built).value();
  if (auto played = capture_stream->play(); !played) {
    report(stage_line("microphone start", played.error().message()));
    capture_stream.reset();
    mic.reset();
    render_stream.reset();
    worker.reset();
    return Issue::device_failure;
  }
  mic.reset();

  // 16. Only now may the meter see the path. A poisoned stats lock panics
  // here; the locals then go in reverse order: capture stream, render
  // stream, denoiser thread.
  {
    std::shared_ptr<AudioStats> previous;
    {
      auto slot = stats_slot.lock();
      previous = std::exchange(*slot, stats);
    }
  }

  // 17.
  return Pipeline(std::move(capture_stream), std::move(render_stream), std::move(worker),
                  std::move(microphone_name), std::move(failed));
}

}  // namespace quenda::engine

// One running audio path, and what building one needs from its surroundings.
//
// An audio path is microphone -> capture stream -> input ring -> "denoiser"
// thread -> output ring -> render stream -> virtual cable. The engine thread
// builds it (start_pipeline, in the engine's sources) and keeps the running
// `Pipeline`; destroying the Pipeline stops the path. The engine's
// dependencies (EngineDeps) name these types, so tests of the engine and of
// the application can stand in for the whole path.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "quenda/audio/device.hpp"
#include "quenda/common/error.hpp"
#include "quenda/engine/status.hpp"

namespace quenda::engine {

// The denoiser thread's handle and the denoiser it runs; only the engine's
// sources see their definitions.
class DenoiserWorker;
class HopProcessor;

// Builds the processor on the denoiser thread; an error's display text
// becomes the failed reply. A Panic thrown here ends the thread unreplied.
using AdapterFactory = std::function<Result<std::unique_ptr<HopProcessor>>()>;

// The running path, owned by the engine thread. Destroyed in this order:
// the capture stream (no more samples come in, nothing wakes the denoiser),
// the render stream (nothing reads the output ring), the denoiser thread
// (stopped, woken and joined), then the name and the failed flag. The
// destructor returns only once the denoiser thread has ended.
struct Pipeline {
  audio::StreamPtr capture_stream;
  audio::StreamPtr render_stream;
  // Always present in a path built by start_pipeline.
  std::unique_ptr<DenoiserWorker> denoiser;
  // The name of the microphone being captured.
  std::string microphone;
  // Set by either stream's error callback; read by the engine's device watch.
  std::shared_ptr<std::atomic<bool>> failed;

  Pipeline(audio::StreamPtr capture, audio::StreamPtr render, std::unique_ptr<DenoiserWorker> worker,
           std::string microphone_name, std::shared_ptr<std::atomic<bool>> failed_flag);
  // A path without streams or a denoiser thread: what a stand-in for
  // start_pipeline hands back (EngineDeps::start_pipeline in tests).
  Pipeline(std::string microphone_name, std::shared_ptr<std::atomic<bool>> failed_flag);
  Pipeline(Pipeline&&) noexcept;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  bool has_failed() const noexcept { return failed && failed->load(std::memory_order_relaxed); }
};

// What start_pipeline needs from its surroundings. The defaults are the
// application's; tests hand in an in-memory host, a fake denoiser and a
// recorder for the failure lines.
struct PipelineDeps {
  // Devices come from this host; null means audio::default_host() at the
  // time of the start.
  std::shared_ptr<audio::Host> host;
  // Builds the denoiser on the denoiser thread; null means the built-in
  // model (default_adapter_factory).
  AdapterFactory make_adapter;
  // Receives each "audio failure: ..." line (without the newline); null
  // means the standard error stream.
  std::function<void(const std::string&)> report_failure;
};

// Either the running path or why it could not start (virtual_mic_missing,
// microphone_missing or device_failure; never permission_denied).
using PipelineStart = Result<Pipeline, Issue>;

}  // namespace quenda::engine

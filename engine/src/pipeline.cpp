// The running audio path (see pipeline.hpp).
#include "quenda/engine/pipeline.hpp"

#include <utility>

#include "denoiser/denoiser_worker.hpp"

namespace quenda::engine {

Pipeline::Pipeline(audio::StreamPtr capture, audio::StreamPtr render, std::unique_ptr<DenoiserWorker> worker,
                   std::string microphone_name, std::shared_ptr<std::atomic<bool>> failed_flag)
    : capture_stream(std::move(capture)),
      render_stream(std::move(render)),
      denoiser(std::move(worker)),
      microphone(std::move(microphone_name)),
      failed(std::move(failed_flag)) {}

Pipeline::Pipeline(std::string microphone_name, std::shared_ptr<std::atomic<bool>> failed_flag)
    : Pipeline(nullptr, nullptr, nullptr, std::move(microphone_name), std::move(failed_flag)) {}

Pipeline::Pipeline(Pipeline&&) noexcept = default;

Pipeline::~Pipeline() {
  // Declared order, not C++'s reverse member order: capture first so nothing
  // feeds or wakes the denoiser, render next so nothing reads its output,
  // then stop and join the denoiser thread.
  capture_stream.reset();
  render_stream.reset();
  denoiser.reset();
  microphone.clear();
  failed.reset();
}

}  // namespace quenda::engine

/*
 * Starts, runs and stops the thread that denoises audio. DenoiserWorker::start() moves the channel
 * sender and the ring ends to a new thread, where denoiser_thread_main() builds the processor,
 * replies through the init channel and enters denoise_loop(). receive_init() is the other end of
 * that reply. The worker and the loop share the stop flag and the parker, which the destructor
 * uses to end the loop before joining.
 */
#include "denoiser/denoiser_worker.hpp"

#include <string>
#include <system_error>

#include "quenda/common/panic.hpp"
#include "quenda/rt/realtime.hpp"
#include "quenda/rt/spawn.hpp"

namespace quenda::engine {

// ---- init channel ----------------------------------------------------------

std::pair<InitSender, InitReceiver> init_channel() { return rt::make_channel<DenoiserInit>(); }

Result<DenoiserInit> receive_init(InitReceiver& receiver) {
  rt::Received<DenoiserInit> got = receiver.recv();
  if (got.status != rt::RecvStatus::message) return Error(kClosedChannelText);
  return std::move(*got.message);
}

// ---- thread body -----------------------------------------------------------

void denoiser_thread_main(InitSender init, SampleConsumer input, SampleProducer output,
                          std::shared_ptr<AudioStats> stats, std::shared_ptr<const std::atomic<bool>> stop,
                          std::shared_ptr<rt::Parker> self, const AdapterFactory& make_adapter) {
  // The parameters live until this function returns, so a Panic caught here
  // still releases the sender (closing the channel) after its message is out.
  run_thread_body("denoiser", [&] {
    auto made = make_adapter();
    if (!made.ok()) {
      (void)init.send(DenoiserInit::failed(made.error().message()));
      init.release();
      return;
    }
    std::unique_ptr<HopProcessor> adapter = std::move(made).value();
    ensure(adapter != nullptr, "denoiser adapter factory returned a processor");
    // Both are read before the adapter is moved into denoise_loop, and sent as plain numbers so
    // the receiver never touches the processor.
    const double rate = adapter->sample_rate();
    const std::size_t hop = adapter->hop_size();
    (void)init.send(DenoiserInit::ready(rate, hop));
    init.release();
    denoise_loop(std::move(adapter), std::move(input), std::move(output), std::move(stats), *stop, *self);
  });
}

// ---- worker ----------------------------------------------------------------

Result<DenoiserWorker> DenoiserWorker::start(std::shared_ptr<std::atomic<bool>> stop,
                                             std::function<void(std::shared_ptr<rt::Parker>)> body) {
  auto parker = std::make_shared<rt::Parker>();
  try {
    std::thread thread([parker, body = std::move(body)]() mutable {
      rt::set_current_thread_name("denoiser");
      body(std::move(parker));
    });
    return DenoiserWorker(std::move(stop), std::move(parker), std::move(thread));
  } catch (const std::system_error& e) {
    return Error(rt::os_error_text(e.code()));
  }
}

Result<DenoiserWorker> DenoiserWorker::start(std::shared_ptr<std::atomic<bool>> stop, InitSender init,
                                             SampleConsumer input, SampleProducer output,
                                             std::shared_ptr<AudioStats> stats, AdapterFactory make_adapter) {
  // std::function needs a copyable callable, and the ring ends are move-only:
  // park them in a shared bundle that the thread takes apart.
  struct Parts {
    InitSender init;
    SampleConsumer input;
    SampleProducer output;
    std::shared_ptr<AudioStats> stats;
    std::shared_ptr<const std::atomic<bool>> stop;
    AdapterFactory make_adapter;
  };
  // stop is copied, not moved, because the call below still needs it for the worker; the thread
  // gets a const view of the same flag.
  auto parts = std::make_shared<Parts>(Parts{std::move(init), std::move(input), std::move(output),
                                             std::move(stats), stop, std::move(make_adapter)});
  return start(std::move(stop), [parts](std::shared_ptr<rt::Parker> self) {
    // Moving the parts onto the thread's stack releases them when the body ends. It also empties
    // the shared bundle, so this callable is good for one call.
    Parts p = std::move(*parts);
    denoiser_thread_main(std::move(p.init), std::move(p.input), std::move(p.output), std::move(p.stats),
                         std::move(p.stop), std::move(self), p.make_adapter);
  });
}

// In a moved-from worker stop_ is null and the thread is not joinable, so neither branch runs and
// parker_ is not touched. The flag is set before the wake-up so that a woken loop can find it set
// instead of parking again.
DenoiserWorker::~DenoiserWorker() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_ && thread_->joinable()) {
    // Wake it so a wait for samples ends now instead of at its time-out.
    parker_->unpark();
    thread_->join();
  }
}

}  // namespace quenda::engine

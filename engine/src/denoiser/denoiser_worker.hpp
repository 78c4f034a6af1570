// The "denoiser" thread of an audio path: its start-up reply, its body and the
// handle that stops it.
//
// Start-up: the thread builds its HopProcessor (loading and warming up the
// model, which can take a while, so it happens here and never on the engine
// thread or a device thread), replies once on the init channel with the
// model's rate and hop or with the error's text, and then runs denoise_loop
// until its stop flag is set. A broken invariant while loading ends the thread
// without a reply; the init channel then reports "closed".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "denoiser/denoise_loop.hpp"
#include "pipeline/sample_ring.hpp"
#include "quenda/common/error.hpp"
#include "quenda/engine/audio_stats.hpp"
#include "quenda/engine/pipeline.hpp"  // AdapterFactory
#include "quenda/rt/channel.hpp"
#include "quenda/rt/parker.hpp"

namespace quenda::engine {

// The denoiser thread's one reply to the engine.
struct DenoiserInit {
  struct Ready {
    double sample_rate;    // Hz
    std::size_t hop_size;  // samples
  };
  struct Failed {
    std::string text;  // display text of the error
  };
  std::variant<Ready, Failed> value;

  static DenoiserInit ready(double sample_rate, std::size_t hop_size) {
    return DenoiserInit{Ready{sample_rate, hop_size}};
  }
  static DenoiserInit failed(std::string text) { return DenoiserInit{Failed{std::move(text)}}; }
  bool is_ready() const { return std::holds_alternative<Ready>(value); }
  const Ready& as_ready() const { return std::get<Ready>(value); }
  const Failed& as_failed() const { return std::get<Failed>(value); }
};

// Error text of a receive on an init channel whose sender went away without
// sending.
inline const char* const kClosedChannelText = "receiving on a closed channel";

// The init channel: an ordinary channel that carries one message. The
// denoiser thread sends its reply and then releases its sender.
using InitSender = rt::Sender<DenoiserInit>;
using InitReceiver = rt::Receiver<DenoiserInit>;

// A fresh channel for one message from the denoiser thread to the engine.
std::pair<InitSender, InitReceiver> init_channel();

// Waits without a time-out for the reply; an error with the text
// kClosedChannelText when the sender went away without sending.
Result<DenoiserInit> receive_init(InitReceiver& receiver);

// The application's factory: the built-in model with the engine's settings
// (DenoiserAdapter::create).
AdapterFactory default_adapter_factory();

// The body of the "denoiser" thread. `self` is the calling thread's parker:
// the one the capture side and the DenoiserWorker unpark. Runs under
// quenda::run_thread_body, so a broken invariant ends only this thread (with
// its message on stderr), after which the sender is released and the channel
// reports closed. Returns when `stop` is seen set.
void denoiser_thread_main(InitSender init, SampleConsumer input, SampleProducer output,
                          std::shared_ptr<AudioStats> stats, std::shared_ptr<const std::atomic<bool>> stop,
                          std::shared_ptr<rt::Parker> self,
                          const AdapterFactory& make_adapter = default_adapter_factory());

// Owns a running "denoiser" thread. Destroying it sets the stop flag, wakes
// the thread (a wait for samples ends at once) and joins it without limit; a
// thread that already ended by a broken invariant is joined all the same.
class DenoiserWorker {
 public:
  // Starts a thread named "denoiser" with the default stack size, running
  // `body` with the thread's own parker, and forms the worker from `stop` and
  // the thread at once. Fails with the system's description ("<message> (os
  // error <n>)") when the thread cannot be created.
  static Result<DenoiserWorker> start(std::shared_ptr<std::atomic<bool>> stop,
                                      std::function<void(std::shared_ptr<rt::Parker>)> body);

  // The usual start: the thread runs denoiser_thread_main with these parts.
  static Result<DenoiserWorker> start(std::shared_ptr<std::atomic<bool>> stop, InitSender init,
                                      SampleConsumer input, SampleProducer output,
                                      std::shared_ptr<AudioStats> stats,
                                      AdapterFactory make_adapter = default_adapter_factory());

  DenoiserWorker(DenoiserWorker&&) noexcept = default;
  DenoiserWorker& operator=(DenoiserWorker&&) = delete;
  ~DenoiserWorker();

  // The thread's parker, for the capture side's wake-ups.
  const std::shared_ptr<rt::Parker>& waker() const noexcept { return parker_; }

 private:
  DenoiserWorker(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<rt::Parker> parker,
                 std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)), parker_(std::move(parker)) {}

  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
  std::shared_ptr<rt::Parker> parker_;
};

}  // namespace quenda::engine

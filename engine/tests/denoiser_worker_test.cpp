/*
 * Checks the life of a denoiser thread: start, the single init reply, processing, and its end by
 * drop, error or panic. Parts holds the outer ring ends and the receiver, while a worker takes the
 * inner ends, the sender and a factory for a fake processor. Destroying the worker sets the shared
 * stop flag, wakes the thread and joins it, so the tests use inner scopes to place that moment and
 * look at the results after it. The last group tests the init channel alone.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "denoiser/denoiser_worker.hpp"
#include "quenda/common/panic.hpp"
#include "test_support.hpp"

namespace quenda::engine {
namespace {

using namespace testing_support;

// The parts start_pipeline hands to a denoiser thread, with the outer ring
// ends kept for the test.
struct Parts {
  // Structured bindings cannot initialise members, so the ends are moved into pointers here and
  // outlive the constructor.
  Parts() {
    auto [in_p, in_c] = SampleRing::create();
    auto [out_p, out_c] = SampleRing::create();
    auto [tx, rx] = init_channel();
    input = std::make_unique<SampleProducer>(std::move(in_p));
    output = std::make_unique<SampleConsumer>(std::move(out_c));
    thread_input = std::make_unique<SampleConsumer>(std::move(in_c));
    thread_output = std::make_unique<SampleProducer>(std::move(out_p));
    sender = std::make_unique<InitSender>(std::move(tx));
    receiver = std::make_unique<InitReceiver>(std::move(rx));
  }
  // Works once per Parts: it moves out the sender and the thread's ring ends. The receiver and the
  // outer ends stay behind for the test.
  Result<DenoiserWorker> start(AdapterFactory factory) {
    return DenoiserWorker::start(stop, std::move(*sender), std::move(*thread_input),
                                 std::move(*thread_output), stats, std::move(factory));
  }

  std::shared_ptr<AudioStats> stats = std::make_shared<AudioStats>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SampleProducer> input;
  std::unique_ptr<SampleConsumer> output;
  std::unique_ptr<SampleConsumer> thread_input;
  std::unique_ptr<SampleProducer> thread_output;
  std::unique_ptr<InitSender> sender;
  std::unique_ptr<InitReceiver> receiver;
};

// The factory runs later on the worker's thread, after this function has returned, so it holds
// copies of the hop, the rate and the function.
AdapterFactory fake_factory(std::size_t hop, double rate, FakeProcessor::Fn fn) {
  return [=]() -> Result<std::unique_ptr<HopProcessor>> {
    return std::unique_ptr<HopProcessor>(std::make_unique<FakeProcessor>(hop, rate, fn));
  };
}

TEST(DenoiserWorker, RepliesReadyThenDenoisesUntilDropped) {
  Parts parts;
  // Written on the worker's thread and read only after the reply has arrived, which orders the
  // two. It also has to outlive the worker, as the factory refers to it.
  std::string thread_name;
  auto factory = [&]() -> Result<std::unique_ptr<HopProcessor>> {
    // Linux limits a thread name to 16 bytes including the terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    return std::unique_ptr<HopProcessor>(std::make_unique<FakeProcessor>(480, 48000.0, scale_by(0.5f)));
  };
  {
    auto worker = parts.start(factory);
    ASSERT_TRUE(worker.ok()) << worker.error().full();
    auto reply = receive_init(*parts.receiver);
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply->is_ready());
    EXPECT_EQ(reply->as_ready().sample_rate, 48000.0);
    EXPECT_EQ(reply->as_ready().hop_size, 480u);
    EXPECT_EQ(thread_name, "denoiser");
    auto second = receive_init(*parts.receiver);
    ASSERT_FALSE(second.ok()) << "the thread keeps no sender after its one reply";
    EXPECT_EQ(second.error().message(), kClosedChannelText);

    ASSERT_TRUE(parts.input->write(std::vector<float>(480, 0.8f)));
    worker->waker()->unpark();
    ASSERT_TRUE(eventually([&] { return parts.output->available() == 480; }));
    float x = 0;
    ASSERT_TRUE(parts.output->pop(x));
    // An exact comparison is fine here: halving a float only changes its exponent, so 0.8f * 0.5f
    // is 0.4f.
    EXPECT_EQ(x, 0.4f);
    EXPECT_FALSE(parts.stop->load());
  }
  // The flag was still false inside the scope, so it was the worker's destructor that set it.
  EXPECT_TRUE(parts.stop->load());
}

TEST(DenoiserWorker, FactoryErrorRepliesWithItsDisplayText) {
  Parts parts;
  auto worker = parts.start([]() -> Result<std::unique_ptr<HopProcessor>> {
    return Error("Could not extract models from tar file.").context("Could not load model");
  });
  // Starting the thread succeeds even though the model cannot be loaded; that failure arrives only
  // as the reply.
  ASSERT_TRUE(worker.ok());
  auto reply = receive_init(*parts.receiver);
  ASSERT_TRUE(reply.ok());
  ASSERT_FALSE(reply->is_ready());
  // The reply carries the outermost context alone; the inner cause about the tar file is not part
  // of it.
  EXPECT_EQ(reply->as_failed().text, "Could not load model");
}

TEST(DenoiserWorker, PanicWhileLoadingClosesTheChannelUnreplied) {
  Parts parts;
  ::testing::internal::CaptureStderr();
  {
    auto worker =
        parts.start([]() -> Result<std::unique_ptr<HopProcessor>> { panic("Could not load model config"); });
    ASSERT_TRUE(worker.ok());
    auto reply = receive_init(*parts.receiver);
    // The panic unwinds the thread before it has replied, which destroys the sender and closes the
    // channel, so the receiver gets an error instead of waiting forever.
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "receiving on a closed channel");
  }  // joining the ended thread is fine
  // Read after the scope has joined the thread, so the panic line has been written in full.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'denoiser' panicked: Could not load model config\n"), std::string::npos) << err;
}

TEST(DenoiserWorker, PanicWhileProcessingEndsOnlyTheThread) {
  Parts parts;
  std::atomic<bool> entered{false};
  ::testing::internal::CaptureStderr();
  {
    auto worker = parts.start(fake_factory(480, 48000.0, [&](auto, auto) {
      entered.store(true);
      panic("block matches the hop size");
    }));
    ASSERT_TRUE(worker.ok());
    auto reply = receive_init(*parts.receiver);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->is_ready());
    ASSERT_TRUE(parts.input->write(std::vector<float>(480, 0.0f)));
    worker->waker()->unpark();
    // Without this wait the worker could be destroyed before the thread reaches the hop, and the
    // expected panic might never happen.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
  }  // the worker joins a thread that has ended (or is ending) by a panic
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'denoiser' panicked: block matches the hop size\n"), std::string::npos) << err;
  // The panic came out of the processor before its block could be written to the output ring.
  EXPECT_EQ(parts.output->available(), 0u);
}

TEST(DenoiserWorker, DroppingAWaitingWorkerWakesIt) {
  // The thread waits for samples with a park that would outlast any test
  // run; destroying the worker must end that wait by its wake-up.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [in_p, in_c] = SampleRing::create();
  auto [out_p, out_c] = SampleRing::create();
  // The thread body is a lambda that holds the ring ends; shared pointers keep it copyable, though
  // the ends themselves are handed on by move.
  auto in_end = std::make_shared<SampleConsumer>(std::move(in_c));
  auto out_end = std::make_shared<SampleProducer>(std::move(out_p));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> loop_returned{false};
  {
    // This form of start takes the whole thread body and passes it the worker's own parker, so the
    // test can choose the 24-hour park.
    auto worker = DenoiserWorker::start(stop, [&, stop, in_end, out_end](std::shared_ptr<rt::Parker> self) {
      tid.store(current_tid());
      denoise_loop(std::make_unique<FakeProcessor>(480, 48000.0, scale_by(1.0f)), std::move(*in_end),
                   std::move(*out_end), std::make_shared<AudioStats>(), *stop, *self, std::chrono::hours(24));
      loop_returned.store(true);
    });
    ASSERT_TRUE(worker.ok());
    // Dropping the worker before the loop is parked would let it see the stop flag on its own, and
    // the test would pass without any wake-up.
    ASSERT_TRUE(eventually([&] { return tid.load() != 0 && blocked_in_futex(tid.load()); }));
    EXPECT_FALSE(loop_returned.load());
  }
  // The destructor has joined the thread, so the loop must have returned by now.
  EXPECT_TRUE(loop_returned.load());
  EXPECT_TRUE(stop->load());
}

TEST(DenoiserWorker, MovedFromWorkerDropsQuietly) {
  Parts parts;
  auto worker = parts.start(fake_factory(480, 48000.0, scale_by(1.0f)));
  ASSERT_TRUE(worker.ok());
  ASSERT_TRUE(receive_init(*parts.receiver).ok());
  {
    // The thread now belongs to the inner object, whose end stops it. The emptied worker is
    // destroyed later, at the end of the test, and must then have nothing left to stop or join.
    DenoiserWorker moved = std::move(worker).value();
    EXPECT_FALSE(parts.stop->load());
  }
  EXPECT_TRUE(parts.stop->load());
}

TEST(InitChannel, DeliversOneMessageAcrossThreads) {
  auto [tx, rx] = init_channel();
  // Only the sender moves into the thread. The receive below may start before or after the send
  // and has to work either way.
  std::thread sender(
      [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(DenoiserInit::ready(44100.0, 441))); });
  auto reply = receive_init(rx);
  sender.join();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->as_ready().sample_rate, 44100.0);
  EXPECT_EQ(reply->as_ready().hop_size, 441u);
}

TEST(InitChannel, ASenderReleasedAfterItsReplySendsNoMore) {
  auto [tx, rx] = init_channel();
  EXPECT_TRUE(tx.send(DenoiserInit::failed("first")));
  tx.release();
  // After the release a send reports false, but the first message stays queued. Once it has been
  // taken, the channel reads as closed.
  EXPECT_FALSE(tx.send(DenoiserInit::failed("second")));
  auto reply = receive_init(rx);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->as_failed().text, "first");
  EXPECT_FALSE(receive_init(rx).ok());
}

TEST(InitChannel, ClosedWhenTheSenderGoesWithoutSending) {
  auto [tx, rx] = init_channel();
  { InitSender gone = std::move(tx); }
  auto reply = receive_init(rx);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), kClosedChannelText);
}

TEST(InitChannel, SendAfterTheReceiverWentFails) {
  auto [tx, rx] = init_channel();
  { InitReceiver gone = std::move(rx); }
  // With nobody left to receive, the send reports false.
  EXPECT_FALSE(tx.send(DenoiserInit::ready(48000.0, 480)));
}

TEST(InitChannel, MessageSentBeforeTheSenderGoesIsStillReceived) {
  auto [tx, rx] = init_channel();
  {
    InitSender gone = std::move(tx);
    EXPECT_TRUE(gone.send(DenoiserInit::ready(48000.0, 480)));
  }
  // Closing does not discard a queued message: it is delivered first, and only an empty channel
  // without a sender gives the closed error.
  auto reply = receive_init(rx);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->is_ready());
}

}  // namespace
}  // namespace quenda::engine

// The channel: order, time-outs, closing, dropped payloads, many producers;
// and the deadline that cannot be represented.
#include "quenda/rt/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quenda::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndTellsTimeoutFromClosed) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  auto a = rx.recv();
  auto b = rx.recv_until(MonotonicClock::now() + 1s);
  ASSERT_EQ(a.status, RecvStatus::message);
  ASSERT_EQ(b.status, RecvStatus::message);
  EXPECT_EQ(*a.message, 1);
  EXPECT_EQ(*b.message, 2);

  EXPECT_EQ(rx.recv_until(MonotonicClock::now() + 5ms).status, RecvStatus::timed_out);

  // The copy raises the sender count to 2, so the release below leaves 1 and an empty queue still
  // means a time-out.
  Sender<int> copy = tx;
  tx.release();
  EXPECT_EQ(rx.recv_until(MonotonicClock::now() + 5ms).status, RecvStatus::timed_out)
      << "a copy of the sender keeps the channel open";
  EXPECT_TRUE(copy.send(3));
  // The count reaches 0 with 3 still queued; the receiver looks at the queue first, so closed only
  // shows on the second recv.
  copy.release();
  auto c = rx.recv();
  ASSERT_EQ(c.status, RecvStatus::message) << "queued messages outlive the senders";
  EXPECT_EQ(*c.message, 3);
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
}

TEST(Channel, ReleasingTheLastSenderWakesAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>();
  // Moving tx leaves the thread with the only sender. The sleep gives recv time to block first,
  // but either order ends in closed.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.release();
  });
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
  t.join();
}

TEST(Channel, SendAfterReceiverIsGoneFailsAndDropsThePayload) {
  auto [tx, rx] = make_channel<Sender<int>>();
  auto [inner_tx, inner_rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  // The payload is itself a sender, so destroying it takes the inner channel's count to 0; if it
  // survived, the recv below would wait forever.
  EXPECT_FALSE(tx.send(std::move(inner_tx)));
  EXPECT_EQ(inner_rx.recv().status, RecvStatus::closed) << "the dropped payload released the inner sender";
}

TEST(Channel, DestroyingTheReceiverDropsQueuedPayloads) {
  auto [tx, rx] = make_channel<Sender<int>>();
  auto [inner_tx, inner_rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(std::move(inner_tx)));
  { auto gone = std::move(rx); }
  EXPECT_EQ(inner_rx.recv().status, RecvStatus::closed);
}

TEST(Channel, ManyProducers) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  // Each producer holds its own copy; without this release the count would stay at 1 and the loop
  // below would never see closed.
  tx.release();
  std::vector<int> last(4, -1);
  int count = 0;
  for (;;) {
    auto r = rx.recv();
    if (r.status == RecvStatus::closed) break;
    // A value carries its producer and index: 2003 is index 3 from producer 2. Starting last at -1
    // lets index 0 pass the check.
    const int p = *r.message / 1000;
    EXPECT_GT(*r.message % 1000, last[p]) << "per-producer order kept";
    last[p] = *r.message % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

TEST(Deadline, UnrepresentableInstantMeansNoDeadline) {
  // Adding the largest duration to a positive now would overflow the clock, so the function
  // returns none.
  EXPECT_FALSE(deadline_after(MonotonicClock::duration::max()).has_value());
  auto d = deadline_after(2s);
  ASSERT_TRUE(d.has_value());
  EXPECT_GT(*d, MonotonicClock::now());
}

}  // namespace
}  // namespace quenda::rt

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "pipeline/sample_ring.hpp"

namespace quenda::engine {
namespace {

constexpr std::size_t C = SampleRing::kCapacity;

TEST(SampleRing, AcceptsExactlyItsCapacity) {
  auto [producer, consumer] = SampleRing::create();
  for (std::size_t i = 0; i < C; ++i) ASSERT_TRUE(producer.push(static_cast<float>(i))) << i;
  EXPECT_EQ(producer.tail_index(), C);
  EXPECT_FALSE(producer.push(-1.0f));
  EXPECT_EQ(producer.tail_index(), C);  // the failed push changed nothing
  EXPECT_EQ(consumer.available(), C);
  float x = -2.0f;
  ASSERT_TRUE(consumer.pop(x));
  EXPECT_EQ(x, 0.0f);
  EXPECT_TRUE(producer.push(12345.0f));
  EXPECT_FALSE(producer.push(-1.0f));
  // Everything comes out in order, the late sample last.
  for (std::size_t i = 1; i < C; ++i) {
    ASSERT_TRUE(consumer.pop(x));
    ASSERT_EQ(x, static_cast<float>(i));
  }
  ASSERT_TRUE(consumer.pop(x));
  EXPECT_EQ(x, 12345.0f);
  EXPECT_FALSE(consumer.pop(x));
  EXPECT_EQ(x, 12345.0f);  // an empty pop leaves the output alone
}

TEST(SampleRing, IndicesWrapFrom65535ToZeroWithSlotsContinuing) {
  auto [producer, consumer] = SampleRing::create();
  float value = 0.0f;
  float expected = 0.0f;
  float x;
  // Walk both indices up to 65530 in big steps through the bulk calls.
  std::vector<float> block(1000);
  while (producer.tail_index() + block.size() <= 65530) {
    for (auto& b : block) b = value++;
    ASSERT_TRUE(producer.write(block));
    std::vector<float> got(block.size());
    ASSERT_TRUE(consumer.read(got));
    for (float g : got) ASSERT_EQ(g, expected++);
  }
  while (producer.tail_index() != 65535) {
    ASSERT_TRUE(producer.push(value++));
    ASSERT_TRUE(consumer.pop(x));
    ASSERT_EQ(x, expected++);
  }
  ASSERT_TRUE(producer.push(value++));
  EXPECT_EQ(producer.tail_index(), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(producer.push(value++));
  EXPECT_EQ(consumer.available(), 11u);
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(consumer.pop(x));
    ASSERT_EQ(x, expected++);
  }
  EXPECT_EQ(consumer.head_index(), 10u);
  EXPECT_EQ(consumer.available(), 0u);
}

TEST(SampleRing, BulkTransfersSplitAcrossTheStorageEnd) {
  auto [producer, consumer] = SampleRing::create();
  // Move both indices to 32700 so a hop of 480 straddles the end of storage.
  std::vector<float> filler(32700, 0.0f);
  ASSERT_TRUE(producer.write(filler));
  EXPECT_EQ(consumer.skip(32700), 32700u);
  std::vector<float> hop(480);
  std::iota(hop.begin(), hop.end(), 1.0f);
  ASSERT_TRUE(producer.write(hop));
  std::vector<float> got(480, 0.0f);
  ASSERT_TRUE(consumer.read(got));
  EXPECT_EQ(got, hop);
}

TEST(SampleRing, BulkTransfersAreAllOrNothing) {
  auto [producer, consumer] = SampleRing::create();
  std::vector<float> big(C - 100, 1.0f);
  ASSERT_TRUE(producer.write(big));
  std::vector<float> hop(480, 2.0f);
  EXPECT_FALSE(producer.write(hop));  // only 100 free
  EXPECT_EQ(producer.tail_index(), C - 100);
  EXPECT_TRUE(producer.write(std::vector<float>(100, 3.0f)));
  EXPECT_FALSE(producer.push(4.0f));
  EXPECT_FALSE(producer.write(std::vector<float>(C + 1, 0.0f)));

  auto [p2, c2] = SampleRing::create();
  ASSERT_TRUE(p2.write(std::vector<float>(479, 1.0f)));
  std::vector<float> out(480, -1.0f);
  EXPECT_FALSE(c2.read(out));
  EXPECT_EQ(out, std::vector<float>(480, -1.0f));
  EXPECT_EQ(c2.available(), 479u);
  ASSERT_TRUE(p2.push(1.0f));
  EXPECT_TRUE(c2.read(out));
  EXPECT_EQ(out, std::vector<float>(480, 1.0f));
  EXPECT_TRUE(c2.read(std::span<float>()));  // an empty read always succeeds
}

TEST(SampleRing, SkipDiscardsAtMostWhatIsReady) {
  auto [producer, consumer] = SampleRing::create();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(producer.push(static_cast<float>(i)));
  ASSERT_EQ(consumer.available(), 10u);
  EXPECT_EQ(consumer.skip(4), 4u);
  float x;
  ASSERT_TRUE(consumer.pop(x));
  EXPECT_EQ(x, 4.0f);
  EXPECT_EQ(consumer.skip(100), 5u);
  EXPECT_EQ(consumer.available(), 0u);
}

TEST(SampleRing, ProducerSeesSpaceOnlyAfterConsumerPublishes) {
  auto [producer, consumer] = SampleRing::create();
  ASSERT_TRUE(producer.write(std::vector<float>(C, 0.5f)));
  EXPECT_FALSE(producer.write(std::vector<float>(480, 0.0f)));
  std::vector<float> hop(480);
  ASSERT_TRUE(consumer.read(hop));
  // The producer's cached head is stale; it must reload it and succeed.
  EXPECT_TRUE(producer.write(std::vector<float>(480, 0.25f)));
}

}  // namespace
}  // namespace quenda::engine

namespace quenda::engine {
namespace {

// Producer and consumer each own a 128-byte line: no false sharing between
// the two indices, nor between an index and the samples.
static_assert(alignof(ring_detail::Shared) == 128);
static_assert(offsetof(ring_detail::Shared, tail) - offsetof(ring_detail::Shared, head) >= 128);
static_assert(offsetof(ring_detail::Shared, storage) - offsetof(ring_detail::Shared, tail) >= 128);
static_assert(sizeof(ring_detail::Shared::storage) == 128 * 1024);

TEST(SampleRing, SharedRecordIsCacheLineAligned) {
  // SampleRing::create allocates the record with a plain new-expression; the
  // over-aligned operator new must honour the 128-byte alignment at run time.
  auto shared = std::shared_ptr<ring_detail::Shared>(new ring_detail::Shared());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shared.get()) % 128, 0u);
}

}  // namespace
}  // namespace quenda::engine

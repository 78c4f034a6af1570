#include <gtest/gtest.h>

#include <thread>

#include "quenda/common/error.hpp"
#include "quenda/common/log.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/testing/log_capture.hpp"

namespace quenda {
namespace {

TEST(Error, DisplayTextIsContextAloneAndFullListsCauses) {
  Error root("unexpected end of file");
  Error mid = root.context("Could not open model tar entry.");
  Error top = mid.context("Could not load model");
  EXPECT_EQ(top.message(), "Could not load model");
  EXPECT_EQ(top.full(), "Could not load model: Could not open model tar entry.: unexpected end of file");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "Could not open model tar entry.");
  EXPECT_EQ(root.cause(), nullptr);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  QUENDA_TRY_ASSIGN(int x, parse_positive(v));
  return 2 * x;
}

TEST(Result, TryPropagatesErrorsAndValues) {
  auto ok = doubled(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive");
}

TEST(Panic, EndsOnlyTheThreadAndReportsTheMessage) {
  bool finished = true;
  ::testing::internal::CaptureStderr();
  std::thread t([&] { finished = run_thread_body("worker", [] { panic("broken"); }); });
  t.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(finished);
  EXPECT_EQ(err, "thread 'worker' panicked: broken\n");
}

TEST(Log, LoggersAreSilentUntilASinkIsAttached) {
  auto logger = log::named("quenda_test_logger");
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_TRUE(logger->sinks().empty());
  {
    quenda::testing::LogCapture capture("quenda_test_logger");
    logger->info("hello {}", 1);
    EXPECT_TRUE(capture.contains(spdlog::level::info, "hello 1"));
  }
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_TRUE(logger->sinks().empty());
}

}  // namespace
}  // namespace quenda

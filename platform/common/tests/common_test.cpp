/*
 * Tests error chains and results, panics on threads, named loggers and UTF-8 decoding. Two small
 * functions returning Result feed the propagation test, while the decoding test runs one loop over
 * a table of valid and invalid byte sequences. The logger test goes through LogCapture, so it also
 * checks that a capture undoes its changes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

#include "quenda/common/error.hpp"
#include "quenda/common/log.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/common/utf8.hpp"
#include "quenda/testing/log_capture.hpp"

namespace quenda {
namespace {

TEST(Error, DisplayTextIsContextAloneAndFullListsCauses) {
  Error root("unexpected end of file");
  Error mid = root.context("Could not open model tar entry.");
  Error top = mid.context("Could not load model");
  EXPECT_EQ(top.message(), "Could not load model");
  // The full stop before the second colon belongs to the middle message: full() joins the texts
  // unchanged.
  EXPECT_EQ(top.full(), "Could not load model: Could not open model tar entry.: unexpected end of file");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "Could not open model tar entry.");
  EXPECT_EQ(root.cause(), nullptr);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

// 4 is bound to x and gives 8; -1 returns parse_positive's error before the doubling.
Result<int> doubled(int v) {
  // The macro expands to several statements, so it cannot be the body of an if without braces.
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
  // Starts as true, so the check below passes only if run_thread_body really returned false.
  bool finished = true;
  ::testing::internal::CaptureStderr();
  std::thread t([&] { finished = run_thread_body("worker", [] { panic("broken"); }); });
  // The join puts the write to `finished` and the report on stderr before the reads that follow.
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
  // The capture has been destroyed by now, so the level and the sink list must be as they were.
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_TRUE(logger->sinks().empty());
}

TEST(Utf8, DecodesValidSequencesAndRefusesInvalidOnes) {
  struct Case {
    std::string_view text;
    std::size_t pos;
    std::optional<char32_t> value;  // nothing: invalid
    std::size_t length = 0;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x\xc3\xa9", 1, U'\u00e9', 2},
      {"\xe2\x82\xac", 0, U'\u20ac', 3},
      {"\xef\xbf\xbf", 0, U'\uffff', 3},
      {"\xf0\x9f\x98\x80", 0, U'\U0001f600', 4},
      {"\xf4\x8f\xbf\xbf", 0, U'\U0010ffff', 4},
      {"\x80", 0, std::nullopt},              // continuation byte without a lead
      {"\xc3", 0, std::nullopt},              // cut off at the end
      {"\xe2\x82", 0, std::nullopt},          // cut off at the end
      {"\xc3(", 0, std::nullopt},             // second byte not a continuation
      {"\xc0\xaf", 0, std::nullopt},          // overlong '/'
      {"\xe0\x9f\xbf", 0, std::nullopt},      // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0, std::nullopt},  // overlong U+FFFF
      {"\xed\xa0\x80", 0, std::nullopt},      // surrogate
      {"\xf4\x90\x80\x80", 0, std::nullopt},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing table entry by position and size, as its bytes may not be printable.
    SCOPED_TRACE(::testing::Message() << "case at byte " << c.pos << " of " << c.text.size());
    const auto got = utf8::decode(c.text, c.pos);
    // A mismatch ends the test here, so the optionals below are dereferenced only when both hold a
    // value.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value);
    EXPECT_EQ(got->length, c.length);
  }
}

}  // namespace
}  // namespace quenda

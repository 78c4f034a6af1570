// Status equality and JSON form, the channel, and the poisoning mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/engine/channel.hpp"
#include "quenda/engine/engine_state.hpp"
#include "quenda/engine/status.hpp"

namespace quenda::engine {
namespace {

using namespace std::chrono_literals;

TEST(Status, EqualityIsFieldByFieldAndMissingTextDiffersFromEmpty) {
  const Status base{false, false, std::nullopt, std::string("Mic"), std::nullopt};
  EXPECT_EQ(base, base);

  struct Case {
    const char* what;
    Status other;
  };
  const std::vector<Case> cases = {
      {"running", {true, false, std::nullopt, std::string("Mic"), std::nullopt}},
      {"turningOn", {false, true, std::nullopt, std::string("Mic"), std::nullopt}},
      {"issue", {false, false, Issue::device_failure, std::string("Mic"), std::nullopt}},
      {"issue code 0 is not none",
       {false, false, Issue::permission_denied, std::string("Mic"), std::nullopt}},
      {"microphone absent", {false, false, std::nullopt, std::nullopt, std::nullopt}},
      {"microphone case", {false, false, std::nullopt, std::string("mic"), std::nullopt}},
      {"microphone longer", {false, false, std::nullopt, std::string("Mic "), std::nullopt}},
      {"preferred empty vs absent", {false, false, std::nullopt, std::string("Mic"), std::string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(base, c.other);
  }
}

TEST(Status, IssueCodesAndNames) {
  EXPECT_EQ(static_cast<int>(Issue::permission_denied), 0);
  EXPECT_EQ(static_cast<int>(Issue::virtual_mic_missing), 1);
  EXPECT_EQ(static_cast<int>(Issue::microphone_missing), 2);
  EXPECT_EQ(static_cast<int>(Issue::device_failure), 3);
  EXPECT_STREQ(issue_name(Issue::permission_denied), "permissionDenied");
  EXPECT_STREQ(issue_name(Issue::virtual_mic_missing), "virtualMicMissing");
  EXPECT_STREQ(issue_name(Issue::microphone_missing), "microphoneMissing");
  EXPECT_STREQ(issue_name(Issue::device_failure), "deviceFailure");
}

TEST(SerializeStatus, InitialStatusHasNullsInOrderWithoutSpaces) {
  auto text = serialize_status(Status{});
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"running":false,"turningOn":false,"issue":null,"microphone":null,"preferred":null})");
}

TEST(SerializeStatus, EveryFieldSet) {
  const Status s{true, true, Issue::microphone_missing, std::string("USB Mic"), std::string("")};
  auto text = serialize_status(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"running":true,"turningOn":true,"issue":"microphoneMissing","microphone":"USB Mic","preferred":""})");
}

TEST(SerializeStatus, EscapesOnlyWhatJsonRequiresAndRoundTrips) {
  struct Case {
    std::string name;
    std::string expected_json_string;  // as it must appear in the text
  };
  const std::vector<Case> cases = {
      {"Quote \"Mic\"", R"("Quote \"Mic\"")"},
      {"Back\\slash", R"("Back\\slash")"},
      {"Micrófono Ñandú", "\"Micrófono Ñandú\""},  // UTF-8 bytes, not \u escapes
      {"マイク 🎤", "\"マイク 🎤\""},
      {"tab\tnew\nline", R"("tab\tnew\nline")"},
      {std::string("nul\x01"
                   "ctl"),
       R"("nul\u0001ctl")"},
      {"slash/stays", R"("slash/stays")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s{false, false, std::nullopt, c.name, c.name};
    auto text = serialize_status(s);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"microphone\":" + c.expected_json_string + ","), std::string::npos) << *text;
    EXPECT_EQ(text->find(' ', 0) != std::string::npos, c.name.find(' ') != std::string::npos)
        << "spaces only inside strings";
    auto parsed = nlohmann::json::parse(*text);
    EXPECT_EQ(parsed.at("microphone").get<std::string>(), c.name);
    EXPECT_EQ(parsed.at("preferred").get<std::string>(), c.name);
    EXPECT_EQ(parsed.size(), 5u);
  }
}

// A device name need not be UTF-8: what is not becomes U+FFFD, and the rest
// of the name and of the status is written as usual.
TEST(SerializeStatus, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"\xff\xfe", replacement + replacement},
      {"Mic \xc3\x28 end", "Mic " + replacement + "( end"},
      {"cut \xe6\x97", "cut " + replacement},
      {"ok \xc3\xb3 \x80", "ok \xc3\xb3 " + replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    const Status s{true, false, std::nullopt, c.name, std::string("Pref")};
    auto text = serialize_status(s);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, R"({"running":true,"turningOn":false,"issue":null,"microphone":")" + c.shown +
                         R"(","preferred":"Pref"})");
  }
}

// ---- channel ------------------------------------------------------------------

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

  Sender<int> copy = tx;
  tx.release();
  EXPECT_EQ(rx.recv_until(MonotonicClock::now() + 5ms).status, RecvStatus::timed_out)
      << "a copy of the sender keeps the channel open";
  EXPECT_TRUE(copy.send(3));
  copy.release();
  auto c = rx.recv();
  ASSERT_EQ(c.status, RecvStatus::message) << "queued messages outlive the senders";
  EXPECT_EQ(*c.message, 3);
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
}

TEST(Channel, ReleasingTheLastSenderWakesAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>();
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
  tx.release();
  std::vector<int> last(4, -1);
  int count = 0;
  for (;;) {
    auto r = rx.recv();
    if (r.status == RecvStatus::closed) break;
    const int p = *r.message / 1000;
    EXPECT_GT(*r.message % 1000, last[p]) << "per-producer order kept";
    last[p] = *r.message % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

TEST(Deadline, UnrepresentableInstantMeansNoDeadline) {
  EXPECT_FALSE(deadline_after(MonotonicClock::duration::max()).has_value());
  auto d = deadline_after(2s);
  ASSERT_TRUE(d.has_value());
  EXPECT_GT(*d, MonotonicClock::now());
}

// ---- poisoning mutex ---------------------------------------------------------------

TEST(PoisonMutex, AFailureWhileHeldStopsEveryLaterUserWithTheLockName) {
  struct Case {
    std::shared_ptr<void> keep;
    std::function<void()> fail_while_held;
    std::function<void()> use;
    const char* name;
  };
  auto status = make_shared_status(std::string("pref"));
  auto slot = make_stats_slot();
  const std::vector<Case> cases = {
      {status,
       [&] {
         auto g = status->lock();
         g->running = true;
         panic("boom");
       },
       [&] { (void)status->lock(); }, "snapshot lock"},
      {slot,
       [&] {
         auto g = slot->lock();
         *g = std::make_shared<AudioStats>();
         panic("boom");
       },
       [&] { (void)slot->lock(); }, "stats lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.use();  // sound before
    try {
      c.fail_while_held();
      FAIL() << "expected the panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "boom");
    }
    for (int again = 0; again < 2; ++again) {
      try {
        c.use();
        FAIL() << "a poisoned lock was handed out";
      } catch (const Panic& p) {
        EXPECT_EQ(p.message(), c.name);
      }
    }
  }
}

TEST(PoisonMutex, OnlyAFailureWhileHeldPoisons) {
  auto status = make_shared_status(std::nullopt);
  // Released before the failure.
  try {
    {
      auto g = status->lock();
      g->running = true;
    }
    panic("after release");
  } catch (const Panic&) {
  }
  // Taken and released normally by a destructor that runs while another
  // failure is already unwinding.
  struct CopiesOnUnwind {
    SharedStatus& s;
    ~CopiesOnUnwind() {
      auto g = s.lock();
      (void)g->running;
    }
  };
  try {
    CopiesOnUnwind c{*status};
    panic("unwinding");
  } catch (const Panic&) {
  }
  auto g = status->lock();
  EXPECT_TRUE(g->running);
}

}  // namespace
}  // namespace quenda::engine

// Status equality and JSON form; the engine's two locks and their names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/engine/engine_state.hpp"
#include "quenda/engine/status.hpp"

namespace quenda::engine {
namespace {

// Each case changes exactly one field of `base`, so a comparison that leaves a field out shows up
// as one named failure.
TEST(Status, EqualityIsFieldByFieldAndMissingTextDiffersFromEmpty) {
  const Status base{false, false, std::nullopt, std::string("Mic"), std::nullopt};
  EXPECT_EQ(base, base);

  struct Case {
    const char* what;
    Status other;
  };
  // `permission_denied` has the code 0, so an equality that compared bare numbers and took an
  // absent issue as 0 would wrongly pass it as equal. The last case does the same for text: an
  // engaged empty string is not an absent one.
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

// Pins both the numbers and the spellings, so reordering the enumerators or renaming a string
// fails here. The same spellings appear as the "issue" value in the JSON tests below.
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
  // An ASSERT, because the next line dereferences `text`, which holds a string only on success.
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Compares the raw text instead of a parsed object, since parsing would hide a changed key order
  // or added whitespace.
  EXPECT_EQ(*text, R"({"running":false,"turningOn":false,"issue":null,"microphone":null,"preferred":null})");
}

TEST(SerializeStatus, EveryFieldSet) {
  // The empty `preferred` must come out as "" and not as null, which is reserved for an absent
  // value.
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
  // The control character case is split into two literals because a hex escape swallows every hex
  // digit after it: "\x01ctl" in one piece would be the byte 0x1c followed by "tl".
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
    // Matching from the key to the comma after the value checks the complete string, so extra
    // characters at either end are caught.
    EXPECT_NE(text->find("\"microphone\":" + c.expected_json_string + ","), std::string::npos) << *text;
    // The two sides must agree: a name with a space puts one in the text, and a name without one
    // must leave the text free of spaces.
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
  // The number of replacements follows the broken sequences, not the bytes. 0xff and 0xfe can
  // never start a character and give one each; 0xc3 lacks its continuation byte, so it alone is
  // replaced and the "(" (0x28) stays; 0xe6 0x97 is the start of a three-byte character and gives
  // a single one; the valid 0xc3 0xb3 passes through while the stray 0x80 does not.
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

// ---- the engine's locks -----------------------------------------------------------

TEST(EngineLocks, AFailureWhileHeldStopsEveryLaterUserWithTheLockName) {
  struct Case {
    // `shared_ptr<void>` lets handles to two different types share one field.
    std::shared_ptr<void> keep;
    std::function<void()> fail_while_held;
    std::function<void()> use;
    const char* name;
  };
  auto status = make_shared_status(std::string("pref"));
  auto slot = make_stats_slot();
  // The lambdas capture `status` and `slot` by reference, so both must be declared before this
  // list and outlive it.
  const std::vector<Case> cases = {
      {status,
       [&] {
         auto g = status->lock();
         g->running = true;
         // The exception unwinds through `g` while the lock is held, which is what must make the
         // lock unusable afterwards.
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
    // Outside the try block, so a lock that refuses its first use fails the test instead of being
    // mistaken for the expected panic.
    c.use();  // sound before
    try {
      c.fail_while_held();
      FAIL() << "expected the panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "boom");
    }
    // Two rounds, because a refused attempt must not clear the poisoned state for the next caller.
    for (int again = 0; again < 2; ++again) {
      try {
        c.use();
        FAIL() << "a poisoned lock was handed out";
      } catch (const Panic& p) {
        // Later users get the lock's name as the message, not the original "boom".
        EXPECT_EQ(p.message(), c.name);
      }
    }
  }
}

}  // namespace
}  // namespace quenda::engine

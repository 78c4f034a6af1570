/*
 * Checks how configuration text turns into numbers, first through the bare parsers and then
 * through section lookups on a parsed document. Two kinds of failure are kept apart: text that
 * does not parse comes back as an error value, while a missing required section or key panics. The
 * optional readers add a third outcome, a successful result holding nothing, which value_or_else
 * uses to decide whether to look in a second place.
 */
#include "quenda/denoiser/config_values.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quenda/common/panic.hpp"
#include "quenda/testing/panic_message.hpp"

namespace quenda::denoiser {
namespace {

using quenda::testing::panic_message;

TEST(ConfigValues, ParsesSizes) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // One leading plus and leading zeros are accepted, and 007 reads as decimal 7.
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit size; one more must be an error, not wrap
  // to 0. An empty optional marks text that must be rejected.
  const Case cases[] = {
      {"48000", 48000},
      {"+32", 32},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::size_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {" 32", std::nullopt},
      {"32 ", std::nullopt},
      {"32.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_size(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value()) << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(ConfigValues, ParsesFloats) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  // Out-of-range magnitudes are values here, not errors: 1e50 exceeds the float range and becomes
  // infinity, 1e-50 underflows to 0. Hexadecimal, surrounding spaces and a decimal comma are
  // rejected.
  const Case cases[] = {
      {"1", 1.0f},           {"0.99", 0.99f},         {"1e-3", 1e-3f},
      {"-15", -15.0f},       {"+35", 35.0f},          {".5", 0.5f},
      {"2.", 2.0f},          {"1E2", 100.0f},         {"1e50", std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},       {"", std::nullopt},      {" 1", std::nullopt},
      {"1 ", std::nullopt},  {"1,5", std::nullopt},   {"abc", std::nullopt},
      {"+-1", std::nullopt}, {"0x1p3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_f32(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value()) << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want);
    }
  }
  // NaN compares unequal even to itself, so it cannot go through the table's EXPECT_EQ.
  auto nan = parse_f32("nan");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ConfigValues, ReadsFromTheNamedSectionOnly) {
  auto doc = ini::parse("[df]\nsr = 48000\nnorm_alpha = 0.99\nbad = 4x\n[train]\nmodel = sorvane3\n");
  ASSERT_TRUE(doc.ok());
  const auto& df = required_section(*doc, "df");
  auto sr = read_size(df, "sr");
  ASSERT_TRUE(sr.ok());
  EXPECT_EQ(*sr, 48000u);
  auto alpha = read_f32(df, "norm_alpha");
  ASSERT_TRUE(alpha.ok());
  EXPECT_EQ(*alpha, 0.99f);
  EXPECT_FALSE(read_size(df, "bad").ok());
  EXPECT_FALSE(read_f32(df, "bad").ok());
  EXPECT_EQ(required_value(required_section(*doc, "train"), "model"), "sorvane3");

  // An absent key is a success holding an empty optional, whereas a present key with bad text,
  // such as 4x below, is an error. Callers need both checks before using the value.
  auto absent = read_optional_size(df, "nb_df");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto present = read_optional_f32(df, "norm_alpha");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->value(), 0.99f);
  EXPECT_FALSE(read_optional_size(df, "bad").ok());
  EXPECT_FALSE(read_optional_f32(df, "bad").ok());
}

// The second place is looked at only when the first has no value; a value
// there that does not parse is the error, whatever the second place holds.
TEST(ConfigValues, ValueOrElseLooksAtTheSecondPlaceOnlyForAnAbsentValue) {
  auto doc = ini::parse("[df]\ndf_order = 5\nbad = x\n[sorvane]\ndf_order = 4\ndf_lookahead = 2\nbad = 3\n");
  ASSERT_TRUE(doc.ok());
  const auto& df = required_section(*doc, "df");
  const auto& sorvane = required_section(*doc, "sorvane");
  struct Case {
    const char* key;
    std::optional<std::size_t> want;  // nothing: an error value
    bool falls_back;
  };
  // df_order is in both sections and the first wins with 5. df_lookahead is only in the second,
  // giving 2. bad holds x in the first, so the error stands and the 3 in the second is not
  // consulted.
  const Case cases[] = {{"df_order", 5, false}, {"df_lookahead", 2, true}, {"bad", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    bool fell_back = false;
    auto got = value_or_else(read_optional_size(df, c.key), [&] {
      fell_back = true;
      return read_size(sorvane, c.key);
    });
    EXPECT_EQ(fell_back, c.falls_back);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ConfigValues, MissingRequiredSectionOrKeyStopsWithoutNamingIt) {
  auto doc = ini::parse("[df]\nsr = 48000\n");
  ASSERT_TRUE(doc.ok());
  const auto& df = required_section(*doc, "df");
  // The looked-up names end in _section or _key so that the searches below would notice one
  // leaking into the message. A missing key panics in read_size and read_f32 too, rather than
  // giving the error value used for bad text.
  for (const auto& msg : {panic_message([&] { (void)required_section(*doc, "sorvane_section"); }),
                          panic_message([&] { (void)read_size(df, "hop_size_key"); }),
                          panic_message([&] { (void)read_f32(df, "alpha_key"); }),
                          panic_message([&] { (void)required_value(df, "model_key"); })}) {
    EXPECT_EQ(msg, kMissingConfigValue);
    EXPECT_EQ(msg.find("_section"), std::string::npos);
    EXPECT_EQ(msg.find("_key"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenda::denoiser

/*
 * Feeds small INI texts held in memory to the parser and checks the resulting documents or errors.
 * Tests that expect success go through one helper that unwraps the result; tests that expect
 * failure call the parser directly and match the start or a part of the message. Tables of cases
 * set a scoped trace, so a failed check names its input. The last test repeats the order,
 * last-wins and merging checks on generated texts with 200000 keys or sections.
 */
#include "quenda/ini/ini.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/common/utf8.hpp"

namespace quenda::ini {
namespace {

Document parse_ok(std::string_view text, ParseOptions options = {}) {
  auto r = parse(text, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  // EXPECT_TRUE doesn't stop the test, so a failed parse yields an empty document and the caller's
  // own checks still run.
  return r.ok() ? std::move(*r) : Document();
}

TEST(Ini, KeepsSectionsAndKeysInFileOrderWithAGeneralSection) {
  const auto doc = parse_ok(
      "top = 1\n"
      "; a comment\n"
      "# another\n"
      "\n"
      "[df]\n"
      "sr = 48000\n"
      "fft_size=960\n"
      "[train]\n"
      "model = sorvane3\n"
      "[asrloss]\n"
      "model = base.en\n");
  EXPECT_EQ(doc.general().get("top"), "1");
  // ASSERT rather than EXPECT, since the indexing below would run out of bounds with fewer than
  // three sections.
  ASSERT_EQ(doc.sections().size(), 3u);
  EXPECT_EQ(doc.sections()[0].name(), "df");
  EXPECT_EQ(doc.sections()[1].name(), "train");
  EXPECT_EQ(doc.sections()[2].name(), "asrloss");
  const std::vector<std::pair<std::string, std::string>> df = {{"sr", "48000"}, {"fft_size", "960"}};
  EXPECT_EQ(doc.sections()[0].entries(), df);
  EXPECT_EQ(doc.get("train", "model"), "sorvane3");
  EXPECT_EQ(doc.get("asrloss", "model"), "base.en");
  // The key exists in two other sections, which shows that a lookup doesn't fall back to them.
  EXPECT_EQ(doc.get("df", "model"), std::nullopt);
  EXPECT_EQ(doc.get("nope", "sr"), std::nullopt);
  EXPECT_EQ(doc.get("", "top"), std::nullopt);  // the general section has no name to look up
  EXPECT_EQ(doc.section("df")->get("top"), std::nullopt);
}

TEST(Ini, ValuesAndTheirTreatment) {
  struct Case {
    const char* line;
    const char* want;
  };
  // Only the first '=' splits the line, so "k = a = b" gives "a = b". Outer blanks are trimmed
  // unless quotes enclose them, and quotes are removed only when the value starts with one, so
  // "it's" stays whole. A hex escape gives one character: \x41 is 65, 'A'.
  const Case cases[] = {
      {"k = 0/16,2/24,5/32", "0/16,2/24,5/32"},
      {"k = ", ""},
      {"k =", ""},
      {"k=a b  c", "a b  c"},
      {"  k  =  \t spaced \t ", "spaced"},
      {"k = a = b", "a = b"},
      {"k = x ; not a comment", "x ; not a comment"},
      {"k = \"quoted value\"", "quoted value"},
      {"k = 'single'", "single"},
      {"k = \"  keeps inner space \"", "  keeps inner space "},
      {"k = \"\"", ""},
      {"k = it's", "it's"},
      {"k = say \"hi\"", "say \"hi\""},
      {"k = a\\nb\\tc", "a\nb\tc"},
      {"k = \\\\server\\\\share", "\\server\\share"},
      {"k = \"a \\\" b\"", "a \" b"},
      {"k = 'don\\'t'", "don't"},
      {"k = \\x41\\x7e", "A~"},
      {"k = semi\\;hash\\#eq\\=", "semi;hash#eq="},
      {"k = cr\\r", "cr\r"},
      {"k = grüße ✓", "grüße ✓"},
      {"k = line\r", "line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The added newline turns the last case into a CRLF ending, whose carriage return is dropped,
    // while the carriage return written as an escape stays in the value.
    const auto doc = parse_ok(std::string("[s]\n") + c.line + "\n");
    EXPECT_EQ(doc.get("s", "k"), c.want);
  }
  // Kept out of the table because a C string would end at the NUL; the explicit length 3 makes the
  // comparison cover the 'b' after it.
  const auto nul = parse_ok("[s]\nk = a\\0b\n");
  EXPECT_EQ(nul.get("s", "k"), std::string_view("a\0b", 3));
}

TEST(Ini, QuoteAndEscapeHandlingCanBeSwitchedOff) {
  const auto doc = parse_ok("[s]\nk = \"a\\nb\"\n", ParseOptions{.quotes = false, .escapes = false});
  // All six characters stay: both quotes, the backslash and the three letters.
  EXPECT_EQ(doc.get("s", "k"), "\"a\\nb\"");
}

TEST(Ini, DuplicatesLastValueWinsAndSectionsMerge) {
  const auto doc = parse_ok("[a]\nx = 1\ny = 2\n[b]\nz = 3\n[a]\nx = 4\nw = 5\n");
  ASSERT_EQ(doc.sections().size(), 2u);
  // A repeated key keeps its first position and takes the new value, so x stays ahead of y with 4;
  // w is new and goes to the end, although section b came in between.
  const std::vector<std::pair<std::string, std::string>> a = {{"x", "4"}, {"y", "2"}, {"w", "5"}};
  EXPECT_EQ(doc.section("a")->entries(), a);
}

TEST(Ini, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[a]\nk = 1\njust words\n", "line 3: expected a section header"},
      {"[a\nk = 1\n", "line 1: unterminated section header"},
      {"\n\n[a] extra\n", "line 3: text after the section header"},
      {"[ ]\n", "line 1: empty section name"},
      {"[a]\n = 1\n", "line 2: empty key"},
      {"[a]\nk = \"open\n", "line 2: unterminated quote"},
      {"[a]\nk = 'open\\'\n", "line 2: unterminated quote"},
      {"[a]\nk = \"x\" y\n", "line 2: text after the closing quote"},
      {"[a]\nk = C:\\path\n", "line 2: unknown escape"},
      {"[a]\nk = end\\\n", "line 2: backslash at the end"},
      {"[a]\nk = \\x4\n", "line 2: \\x needs two hex digits"},
      {"[a]\nk = \\xff\n", "line 2: \\x escape above 7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the message may go on after the wanted text.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
}

TEST(Ini, RejectsInvalidUtf8) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  // Offsets count bytes from the start of the text and point at the first byte of the bad
  // sequence, not at the byte that breaks it. In the first case "[a]" and its newline take 4 bytes
  // and "k = " takes 4 more, giving 8.
  const Case cases[] = {
      {"[a]\nk = \xff\n", 8},        {"k = \xc3\n", 4},  // cut-off sequence
      {"k = \xc0\xaf\n", 4},                             // overlong '/'
      {"k = \xed\xa0\x80\n", 4},                         // surrogate
      {"k = \xf4\x90\x80\x80\n", 4},                     // above U+10FFFF
      {"; \xe2\x82\n", 2},                               // even inside a comment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset);
    EXPECT_EQ(utf8::find_invalid(c.text), c.offset);
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("invalid UTF-8"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(utf8::find_invalid("plain \xe2\x9c\x93 \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(parse("a = 1\nb = 2\n\xff").error().message().rfind("line 3:", 0), 0u);
}

TEST(Ini, EmptyAndCommentOnlyInputsGiveEmptyDocuments) {
  for (const char* text : {"", "\n\n", "; only\n# comments", "\xEF\xBB\xBF", "\r\n"}) {
    const auto doc = parse_ok(text);
    EXPECT_TRUE(doc.sections().empty());
    EXPECT_TRUE(doc.general().empty());
  }
  // A byte order mark must not hide the section header that follows it, nor may CRLF endings leak
  // into names or values.
  const auto bom = parse_ok("\xEF\xBB\xBF[a]\r\nk = v\r\n");
  EXPECT_EQ(bom.get("a", "k"), "v");
}

// Files of very many keys or sections keep file order, last-wins values and
// continued sections (lookups are indexed: a scan per lookup would take
// minutes at these sizes).
TEST(Ini, ManyKeysAndSections) {
  constexpr int kCount = 200000;
  // Appended piece by piece: GCC 12's -Wrestrict misfires at -O3 on
  // `"k" + temporary`.
  std::string keys = "[big]\n";
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    keys += 'k';
    keys += n;
    keys += " = " + n + "\n";
  }
  // Repeats a key from the start of the section after all the others, so the entry count must stay
  // at kCount and index 7 must hold the new value.
  keys += "k7 = again\n";
  std::string sections;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    sections += "[s";
    sections += n;
    sections += "]\nk = " + n + "\n";
  }
  // Reopens an early section at the end of the text; it must gain a second entry without adding a
  // section.
  sections += "[s3]\nextra = yes\n";

  const auto many_keys = parse_ok(keys);
  const Section* big = many_keys.section("big");
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->entries().size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(big->entries()[7], (std::pair<std::string, std::string>("k7", "again")));
  EXPECT_EQ(big->get("k199999"), "199999");
  // Generated numbers end at 199999, so 200000 is the first one missing.
  EXPECT_EQ(big->get("k200000"), std::nullopt);

  const auto many_sections = parse_ok(sections);
  ASSERT_EQ(many_sections.sections().size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(many_sections.sections()[kCount - 1].name(), "s199999");
  EXPECT_EQ(many_sections.get("s123456", "k"), "123456");
  EXPECT_EQ(many_sections.get("s3", "extra"), "yes");
  EXPECT_EQ(many_sections.section("s3")->entries().size(), 2u);
  EXPECT_EQ(many_sections.section("s200000"), nullptr);
}

}  // namespace
}  // namespace quenda::ini

// The preferred-microphone file: trimming, what counts as no preference,
// and writing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_test_support.hpp"
#include "main/preference.hpp"

namespace quenda::shell {
namespace {

using apptest::TempDir;

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  Desk Mic\r\n", "Desk Mic"},
      {"\t\v\f Mic \n", "Mic"},
      {"Mic  One", "Mic  One"},
      {"\xc2\xa0Mic\xc2\xa0", "Mic"},          // U+00A0
      {"\xe3\x80\x80Mic\xe3\x80\x80", "Mic"},  // U+3000
      {"\xc2\x85\xe1\x9a\x80Mic\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "Mic"},
      {"Mic\xc2\xa0One", "Mic\xc2\xa0One"},    // inside stays
      {"\xe2\x80\x8bMic", "\xe2\x80\x8bMic"},  // U+200B is no white space
      {"Micr\xc3\xb3"
       "fono \xe6\x97\xa5 ",
       "Micr\xc3\xb3"
       "fono \xe6\x97\xa5"},
      {"\xf0\x9f\x8e\xa4 ", "\xf0\x9f\x8e\xa4"},
      {" \r\n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.expected);
  }
}

TEST(ReadPreference, GivesTheTrimmedNameOrNone) {
  TempDir dir;
  const auto file = dir.path() / "microphone";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a name", "USB Headset", "USB Headset"},
      {"spaces, CR and LF", "  USB Headset\r\n", "USB Headset"},
      {"white space only", "  \r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid UTF-8", "Mic \xc3\x28", std::nullopt},
      {"an overlong form", "\xc0\xaf", std::nullopt},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::nullopt},
      {"at the size limit", std::string(kPreferenceReadLimit, 'a'), std::string(kPreferenceReadLimit, 'a')},
      {"over the size limit", std::string(kPreferenceReadLimit + 1, 'a'), std::nullopt},
      {"huge", std::string(4 * kPreferenceReadLimit, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_preference(file), c.expected);
  }
}

TEST(ReadPreference, OnlyARegularFileIsRead) {
  TempDir dir;
  EXPECT_EQ(read_preference(dir.path() / "missing"), std::nullopt);
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_EQ(read_preference(dir.path() / "folder"), std::nullopt);
  // A pipe would block a plain read until a writer came.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_preference(fifo), std::nullopt);
  // A link to a regular file is followed.
  std::ofstream(dir.path() / "real") << "Mic";
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(read_preference(dir.path() / "link"), "Mic");
}

TEST(StorePreference, WritesTheBytesCreatesFoldersAndDeletes) {
  TempDir dir;
  const auto file = dir.path() / "a" / "b" / "microphone";
  store_preference(file, std::string(" Mic\xc3\xb3 "));
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, " Mic\xc3\xb3 ");
  store_preference(file, std::string("B"));
  EXPECT_EQ(std::filesystem::file_size(file), 1u) << "truncated, not appended";
  store_preference(file, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  store_preference(file, std::nullopt);  // a missing file is no error
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quenda::shell

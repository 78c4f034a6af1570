/*
 * Round-trip tests for reading gzip-compressed tar archives held in memory. Archives come from the
 * project's own writer through build, and read_all walks them with the reader and folds the
 * outcome into one Read, which the tests then check. Failures from opening, from stepping to a
 * member and from reading its data all land in the same error field, so a test does not see which
 * step refused. Members read before a failure are kept, which lets tests check how far the reader
 * got.
 */
#include "quenda/archive/gzip_tar_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/archive/tar_gz_writer.hpp"

namespace quenda::archive {
namespace {

// A failed write is recorded as a non-fatal test failure and yields an empty vector, so the
// calling test carries on with empty input.
std::vector<std::uint8_t> build(std::vector<NewMember> members, WriteOptions options = {}) {
  auto r = write_tar_gz(members, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : std::vector<std::uint8_t>();
}

// headers and data run in parallel: a skipped member adds an empty string, so one index fits both.
// A set error means the walk stopped early.
struct Read {
  std::vector<MemberHeader> headers;
  std::vector<std::string> data;
  std::optional<std::string> error;
};

// Reads every member; `wanted` says which members' data to read (the others
// are skipped by `next`).
Read read_all(std::span<const std::uint8_t> bytes, ReadLimits limits = {},
              bool (*wanted)(const MemberHeader&) = nullptr) {
  Read out;
  auto reader = GzipTarReader::create(bytes, limits);
  if (!reader.ok()) {
    out.error = reader.error().message();
    return out;
  }
  for (;;) {
    auto h = reader->next();
    if (!h.ok()) {
      out.error = h.error().message();
      return out;
    }
    // An ok result without a header marks the end of the archive.
    if (!h->has_value()) return out;
    std::vector<std::uint8_t> data;
    if (wanted != nullptr && !wanted(**h)) {
      out.headers.push_back(**h);
      out.data.emplace_back();
      continue;
    }
    // The header is recorded only after its data was read, so a member that fails here is not
    // counted.
    auto d = reader->read_all(data);
    if (!d.ok()) {
      out.error = d.error().message();
      return out;
    }
    out.headers.push_back(**h);
    out.data.emplace_back(data.begin(), data.end());
  }
}

TEST(GzipTarReader, ReadsMembersInOrderForBothFormats) {
  for (auto format : {TarFormat::pax, TarFormat::ustar}) {
    SCOPED_TRACE(format == TarFormat::pax ? "pax" : "ustar");
    // 200000 bytes are 390 tar blocks of 512 plus 320 bytes, so the last block is partly padding
    // that must not reach the data.
    const std::string big(200000, 'z');
    const auto bytes = build({{"tmp/export/enc.onnx", "abc"},
                              {"tmp/export/", "", NewMember::Kind::directory},
                              {"config.ini", "[df]\nsr = 48000\n"},
                              {"big.bin", big}},
                             {.format = format});
    const auto r = read_all(bytes);
    // The message is streamed only when the assertion fails, so an empty error is not
    // dereferenced.
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0].path, "tmp/export/enc.onnx");
    EXPECT_EQ(r.data[0], "abc");
    EXPECT_TRUE(r.headers[1].is_directory);
    EXPECT_FALSE(r.headers[0].is_directory);
    EXPECT_EQ(r.data[2], "[df]\nsr = 48000\n");
    EXPECT_EQ(r.headers[3].size, big.size());
    EXPECT_EQ(r.data[3], big);
  }
}

TEST(GzipTarReader, LongPathsThroughPaxRecords) {
  // 280 characters, more than ustar's 100-byte name and 155-byte prefix hold together.
  const std::string path = std::string(150, 'd') + "/" + std::string(120, 'e') + "/enc.onnx";
  const auto r = read_all(build({{path, "x"}}));
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].path, path);
}

TEST(GzipTarReader, EmptyTarHasNoMembers) {
  const auto r = read_all(build({}));
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.headers.empty());
}

TEST(GzipTarReader, RefusesWhatIsNotGzipOverTar) {
  const auto plain_tar = build({{"enc.onnx", "abc"}}, {.gzip = false});
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  auto gz = build({{"enc.onnx", std::string(5000, 'q')}});
  // The fixed gzip header takes 10 bytes, so at most two bytes follow it.
  const auto cut = std::vector<std::uint8_t>(gz.begin(), gz.begin() + 12);
  for (const std::vector<std::uint8_t>* bytes : {&plain_tar, &empty, &text, &cut}) {
    const auto r = read_all(*bytes);
    ASSERT_TRUE(r.error) << "size " << bytes->size();
    EXPECT_TRUE(r.headers.empty());
    EXPECT_FALSE(r.error->empty());
  }
}

TEST(GzipTarReader, CorruptDataIsAnErrorNotAShortRead) {
  std::string payload;
  // The largest product, 199999 * 7919, is about 1.58 billion and fits a 32-bit int; beyond some
  // 271000 rounds it would overflow.
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>('a' + (i * 7919) % 26);
  auto gz = build({{"enc.onnx", payload}});
  // Cut in the middle of the compressed member data.
  const std::vector<std::uint8_t> cut(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(gz.size() / 2));
  const auto r = read_all(cut);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.headers.empty() || r.data[0].size() < payload.size());
}

TEST(GzipTarReader, DecompressedSizeIsCapped) {
  const ReadLimits limits{.member_bytes = 1000, .total_bytes = 5000};
  const auto read_none = [](const MemberHeader&) { return false; };
  struct Case {
    const char* name;
    std::vector<NewMember> members;
    bool skip_all;
    std::size_t members_seen;  // headers returned before the outcome
    const char* error;         // a piece of the error, or null
  };
  // Limits are inclusive: 1000 bytes pass, 1001 fail, but only when read. Five members make
  // exactly 5000; the sixth passes the total. When read, it fails before being recorded, giving 5;
  // when skipped, it is recorded first and the following next fails, giving 6. Tar headers must
  // not count towards the total, or five members would already exceed it.
  const Case cases[] = {
      {"members at the member limit",
       {{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}},
       false,
       2,
       nullptr},
      {"a member above it, read", {{"a", std::string(1001, 'a')}}, false, 0, "above the limit of"},
      {"a member above it, skipped", {{"a", std::string(1001, 'a')}}, true, 1, nullptr},
      {"read members beyond the total", std::vector<NewMember>(6, {"m", std::string(1000, 'm')}), false, 5,
       "expands to more than"},
      // The sixth header comes; skipping its data passes the total.
      {"skipped members beyond the total", std::vector<NewMember>(6, {"m", std::string(1000, 'm')}), true, 6,
       "expands to more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unary plus turns the captureless lambda into the plain function pointer read_all takes;
    // null reads every member.
    const auto r = read_all(build(c.members), limits, c.skip_all ? +read_none : nullptr);
    EXPECT_EQ(r.headers.size(), c.members_seen);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.error) << *r.error;
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
    }
    for (const auto& d : r.data) EXPECT_LE(d.size(), limits.member_bytes);
  }
}

}  // namespace
}  // namespace quenda::archive

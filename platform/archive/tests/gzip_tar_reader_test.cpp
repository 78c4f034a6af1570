#include "quenda/archive/gzip_tar_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/archive/tar_gz_writer.hpp"

namespace quenda::archive {
namespace {

std::vector<std::uint8_t> build(std::vector<NewMember> members, WriteOptions options = {}) {
  auto r = write_tar_gz(members, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : std::vector<std::uint8_t>();
}

struct Read {
  std::vector<MemberHeader> headers;
  std::vector<std::string> data;
  std::optional<std::string> error;
};

Read read_all(std::span<const std::uint8_t> bytes) {
  Read out;
  auto reader = GzipTarReader::create(bytes);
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
    if (!h->has_value()) return out;
    std::vector<std::uint8_t> data;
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
    const std::string big(200000, 'z');
    const auto bytes = build({{"tmp/export/enc.onnx", "abc"},
                              {"tmp/export/", "", NewMember::Kind::directory},
                              {"config.ini", "[df]\nsr = 48000\n"},
                              {"big.bin", big}},
                             {.format = format});
    const auto r = read_all(bytes);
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
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>('a' + (i * 7919) % 26);
  auto gz = build({{"enc.onnx", payload}});
  // Cut in the middle of the compressed member data.
  const std::vector<std::uint8_t> cut(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(gz.size() / 2));
  const auto r = read_all(cut);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.headers.empty() || r.data[0].size() < payload.size());
}

}  // namespace
}  // namespace quenda::archive

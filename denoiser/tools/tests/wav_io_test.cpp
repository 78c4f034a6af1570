#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "wav_io.hpp"

namespace quenda::wav {
namespace {

// Builds a WAV file with the given format chunk body and sample bytes; extra
// chunks can be put before the fmt chunk and between fmt and data.
struct WavBuilder {
  uint16_t format = 1;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint16_t bits = 16;
  bool extensible = false;
  uint16_t sub_format = 1;
  std::vector<uint8_t> data;
  std::vector<uint8_t> leading_chunk;  // complete chunk placed before fmt
  std::vector<uint8_t> middle_chunk;   // complete chunk placed between fmt and data

  static void put16(std::vector<uint8_t>& o, uint16_t v) { o.push_back(v & 0xff); o.push_back(v >> 8); }
  static void put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back((v >> (8 * i)) & 0xff);
  }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> fmt;
    put16(fmt, extensible ? 0xFFFE : format);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, rate * channels * bits / 8);
    put16(fmt, channels * bits / 8);
    put16(fmt, bits);
    if (extensible) {
      put16(fmt, 22);
      put16(fmt, bits);
      put32(fmt, 0);
      put16(fmt, sub_format);
      static const uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      fmt.insert(fmt.end(), guid_tail, guid_tail + 14);
    }
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    body.insert(body.end(), leading_chunk.begin(), leading_chunk.end());
    body.insert(body.end(), {'f', 'm', 't', ' '});
    put32(body, static_cast<uint32_t>(fmt.size()));
    body.insert(body.end(), fmt.begin(), fmt.end());
    body.insert(body.end(), middle_chunk.begin(), middle_chunk.end());
    body.insert(body.end(), {'d', 'a', 't', 'a'});
    put32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

TEST(WavRead, DecodesEachSampleFormatAndKeepsChannelZero) {
  struct Case {
    const char* name;
    uint16_t format, bits;
    bool extensible;
    std::vector<uint8_t> frame0, frame1;  // two channels per frame; channel 0 first
    float expect0, expect1;
  };
  float half = 0.5f;
  std::vector<uint8_t> half_bytes(4);
  std::memcpy(half_bytes.data(), &half, 4);
  std::vector<uint8_t> f32_frame0 = half_bytes;
  f32_frame0.insert(f32_frame0.end(), {0, 0, 0x80, 0x3f});  // channel 1: 1.0
  std::vector<uint8_t> f32_frame1 = {0, 0, 0x80, 0xbf, 0, 0, 0, 0};  // -1.0, 0.0
  const Case cases[] = {
      {"s16", 1, 16, false, {0x00, 0x40, 0xff, 0x7f}, {0x00, 0x80, 0x00, 0x00}, 0.5f, -1.0f},
      {"s24", 1, 24, false, {0x00, 0x00, 0x40, 0x11, 0x11, 0x11}, {0x00, 0x00, 0x80, 0, 0, 0}, 0.5f, -1.0f},
      {"s32", 1, 32, false, {0, 0, 0, 0x40, 1, 2, 3, 4}, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0.5f, -1.0f},
      {"f32", 3, 32, false, f32_frame0, f32_frame1, 0.5f, -1.0f},
      {"s16 extensible", 1, 16, true, {0x00, 0x40, 0xff, 0x7f}, {0x00, 0x80, 0x00, 0x00}, 0.5f, -1.0f},
      {"f32 extensible", 3, 32, true, f32_frame0, f32_frame1, 0.5f, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WavBuilder b;
    b.format = c.format;
    b.sub_format = c.format;
    b.extensible = c.extensible;
    b.bits = c.bits;
    b.channels = 2;
    b.data = c.frame0;
    b.data.insert(b.data.end(), c.frame1.begin(), c.frame1.end());
    auto audio = parse(b.build());
    ASSERT_TRUE(audio.ok()) << audio.error().message();
    EXPECT_EQ(audio->sample_rate_hz, 48000u);
    EXPECT_EQ(audio->channels, 2);
    ASSERT_EQ(audio->samples.size(), 2u);
    EXPECT_EQ(audio->samples[0], c.expect0);
    EXPECT_EQ(audio->samples[1], c.expect1);
  }
}

TEST(WavRead, AcceptsChunksInAnyOrderWithOddPadding) {
  WavBuilder b;
  b.leading_chunk = {'J', 'U', 'N', 'K', 3, 0, 0, 0, 'a', 'b', 'c', 0};  // odd size, padded
  b.middle_chunk = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'x', 'y', 'z', 'w'};
  b.data = {0x00, 0x40};
  auto audio = parse(b.build());
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  ASSERT_EQ(audio->samples.size(), 1u);
  EXPECT_EQ(audio->samples[0], 0.5f);
}

TEST(WavRead, RejectsMalformedFiles) {
  WavBuilder good;
  good.data = {0, 0, 0, 0};
  auto bytes = good.build();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"not riff", std::vector<uint8_t>(64, 'x')});
  cases.push_back({"cut inside data", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)});
  cases.push_back({"cut inside fmt", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24)});
  WavBuilder u8;
  u8.bits = 8;
  u8.data = {1, 2};
  cases.push_back({"8-bit", u8.build()});
  WavBuilder f64;
  f64.format = 3;
  f64.bits = 64;
  f64.data = std::vector<uint8_t>(8, 0);
  cases.push_back({"64-bit float", f64.build()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.bytes).ok());
  }
}

TEST(WavWrite, RoundTripsFloatMonoAndLeavesNoTemporaryFile) {
  auto dir = std::filesystem::temp_directory_path() / ("wav_io_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "out.wav").string();
  std::vector<float> samples = {0.0f, 0.25f, -0.75f, 1.5f};
  ASSERT_TRUE(write_float_mono(path, samples, 44100).ok());
  auto audio = read_file(path);
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  EXPECT_EQ(audio->sample_rate_hz, 44100u);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->samples, samples);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(write_float_mono((dir / "missing" / "x.wav").string(), samples, 48000).ok());
  std::filesystem::remove_all(dir);
}

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wav_io_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static void spit(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir_;
};

// 1000 frames of two 16-bit channels; channel 0 counts up.
WavBuilder counting_stereo() {
  WavBuilder b;
  b.channels = 2;
  for (int i = 0; i < 1000; ++i) {
    WavBuilder::put16(b.data, static_cast<uint16_t>(i * 16));
    WavBuilder::put16(b.data, 0x7fff);
  }
  return b;
}

// Reading in blocks of any size gives what parsing the whole file gives.
TEST_F(WavFiles, ReadsInBlocks) {
  const auto bytes = counting_stereo().build();
  const auto whole = parse(bytes);
  ASSERT_TRUE(whole.ok());
  for (std::size_t block : {1u, 7u, 1000u, 5000u}) {
    SCOPED_TRACE(block);
    auto reader = WavReader::from_bytes(bytes);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->frames(), 1000u);
    std::vector<float> got, buf(block);
    for (;;) {
      auto n = reader->read(buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, whole->samples);
  }
}

// A file may put its fmt chunk after the data (the reader seeks back); a
// FIFO can be read when fmt comes first, and is refused otherwise.
TEST_F(WavFiles, ReadsFilesAndFifos) {
  const auto fmt_first = counting_stereo().build();
  // The same file with the data chunk moved before the fmt chunk.
  std::vector<uint8_t> data_first(fmt_first.begin(), fmt_first.begin() + 12);
  const std::size_t fmt_len = 8 + 16;
  data_first.insert(data_first.end(), fmt_first.begin() + 12 + fmt_len, fmt_first.end());
  data_first.insert(data_first.end(), fmt_first.begin() + 12, fmt_first.begin() + 12 + fmt_len);
  const auto want = parse(fmt_first);
  ASSERT_TRUE(want.ok());

  spit(path("data-first.wav"), data_first);
  auto from_file = read_file(path("data-first.wav"));
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  EXPECT_EQ(from_file->samples, want->samples);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (bool fmt_comes_first : {true, false}) {
    SCOPED_TRACE(fmt_comes_first ? "fmt first" : "data first");
    const std::vector<uint8_t>& bytes = fmt_comes_first ? fmt_first : data_first;
    std::thread writer([&] { spit(path("fifo"), bytes); });
    auto from_fifo = read_file(path("fifo"));
    writer.join();
    if (fmt_comes_first) {
      ASSERT_TRUE(from_fifo.ok()) << from_fifo.error().message();
      EXPECT_EQ(from_fifo->samples, want->samples);
    } else {
      ASSERT_FALSE(from_fifo.ok());
      EXPECT_NE(from_fifo.error().message().find("needs a file that can seek"), std::string::npos);
    }
  }
}

// A stream whose data ends before the size its header gives is an error
// when the reading gets there, not a short file.
TEST_F(WavFiles, DataCutShortOnAStreamIsAnError) {
  auto bytes = counting_stereo().build();
  bytes.resize(bytes.size() - 10);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::thread writer([&] { spit(path("fifo"), bytes); });
  auto r = read_file(path("fifo"));
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("truncated data chunk"), std::string::npos) << r.error().message();
  // A regular file says so before any sample is read.
  spit(path("cut.wav"), bytes);
  EXPECT_FALSE(WavReader::open(path("cut.wav")).ok());
  auto folder = read_file(dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos);
}

TEST_F(WavFiles, WriterKeepsToTheAnnouncedLength) {
  const std::vector<float> three = {0.1f, 0.2f, 0.3f};
  {
    auto w = WavWriter::open(path("short.wav"), 4, 48000);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write(three).ok());
    EXPECT_FALSE(w->finish().ok());
  }
  {
    auto w = WavWriter::open(path("long.wav"), 2, 48000);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(w->write(three).ok());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a partial file was left behind";
  EXPECT_FALSE(WavWriter::open(path("huge.wav"), uint64_t{1} << 31, 48000).ok());
  auto w = WavWriter::open(path("ok.wav"), 3, 48000);
  ASSERT_TRUE(w.ok() && w->write(three).ok() && w->finish().ok());
  auto back = read_file(path("ok.wav"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->samples, three);
}

}  // namespace
}  // namespace quenda::wav

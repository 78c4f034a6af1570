/*
 * Tests for reading audio into one channel of floats and for writing mono float WAV files.
 * WavBuilder lays out WAV bytes by hand, so a test can vary the encoding, the chunk order or the
 * sizes and hand the result to parse, or put it on disk or through a FIFO for read_file. The
 * WavFiles fixture gives its tests a scratch directory that is removed afterwards. Where a FIFO is
 * used, a second thread writes while the test reads, and it has to be joined before the results
 * are checked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sndfile.h>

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
  // Goes into the file only when extensible is set; otherwise build() writes format and ignores
  // this.
  uint16_t sub_format = 1;
  // Written with its exact size and no pad byte, so an odd length here ends the file on an odd
  // byte.
  std::vector<uint8_t> data;
  std::vector<uint8_t> leading_chunk;  // complete chunk placed before fmt
  std::vector<uint8_t> middle_chunk;   // complete chunk placed between fmt and data

  // Low byte first, as RIFF stores its numbers.
  static void put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(v & 0xff);
    o.push_back(v >> 8);
  }
  static void put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back((v >> (8 * i)) & 0xff);
  }
  // Works from the inside out: the fmt bytes come first, then the chunks, then the RIFF header,
  // because each size field can be written only once the bytes it counts are there.
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> fmt;
    // 0xFFFE marks the extensible layout, in which the real encoding moves to sub_format further
    // on.
    put16(fmt, extensible ? 0xFFFE : format);
    put16(fmt, channels);
    put32(fmt, rate);
    // Bytes per second: 48000 Hz with two 16-bit channels gives 48000 * 2 * 16 / 8 = 192000.
    put32(fmt, rate * channels * bits / 8);
    // Bytes per frame over all channels, 4 for 16-bit stereo.
    put16(fmt, channels * bits / 8);
    put16(fmt, bits);
    if (extensible) {
      // Size of the extension that follows: 2 + 4 + 2 + 14 = 22 bytes. Changing a field below
      // means changing this number.
      put16(fmt, 22);
      put16(fmt, bits);
      put32(fmt, 0);
      // These two bytes and the 14 of guid_tail together form the 16-byte sub-format GUID.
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
    // The RIFF size leaves out its own eight bytes. With four data bytes and a plain fmt chunk,
    // the body is 4 + 24 + 12 = 40 bytes and the whole file 48.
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
    // Channel 1 holds values other than those of channel 0, so mixing the channels or picking the
    // wrong one would fail the comparison.
    std::vector<uint8_t> frame0, frame1;  // two channels per frame; channel 0 first
    float expect0, expect1;
  };
  float half = 0.5f;
  std::vector<uint8_t> half_bytes(4);
  std::memcpy(half_bytes.data(), &half, 4);
  std::vector<uint8_t> f32_frame0 = half_bytes;
  f32_frame0.insert(f32_frame0.end(), {0, 0, 0x80, 0x3f});           // channel 1: 1.0
  std::vector<uint8_t> f32_frame1 = {0, 0, 0x80, 0xbf, 0, 0, 0, 0};  // -1.0, 0.0
  // 0.5 and 1.0, then -1.0 and 0.0, as doubles.
  const std::vector<uint8_t> f64_frame0 = {0, 0, 0, 0, 0, 0, 0xe0, 0x3f, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
  const std::vector<uint8_t> f64_frame1 = {0, 0, 0, 0, 0, 0, 0xf0, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first frame decodes to 0.5 and the second to the lowest value, -1.0. For u8, 0xc0 is 192
  // and (192 - 128) / 128 = 0.5; for s16, the bytes 00 40 are 16384 and 16384 / 32768 = 0.5.
  const Case cases[] = {
      {"u8", 1, 8, false, {0xc0, 0xff}, {0x00, 0x80}, 0.5f, -1.0f},
      {"s16", 1, 16, false, {0x00, 0x40, 0xff, 0x7f}, {0x00, 0x80, 0x00, 0x00}, 0.5f, -1.0f},
      {"s24", 1, 24, false, {0x00, 0x00, 0x40, 0x11, 0x11, 0x11}, {0x00, 0x00, 0x80, 0, 0, 0}, 0.5f, -1.0f},
      {"s32", 1, 32, false, {0, 0, 0, 0x40, 1, 2, 3, 4}, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0.5f, -1.0f},
      {"f32", 3, 32, false, f32_frame0, f32_frame1, 0.5f, -1.0f},
      {"f64", 3, 64, false, f64_frame0, f64_frame1, 0.5f, -1.0f},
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
    // Has to be an ASSERT, since the lines below reach into the value, which exists only on
    // success.
    ASSERT_TRUE(audio.ok()) << audio.error().message();
    EXPECT_EQ(audio->sample_rate_hz, 48000u);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->bits_per_sample, c.bits);
    ASSERT_EQ(audio->samples.size(), 2u);
    // Exact comparison is fine here because 0.5 and -1.0 have exact float forms in all these
    // encodings.
    EXPECT_EQ(audio->samples[0], c.expect0);
    EXPECT_EQ(audio->samples[1], c.expect1);
  }
}

// The leading chunk gives its size as 3 but takes up 12 bytes: 8 of header, 3 of content and 1 of
// padding. A reader that skipped only 11 would look for the fmt chunk one byte early.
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
  // The data header still announces 4 bytes while 3 are present.
  cases.push_back({"cut inside data", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)});
  // 24 bytes hold the 12 of RIFF and WAVE, the 8 of the fmt chunk header and only 4 of the 16 fmt
  // bytes.
  cases.push_back({"cut inside fmt", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24)});
  WavBuilder odd;
  // Nothing is cut off here: the header truthfully says 3 bytes, but a mono 16-bit frame takes 2.
  odd.data = {0, 0, 0};  // a frame and a half
  cases.push_back({"partial frame", odd.build()});
  WavBuilder no_channels;
  no_channels.channels = 0;
  cases.push_back({"no channels", no_channels.build()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = parse(c.bytes);
    // The message is built only when the expectation fails, which is when audio does hold a value
    // to look into.
    EXPECT_FALSE(audio.ok()) << audio->samples.size() << " samples";
  }
}

TEST(WavWrite, RoundTripsFloatMonoAndLeavesNoTemporaryFile) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("wav_io_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "out.wav").string();
  // 1.5 lies outside the usual -1 to 1 range and must come back unclipped.
  std::vector<float> samples = {0.0f, 0.25f, -0.75f, 1.5f};
  ASSERT_TRUE(write_float_mono(path, samples, 44100).ok());
  auto audio = read_file(path);
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  EXPECT_EQ(audio->sample_rate_hz, 44100u);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->samples, samples);
  // The directory may hold out.wav and nothing else, so a temporary file left by the writer would
  // raise the count.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  // The parent directory does not exist, and the writer has to report that instead of succeeding.
  EXPECT_FALSE(write_float_mono((dir / "missing" / "x.wav").string(), samples, 48000).ok());
  std::filesystem::remove_all(dir);
}

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wav_io_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since some tests count on
    // an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // GoogleTest calls this after a fatal assertion too, so a failed test also cleans up.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The stream is a temporary, closed at the end of the statement. That flushes the bytes and, on
  // a FIFO, lets the reader see the end of the data.
  static void spit(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir_;
};

// 1000 frames of two 16-bit channels; channel 0 counts up.
WavBuilder counting_stereo() {
  WavBuilder b;
  b.channels = 2;
  for (int i = 0; i < 1000; ++i) {
    // The largest value is 999 * 16 = 15984, which fits a signed 16-bit sample, so channel 0 never
    // wraps to negative.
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
  // One frame at a time, a size that does not divide 1000 (142 blocks of 7, then 6 frames),
  // exactly the whole file, and more than the file holds.
  for (std::size_t block : {1u, 7u, 1000u, 5000u}) {
    SCOPED_TRACE(block);
    // The reader keeps a view of the bytes, not a copy, so they must outlive it.
    auto reader = AudioFileReader::from_bytes(bytes);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->frames(), 1000u);
    std::vector<float> got, buf(block);
    for (;;) {
      auto n = reader->read(buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      // Only the first *n entries belong to this read; the rest of buf is left from before.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, whole->samples);
  }
}

// Files and FIFOs read alike. A data chunk before the fmt chunk, which no
// common writer produces, is refused with the file's name.
TEST_F(WavFiles, ReadsFilesAndFifos) {
  const auto fmt_first = counting_stereo().build();
  // The same file with the data chunk moved before the fmt chunk.
  const std::size_t fmt_len = 8 + 16;
  std::vector<uint8_t> data_first = fmt_first;
  // The first 12 bytes, RIFF header and WAVE, stay in place. The 24 bytes of the fmt chunk go to
  // the end and the data chunk moves up to offset 12.
  std::rotate(data_first.begin() + 12, data_first.begin() + 12 + fmt_len, data_first.end());
  const auto want = parse(fmt_first);
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(want->samples.size(), 1000u);
  // Checks the reference itself against a worked value, so that the comparisons below do not
  // merely show two readers agreeing on a wrong result.
  EXPECT_EQ(want->samples[999], 999.0f * 16.0f / 32768.0f);

  spit(path("fmt-first.wav"), fmt_first);
  spit(path("data-first.wav"), data_first);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (bool fmt_comes_first : {true, false}) {
    SCOPED_TRACE(fmt_comes_first ? "fmt first" : "data first");
    const std::vector<uint8_t>& bytes = fmt_comes_first ? fmt_first : data_first;
    const std::string file = path(fmt_comes_first ? "fmt-first.wav" : "data-first.wav");
    auto from_file = read_file(file);
    // Opening a FIFO waits until the other end is opened as well, so writing and reading from one
    // thread would hang.
    std::thread writer([&] { spit(path("fifo"), bytes); });
    auto from_fifo = read_file(path("fifo"));
    // Comes before the assertions because they may return from the test, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    if (fmt_comes_first) {
      ASSERT_TRUE(from_file.ok()) << from_file.error().message();
      ASSERT_TRUE(from_fifo.ok()) << from_fifo.error().message();
      EXPECT_EQ(from_file->samples, want->samples);
      EXPECT_EQ(from_fifo->samples, want->samples);
    } else {
      ASSERT_FALSE(from_file.ok());
      ASSERT_FALSE(from_fifo.ok());
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the file name.
      EXPECT_EQ(from_file.error().message().rfind(file + ": ", 0), 0u) << from_file.error().message();
    }
  }
}

// A stream whose data ends before the size its header gives is an error
// when the reading gets there, not a short file.
TEST_F(WavFiles, DataCutShortOnAStreamIsAnError) {
  auto bytes = counting_stereo().build();
  // Drops two and a half of the 4-byte frames. The header still announces 4000 bytes, but 3990
  // remain, enough for 997 whole frames.
  bytes.resize(bytes.size() - 10);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::thread writer([&] { spit(path("fifo"), bytes); });
  auto r = read_file(path("fifo"));
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("truncated data"), std::string::npos) << r.error().message();
  // A regular file says so before any sample is read.
  spit(path("cut.wav"), bytes);
  // Only opens the file: the error must come from here, with no call to read.
  auto cut = AudioFileReader::open(path("cut.wav"));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message().find("truncated data"), std::string::npos) << cut.error().message();
  auto folder = read_file(dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos);
}

// Writes 16-bit `samples` (mono) with libsndfile in `format`.
void write_with_library(const std::string& path, const std::vector<int16_t>& samples, int format) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// FLAC is lossless: its 16-bit samples come back exactly. Ogg Vorbis is
// lossy: the length comes back exactly, the signal within a few percent.
TEST_F(WavFiles, ReadsFlacAndOgg) {
  // One second at 48000 Hz, peaking at 16000, a little under half of full scale.
  std::vector<int16_t> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(std::lround(16000.0 * std::sin(0.03 * static_cast<double>(i))));
  struct Case {
    const char* name;
    int format;
    // 0 for Vorbis, which has no fixed number of bits per sample.
    uint16_t bits;
    double max_error;
  };
  for (const Case& c : {Case{"x.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, 0.0},
                        Case{"x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0, 0.05}}) {
    SCOPED_TRACE(c.name);
    write_with_library(path(c.name), tone, c.format);
    auto audio = read_file(path(c.name));
    ASSERT_TRUE(audio.ok()) << audio.error().message();
    EXPECT_EQ(audio->sample_rate_hz, 48000u);
    EXPECT_EQ(audio->bits_per_sample, c.bits);
    ASSERT_EQ(audio->samples.size(), tone.size());
    double worst = 0.0;
    // Dividing by 32768 puts the 16-bit input on the scale of the decoded floats; the largest
    // difference decides.
    for (std::size_t i = 0; i < tone.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(audio->samples[i]) - tone[i] / 32768.0));
    EXPECT_LE(worst, c.max_error);
  }
}

TEST_F(WavFiles, WriterKeepsToTheAnnouncedLength) {
  const std::vector<float> three = {0.1f, 0.2f, 0.3f};
  {
    auto w = WavWriter::open(path("short.wav"), 4, 48000);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write(three).ok());
    // Four samples were announced and three written, so finishing must fail. The block then ends
    // and destroys the writer before the directory is checked.
    EXPECT_FALSE(w->finish().ok());
  }
  {
    auto w = WavWriter::open(path("long.wav"), 2, 48000);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(w->write(three).ok());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a partial file was left behind";
  // 2^31 float samples would take 8 GiB, more than the 32-bit size fields of a WAV file can
  // express.
  EXPECT_FALSE(WavWriter::open(path("huge.wav"), uint64_t{1} << 31, 48000).ok());
  auto w = WavWriter::open(path("ok.wav"), 3, 48000);
  ASSERT_TRUE(w.ok() && w->write(three).ok() && w->finish().ok());
  auto back = read_file(path("ok.wav"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->samples, three);
}

}  // namespace
}  // namespace quenda::wav

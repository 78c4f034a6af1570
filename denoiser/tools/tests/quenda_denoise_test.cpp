// Runs the quenda-denoise executable as a user would.
//
// Map: output length and alignment; streaming in blocks against the denoiser
// run in-process; memory that does not grow with the file; failures as one
// line with no output file (table), a failed hop among them; output paths:
// the input refused, links followed, FIFOs and device nodes written in place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "onnx.pb.h"
#include "quenda/archive/tar_gz_writer.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "quenda/testing/child_process.hpp"
#include "wav_io.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
  int exit_code;
  std::string err;
  long max_rss_kib;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string source(const std::string& relative) {
  return slurp(std::string(QUENDA_SOURCE_DIR) + "/" + relative);
}
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fixture encoder with its `lsnr` output cast to 64-bit floats: every
// network builds, and every hop fails where the local SNR is read.
std::string encoder_with_double_lsnr() {
  namespace pb = quenda::onnxpb;
  pb::ModelProto m;
  EXPECT_TRUE(m.ParseFromString(source("platform/nn/tests/fixtures/full/enc.onnx")));
  pb::GraphProto* g = m.mutable_graph();
  for (auto& node : *g->mutable_node())
    for (auto& out : *node.mutable_output())
      if (out == "lsnr") out = "lsnr_f32";
  pb::NodeProto* cast = g->add_node();
  cast->set_op_type("Cast");
  cast->set_name("lsnr_as_double");
  cast->add_input("lsnr_f32");
  cast->add_output("lsnr");
  pb::AttributeProto* to = cast->add_attribute();
  to->set_name("to");
  to->set_type(pb::AttributeProto::INT);
  to->set_i(pb::TensorProto::DOUBLE);
  for (auto& out : *g->mutable_output())
    if (out.name() == "lsnr")
      out.mutable_type()->mutable_tensor_type()->set_elem_type(pb::TensorProto::DOUBLE);
  return m.SerializeAsString();
}

class QuendaDenoise : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quenda_denoise_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the tool with `args`, its output captured, and reports its own peak
  // resident memory.
  Outcome run(const Args& args) const {
    const std::string err_file = path("stderr.txt");
    fs::remove(err_file);
    std::vector<std::string> argv = {QUENDA_DENOISE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto tool = quenda::testing::ChildProcess::spawn(argv, err_file);
    if (!tool) return {-1, "the tool did not start", -1};
    const int exit_code = tool->wait();
    return {exit_code, slurp(err_file), tool->peak_resident_kib()};
  }

  // A 16-bit PCM WAV with `channels` channels; channel 0 holds `samples`,
  // the others hold a loud square wave that must not leak into the output.
  void write_pcm16(const std::string& file, const std::vector<float>& samples, uint32_t rate,
                   uint16_t channels = 1) const {
    std::vector<uint8_t> data;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      for (uint16_t c = 0; c < channels; ++c) {
        float x = c == 0 ? samples[i] : ((i / 50) % 2 ? 0.9f : -0.9f);
        auto v = static_cast<int16_t>(std::lround(x * 32767.0f));
        data.push_back(static_cast<uint8_t>(v & 0xff));
        data.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
      }
    }
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
    };
    auto put16 = [&](uint16_t v) {
      out.push_back(v & 0xff);
      out.push_back(v >> 8);
    };
    put32(static_cast<uint32_t>(4 + 24 + 8 + data.size()));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    put32(rate * channels * 2);
    put16(static_cast<uint16_t>(channels * 2));
    put16(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    spit(file, std::string(out.begin(), out.end()));
  }

  static std::vector<float> tone_and_noise(std::size_t n) {
    std::vector<float> v(n);
    uint32_t seed = 5;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
             0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
  }

  // A model archive of the fixture networks with `config` (the fixture
  // configuration with one line replaced when `from` is given).
  std::string write_archive(
      const std::string& name, const std::string& from = {}, const std::string& to = {},
      const std::string& encoder = source("platform/nn/tests/fixtures/full/enc.onnx")) const {
    std::string config = source("model/tools/config.ini");
    if (!from.empty()) {
      const std::size_t at = config.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      config.replace(at, from.size(), to);
    }
    std::vector<quenda::archive::NewMember> members = {
        {"export/enc.onnx", encoder},
        {"export/erb_dec.onnx", source("platform/nn/tests/fixtures/unity/erb_dec_unity.onnx")},
        {"export/df_dec.onnx", source("platform/nn/tests/fixtures/unity/df_dec_unity.onnx")},
        {"export/config.ini", config},
    };
    auto archive = quenda::archive::write_tar_gz(members);
    EXPECT_TRUE(archive.ok());
    spit(path(name), std::string(archive->begin(), archive->end()));
    return path(name);
  }

  // Files in the test folder other than the captured stderr.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "stderr.txt") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(QuendaDenoise, WritesAFloatMonoFileOfTheSameLength) {
  auto input = tone_and_noise(48000 / 2 + 123);  // not a whole number of hops
  write_pcm16(path("in.wav"), input, 48000, 2);
  for (const Args& flags : {Args{}, Args{"--align"}}) {
    SCOPED_TRACE(flags.empty() ? "" : flags[0]);
    Args args = flags;
    args.insert(args.end(), {path("in.wav"), path("out.wav")});
    Outcome r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = quenda::wav::read_file(path("out.wav"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->sample_rate_hz, 48000u);
    EXPECT_EQ(out->channels, 1);
    EXPECT_EQ(out->bits_per_sample, 32);
    EXPECT_EQ(out->samples.size(), input.size());
  }
}

TEST_F(QuendaDenoise, AlignRemovesTheLatencyOfAnotherModelArchive) {
  // Networks that pass the spectrum through unchanged: the aligned output is
  // the input.
  const std::string archive = write_archive("unity.tar.gz");
  auto input = tone_and_noise(48000);
  write_pcm16(path("in.wav"), input, 48000);
  Outcome r = run({"--model", archive, "--align", path("in.wav"), path("out.wav")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto in = quenda::wav::read_file(path("in.wav"));
  auto out = quenda::wav::read_file(path("out.wav"));
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_EQ(out->samples.size(), in->samples.size());
  float worst = 0.0f;
  // The first window is still filling the overlap-add: skip one hop.
  for (std::size_t i = 480; i < in->samples.size(); ++i)
    worst = std::max(worst, std::fabs(out->samples[i] - in->samples[i]));
  EXPECT_LT(worst, 1e-4f);
}

// The tool reads, denoises and writes in blocks of 100 hops; its output must
// be what the denoiser gives for the whole input at once, bit for bit, for
// lengths on either side of a block boundary and with the latency removed.
TEST_F(QuendaDenoise, StreamingInBlocksGivesTheWholeFilesOutput) {
  namespace dn = quenda::denoiser;
  const std::size_t block = 100 * 480;
  for (std::size_t length : {block - 1, block, block + 1, 2 * block + 1000}) {
    for (bool align : {false, true}) {
      SCOPED_TRACE(testing::Message() << length << (align ? " aligned" : ""));
      const std::vector<float> input = tone_and_noise(length);
      write_pcm16(path("in.wav"), input, 48000);
      auto decoded = quenda::wav::read_file(path("in.wav"));
      ASSERT_TRUE(decoded.ok());

      auto d = dn::FrameDenoiser::create(dn::load_embedded_bundle(), {});
      ASSERT_TRUE(d.ok());
      const std::size_t skip = align ? d->latency_samples() : 0;
      std::vector<float> in((length + skip + 479) / 480 * 480, 0.0f), out(in.size());
      std::copy(decoded->samples.begin(), decoded->samples.end(), in.begin());
      for (std::size_t h = 0; h < in.size(); h += 480)
        ASSERT_TRUE(d->process_hop(dn::AudioBlock<const float>::contiguous(in.data() + h, 1, 480),
                                   dn::AudioBlock<float>::contiguous(out.data() + h, 1, 480))
                        .ok());
      const std::vector<float> want(out.begin() + static_cast<std::ptrdiff_t>(skip),
                                    out.begin() + static_cast<std::ptrdiff_t>(skip + length));

      Args args = {path("in.wav"), path("out.wav")};
      if (align) args.insert(args.begin(), "--align");
      Outcome r = run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      auto got = quenda::wav::read_file(path("out.wav"));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->samples, want);
    }
  }
}

// Any file the library reads is input: a FLAC file gives what the same
// samples in a WAV file give, bit for bit.
TEST_F(QuendaDenoise, FlacInputGivesTheOutputOfTheSameSamplesInAWav) {
  const std::vector<float> input = tone_and_noise(48000 + 77);
  write_pcm16(path("in.wav"), input, 48000);
  std::vector<int16_t> pcm(input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround(input[i] * 32767.0f));
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* flac = sf_open(path("in.flac").c_str(), SFM_WRITE, &info);
  ASSERT_NE(flac, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_short(flac, pcm.data(), static_cast<sf_count_t>(pcm.size())),
            static_cast<sf_count_t>(pcm.size()));
  sf_close(flac);

  const Outcome from_wav = run({path("in.wav"), path("from-wav.wav")});
  const Outcome from_flac = run({path("in.flac"), path("from-flac.wav")});
  ASSERT_EQ(from_wav.exit_code, 0) << from_wav.err;
  ASSERT_EQ(from_flac.exit_code, 0) << from_flac.err;
  EXPECT_EQ(slurp(path("from-flac.wav")), slurp(path("from-wav.wav")));
}

// The tool streams: a minute needs what two seconds need, where holding the
// whole file would take its size several times over.
TEST_F(QuendaDenoise, MemoryDoesNotGrowWithTheFile) {
  write_pcm16(path("short.wav"), tone_and_noise(2 * 48000), 48000);
  write_pcm16(path("long.wav"), tone_and_noise(60 * 48000), 48000);
  const Outcome short_run = run({path("short.wav"), path("out.wav")});
  const Outcome long_run = run({path("long.wav"), path("out.wav")});
  ASSERT_EQ(short_run.exit_code, 0) << short_run.err;
  ASSERT_EQ(long_run.exit_code, 0) << long_run.err;
  // A minute of samples is 11 MB as floats: one copy of it would already
  // exceed the margin.
  EXPECT_LT(long_run.max_rss_kib, short_run.max_rss_kib + 8 * 1024)
      << "2 s: " << short_run.max_rss_kib << " KiB, 60 s: " << long_run.max_rss_kib << " KiB";
}

TEST_F(QuendaDenoise, FailuresAreOneLineAndLeaveNoOutput) {
  write_pcm16(path("in44.wav"), tone_and_noise(4410), 44100);
  write_pcm16(path("good.wav"), tone_and_noise(4800), 48000);
  spit(path("cut.wav"), source("model/samples/noisy.wav").substr(0, 1000));
  spit(path("junk.tar.gz"), "not an archive");
  fs::create_directories(path("folder"));
  const std::string failing_hops = write_archive("double-lsnr.tar.gz", {}, {}, encoder_with_double_lsnr());
  struct Case {
    const char* name;
    Args args;
    int exit_code;
    const char* message;  // a piece of the error line
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "usage"},
      {"unknown option", {"--fast", path("good.wav"), path("out.wav")}, 2, "unknown option"},
      {"44.1 kHz input", {path("in44.wav"), path("out.wav")}, 1, "44100 Hz"},
      {"missing input", {path("missing.wav"), path("out.wav")}, 1, "cannot open"},
      {"input is a folder", {path("folder"), path("out.wav")}, 1, "is a directory"},
      {"truncated input", {path("cut.wav"), path("out.wav")}, 1, "truncated"},
      {"bad model",
       {"--model", path("junk.tar.gz"), path("good.wav"), path("out.wav")},
       1,
       "Could not open model tar entry."},
      {"model is a folder",
       {"--model", path("folder"), path("good.wav"), path("out.wav")},
       1,
       "is a directory"},
      {"hop_size 0",
       {"--model", write_archive("a.tar.gz", "hop_size = 480", "hop_size = 0"), path("good.wav"),
        path("out.wav")},
       1,
       "hop_size = 0 is out of range"},
      {"df_order 0",
       {"--model", write_archive("b.tar.gz", "df_order = 5", "df_order = 0"), path("good.wav"),
        path("out.wav")},
       1,
       "df_order = 0 is out of range"},
      {"df_order 1e9",
       {"--model", write_archive("c.tar.gz", "df_order = 5", "df_order = 1000000000"), path("good.wav"),
        path("out.wav")},
       1,
       "df_order = 1000000000 is out of range"},
      {"conv_lookahead 300000",
       {"--model", write_archive("d.tar.gz", "conv_lookahead = 2", "conv_lookahead = 300000"),
        path("good.wav"), path("out.wav")},
       1,
       "conv_lookahead = 300000 is out of range"},
      {"every hop fails", {"--model", failing_hops, path("good.wav"), path("out.wav")}, 1, "hop 0 failed"},
      {"unwritable output", {path("good.wav"), path("nodir/out.wav")}, 1, "cannot create"},
      {"output is a folder", {path("good.wav"), path("folder")}, 1, "is a directory"},
  };
  const std::vector<std::string> before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(files(), before) << "an output or temporary file was left behind";
    if (c.exit_code == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// A failed run leaves an existing output file as it was.
TEST_F(QuendaDenoise, FailureKeepsAnExistingOutputFile) {
  write_pcm16(path("good.wav"), tone_and_noise(4800), 48000);
  spit(path("out.wav"), "earlier result");
  const std::string archive = write_archive("double-lsnr.tar.gz", {}, {}, encoder_with_double_lsnr());
  Outcome r = run({"--model", archive, path("good.wav"), path("out.wav")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(slurp(path("out.wav")), "earlier result");
}

TEST_F(QuendaDenoise, RefusesToWriteOverItsInput) {
  write_pcm16(path("in.wav"), tone_and_noise(4800), 48000);
  const std::string original = slurp(path("in.wav"));
  fs::create_symlink(path("in.wav"), path("link.wav"));
  fs::create_hard_link(path("in.wav"), path("hard.wav"));
  fs::create_directories(path("sub"));
  struct Case {
    const char* name;
    std::string input, output;
  };
  const Case cases[] = {
      {"the same path", path("in.wav"), path("in.wav")},
      {"another spelling", path("in.wav"), path("sub/../in.wav")},
      {"a symbolic link to it", path("in.wav"), path("link.wav")},
      {"read through the link", path("link.wav"), path("in.wav")},
      {"a hard link to it", path("in.wav"), path("hard.wav")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run({c.input, c.output});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("it is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("in.wav")), original);
    EXPECT_TRUE(fs::is_symlink(path("link.wav")));
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"hard.wav", "in.wav", "link.wav", "sub"}));
}

// A symbolic link is followed: its target gets the output and the link stays.
TEST_F(QuendaDenoise, WritesThroughSymbolicLinks) {
  write_pcm16(path("in.wav"), tone_and_noise(4800), 48000);
  ASSERT_EQ(run({path("in.wav"), path("plain.wav")}).exit_code, 0);
  const std::string want = slurp(path("plain.wav"));
  fs::create_directories(path("real"));
  spit(path("real/old.wav"), "old");
  fs::create_symlink("real/old.wav", path("to-old.wav"));        // relative, to an existing file
  fs::create_symlink(path("real/new.wav"), path("to-new.wav"));  // dangling
  fs::create_symlink("to-old.wav", path("chain.wav"));           // a link to a link
  struct Case {
    const char* link;
    const char* target;
  };
  for (const Case& c : {Case{"to-old.wav", "real/old.wav"}, Case{"to-new.wav", "real/new.wav"},
                        Case{"chain.wav", "real/old.wav"}}) {
    SCOPED_TRACE(c.link);
    spit(path("real/old.wav"), "old");
    Outcome r = run({path("in.wav"), path(c.link)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path(c.link)));
    EXPECT_EQ(slurp(path(c.target)), want);
  }
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(path("real"))) real.push_back(e.path().filename().string());
  std::sort(real.begin(), real.end());
  EXPECT_EQ(real, (std::vector<std::string>{"new.wav", "old.wav"})) << "a temporary file was left behind";
}

// A FIFO is written in place, not replaced by a regular file.
TEST_F(QuendaDenoise, WritesIntoAFifo) {
  write_pcm16(path("in.wav"), tone_and_noise(4800), 48000);
  ASSERT_EQ(run({path("in.wav"), path("plain.wav")}).exit_code, 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = slurp(path("fifo")); });
  Outcome r = run({path("in.wav"), path("fifo")});
  reader.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(received, slurp(path("plain.wav")));
}

// A device node is written in place: as root, an output of /dev/null once
// replaced /dev/null with a regular file. The test uses a private node of
// the same device.
TEST_F(QuendaDenoise, WritesIntoADeviceNode) {
  write_pcm16(path("in.wav"), tone_and_noise(4800), 48000);
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
  Outcome r = run({path("in.wav"), path("null")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(files(), (std::vector<std::string>{"in.wav", "null"}));
}

}  // namespace

// Runs the quenda-denoise executable as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quenda/archive/tar_gz_writer.hpp"
#include "wav_io.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string err;
};

class QuendaDenoise : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quenda_denoise_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Outcome run(const std::string& args) const {
    std::string err_file = path("stderr.txt");
    std::string cmd = std::string(QUENDA_DENOISE_EXE) + " " + args + " 2>" + err_file + " >/dev/null";
    int status = std::system(cmd.c_str());
    std::ifstream in(err_file);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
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
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff); };
    auto put16 = [&](uint16_t v) { out.push_back(v & 0xff); out.push_back(v >> 8); };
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
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                               static_cast<std::streamsize>(out.size()));
  }

  static std::vector<float> tone_and_noise(std::size_t n) {
    std::vector<float> v(n);
    uint32_t seed = 5;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
  }

  fs::path dir_;
};

std::string slurp(const std::string& relative) {
  std::ifstream in(std::string(QUENDA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(QuendaDenoise, WritesAFloatMonoFileOfTheSameLength) {
  auto input = tone_and_noise(48000 / 2 + 123);  // not a whole number of hops
  write_pcm16(path("in.wav"), input, 48000, 2);
  for (const char* flag : {"", "--align "}) {
    SCOPED_TRACE(flag);
    Outcome r = run(std::string(flag) + path("in.wav") + " " + path("out.wav"));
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
  std::vector<quenda::archive::NewMember> members = {
      {"export/enc.onnx", slurp("platform/nn/tests/fixtures/full/enc.onnx")},
      {"export/erb_dec.onnx", slurp("platform/nn/tests/fixtures/unity/erb_dec_unity.onnx")},
      {"export/df_dec.onnx", slurp("platform/nn/tests/fixtures/unity/df_dec_unity.onnx")},
      {"export/config.ini", slurp("model/tools/config.ini")},
  };
  auto archive = quenda::archive::write_tar_gz(members);
  ASSERT_TRUE(archive.ok());
  std::ofstream(path("unity.tar.gz"), std::ios::binary)
      .write(reinterpret_cast<const char*>(archive->data()), static_cast<std::streamsize>(archive->size()));
  auto input = tone_and_noise(48000);
  write_pcm16(path("in.wav"), input, 48000);
  Outcome r = run("--model " + path("unity.tar.gz") + " --align " + path("in.wav") + " " + path("out.wav"));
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

TEST_F(QuendaDenoise, FailuresAreOneLineAndLeaveNoOutput) {
  write_pcm16(path("in44.wav"), tone_and_noise(4410), 44100);
  write_pcm16(path("good.wav"), tone_and_noise(4800), 48000);
  {
    auto bytes = slurp("model/samples/noisy.wav");
    std::ofstream(path("cut.wav"), std::ios::binary).write(bytes.data(), 1000);
    std::ofstream(path("junk.tar.gz"), std::ios::binary) << "not an archive";
  }
  struct Case {
    const char* name;
    std::string args;
    int exit_code;
    const char* message;  // a piece of the error line
  };
  const Case cases[] = {
      {"no arguments", "", 2, "usage"},
      {"unknown option", "--fast " + path("good.wav") + " " + path("out.wav"), 2, "unknown option"},
      {"44.1 kHz input", path("in44.wav") + " " + path("out.wav"), 1, "44100 Hz"},
      {"missing input", path("missing.wav") + " " + path("out.wav"), 1, "cannot open"},
      {"truncated input", path("cut.wav") + " " + path("out.wav"), 1, "truncated"},
      {"bad model", "--model " + path("junk.tar.gz") + " " + path("good.wav") + " " + path("out.wav"), 1,
       "Could not open model tar entry."},
      {"unwritable output", path("good.wav") + " " + path("nodir/out.wav"), 1, "cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.wav")));
    if (c.exit_code == 1) EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace

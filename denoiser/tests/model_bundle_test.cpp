/*
 * Packs small archives in memory, passes the bytes to ModelBundle::from_archive_bytes and checks
 * the bundle, the error or the log lines that come back. Recognised members fill three network
 * buffers and a config, a version text is logged, and unrecognised members leave a warning.
 * Failures take two routes: damaged or oversized input returns an error, while a version text or
 * member path that is not UTF-8 panics. Tests that check log lines create a LogCapture before the
 * load they watch.
 */
#include "quenda/denoiser/model_bundle.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/archive/tar_gz_writer.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/model/embedded_archive.hpp"
#include "quenda/testing/log_capture.hpp"
#include "quenda/testing/panic_message.hpp"
#include "quenda/testing/peak_memory.hpp"

namespace quenda::denoiser {
namespace {

using archive::NewMember;
using spdlog::level::info;
using spdlog::level::warn;

// Packs the members in the order given. A write failure is reported through EXPECT and yields an
// empty vector, so the calling test keeps running on empty input.
std::vector<std::uint8_t> tgz(std::vector<NewMember> members, archive::WriteOptions options = {}) {
  auto r = archive::write_tar_gz(members, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using quenda::testing::panic_message;

const char* const kConfig = "[df]\nsr = 48000\n[asrloss]\nmodel = base.en\ndevice = \n";

// Two spellings of a name feed one buffer in archive order: erb_dec.onnx gives ERB and
// C:erb_dec.onnx adds +drive. Backslashes separate components as slashes do, matching is
// case-sensitive, and a known name that is only a directory part, as in notes/enc.onnx/readme,
// does not count.
TEST(ModelBundle, RecognisesMembersByTheirLastPathComponent) {
  testing::LogCapture log;
  auto r = ModelBundle::from_archive_bytes(tgz({
      {"models/new/enc.onnx", "ENC"},
      {"erb_dec.onnx", "ERB"},
      {"x/y/df_dec.onnx", "DF"},
      {"a\\b\\config.ini", kConfig},
      {"enc.onnx.bak", "no"},
      {"Enc.onnx", "no"},
      {"tmp/export/", "", NewMember::Kind::directory},
      {"notes/enc.onnx/readme", "no"},
      {"C:erb_dec.onnx", "+drive"},  // a drive prefix is not part of the name
      {"./x/./df_dec.onnx", "+dots"},
  }));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->enc, bytes("ENC"));
  EXPECT_EQ(r->erb_dec, bytes("ERB+drive"));
  EXPECT_EQ(r->df_dec, bytes("DF+dots"));
  EXPECT_EQ(r->config.get("df", "sr"), "48000");
  EXPECT_EQ(r->config.get("asrloss", "device"), "");
  const std::vector<std::string> want = {
      "Found non-matching item in model tar file: \"enc.onnx.bak\"",
      "Found non-matching item in model tar file: \"Enc.onnx\"",
      "Found non-matching item in model tar file: \"tmp/export/\"",
      "Found non-matching item in model tar file: \"notes/enc.onnx/readme\"",
  };
  // Comparing the whole list also proves that no recognised member was warned about and that
  // warnings follow archive order.
  EXPECT_EQ(log.at(warn), want);
}

TEST(ModelBundle, WarningQuotesAndEscapesThePath) {
  testing::LogCapture log;
  auto r = ModelBundle::from_archive_bytes(tgz({{"odd \"name\"\twith\\tab", "x"}}));
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_EQ(log.at(warn).size(), 1u);
  EXPECT_EQ(log.at(warn)[0], "Found non-matching item in model tar file: \"odd \\\"name\\\"\\twith\\\\tab\"");
}

TEST(ModelBundle, RepeatedMembersAppendNetworksAndReplaceTheConfig) {
  auto r = ModelBundle::from_archive_bytes(tgz({
      {"tmp/export/enc.onnx", "first-"},
      {"config.ini", "[df]\nsr = 16000\n[old]\nk = v\n"},
      {"other/enc.onnx", "second"},
      {"again/config.ini", "[df]\nsr = 48000\n"},
  }));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->enc, bytes("first-second"));
  EXPECT_EQ(r->config.get("df", "sr"), "48000");
  // The second config replaces the first as a whole rather than merging key by key, so section
  // old, present only in the first, is gone.
  EXPECT_EQ(r->config.section("old"), nullptr);
}

TEST(ModelBundle, OnlyAConfigIsEnoughAndAnEmptyTarIsAnEmptyBundle) {
  auto only = ModelBundle::from_archive_bytes(tgz({{"config.ini", kConfig}}));
  ASSERT_TRUE(only.ok()) << only.error().full();
  EXPECT_TRUE(only->enc.empty() && only->erb_dec.empty() && only->df_dec.empty());
  EXPECT_EQ(only->config.get("asrloss", "model"), "base.en");

  testing::LogCapture log;
  auto empty = ModelBundle::from_archive_bytes(tgz({}));
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  EXPECT_TRUE(empty->enc.empty() && empty->erb_dec.empty() && empty->df_dec.empty());
  EXPECT_TRUE(empty->config.sections().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ModelBundle, LogsVersionTextAsStored) {
  testing::LogCapture log;
  auto r = ModelBundle::from_archive_bytes(tgz({{"tmp/export/version.txt", "sorvane3-untrained\n"}}));
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The newline at the end of version.txt stays in the message; trimming the text would break this
  // comparison.
  EXPECT_EQ(log.at(info), std::vector<std::string>{"Loading model with id: sorvane3-untrained\n"});
  EXPECT_TRUE(log.at(warn).empty());
}

TEST(ModelBundle, InputThatIsNotAGzipTarCannotOpenAnEntry) {
  const auto plain_tar = tgz({{"enc.onnx", "x"}}, {.gzip = false});
  auto good = tgz({{"enc.onnx", std::string(100, 'x')}, {"config.ini", kConfig}});
  // The fixed part of a gzip header is 10 bytes, so this input begins as gzip but holds no
  // compressed data.
  const std::vector<std::uint8_t> cut_header(good.begin(), good.begin() + 10);
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, bytes("definitely not gzip"), plain_tar, cut_header};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    auto r = ModelBundle::from_archive_bytes(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Could not open model tar entry.");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(r.error().cause()->message().empty());
  }
}

TEST(ModelBundle, CorruptNetworkDataIsTheReadErrorItself) {
  // Incompressible, so that half the gzip stream ends inside the member data.
  std::mt19937 rng(11);
  std::string payload(300000, '\0');
  for (auto& c : payload) c = static_cast<char>(rng());
  auto good = tgz({{"enc.onnx", payload}});
  // Random bytes barely shrink, so half the stream is near 150,000 bytes: well past the 512-byte
  // tar header and inside the contents of enc.onnx. The entry therefore opens, and the failure
  // comes while its data is read.
  const std::vector<std::uint8_t> cut(good.begin(),
                                      good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  auto r = ModelBundle::from_archive_bytes(cut);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), "Could not open model tar entry.");
  EXPECT_NE(r.error().message(), "Could not load config from tar file.");
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(ModelBundle, BadConfigIsACouldNotLoadConfigError) {
  // The texts hold a byte that is not valid UTF-8, a section header without its closing bracket
  // and a quoted value that is never closed. enc.onnx comes first in the archive, so a bad config
  // fails the load even after a network was read.
  for (const char* text : {"[df]\nsr = \xff\n", "[df\nsr = 1\n", "[df]\nsr = \"open\n"}) {
    SCOPED_TRACE(text);
    auto r = ModelBundle::from_archive_bytes(tgz({{"enc.onnx", "x"}, {"tmp/export/config.ini", text}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Could not load config from tar file.");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().full().find("line "), std::string::npos) << r.error().full();
  }
}

TEST(ModelBundle, BrokenInvariantsStopTheThread) {
  const auto bad_version = tgz({{"version.txt", "id \xc3\x28"}});
  // Searching backwards from position 0 tests for a prefix. Byte c3 opens a two-byte UTF-8
  // sequence, and 28 cannot continue it.
  EXPECT_EQ(panic_message([&] {
              (void)ModelBundle::from_archive_bytes(bad_version);
            }).rfind("Could not read version.txt", 0),
            0u);
  const auto bad_path = tgz({{"tmp/\xff\xfe.onnx", "x"}}, {.format = archive::TarFormat::ustar});
  EXPECT_NE(panic_message([&] { (void)ModelBundle::from_archive_bytes(bad_path); }), "<no panic>");
  // A UTF-8 path that is not ASCII is fine.
  testing::LogCapture log;
  auto ok = ModelBundle::from_archive_bytes(tgz({{"tmp/modèle/enc.onnx", "x"}}));
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->enc, bytes("x"));
}

TEST(ModelBundle, LoadsTheBuiltInArchive) {
  testing::LogCapture log;
  const ModelBundle bundle = load_embedded_bundle();
  EXPECT_FALSE(bundle.enc.empty());
  EXPECT_FALSE(bundle.erb_dec.empty());
  EXPECT_FALSE(bundle.df_dec.empty());
  EXPECT_EQ(bundle.config.get("df", "sr"), "48000");
  EXPECT_EQ(bundle.config.get("train", "model"), "sorvane3");
  EXPECT_TRUE(log.at(warn).empty());
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Loading model Sorvane3_onnx.tar.gz"));
  // Every key the runner reads is present.
  for (const char* key : {"sr", "fft_size", "hop_size", "nb_erb", "nb_df", "min_nb_erb_freqs", "df_order",
                          "df_lookahead", "lsnr_max", "lsnr_min", "pad_mode"}) {
    EXPECT_TRUE(bundle.config.get("df", key).has_value()) << key;
  }
  // The normalisation as its factor, or as the time constant it is made from.
  EXPECT_TRUE(bundle.config.get("df", "norm_alpha").has_value() ||
              bundle.config.get("df", "norm_tau").has_value());
  EXPECT_EQ(bundle.config.get("sorvane", "conv_lookahead"), "2");
  EXPECT_EQ(bundle.config.get("sorvane", "conv_ch"), "64");
  // The networks start like ONNX protobufs (field 1, ir_version = 7).
  EXPECT_EQ(bundle.enc[0], 0x08);
  // 08 is the protobuf tag for field 1 as a varint, (1 << 3) | 0, and a value below 128 fits in
  // the one byte after it.
  EXPECT_EQ(bundle.enc[1], 0x07);
  EXPECT_GT(model::embedded_archive().size(), 1000u);
}

}  // namespace
}  // namespace quenda::denoiser

namespace quenda::denoiser {
namespace {

TEST(ModelBundle, ArchiveBombFailsWithoutFillingMemory) {
  // 65 MiB of zeros compress to about 64 KB: one byte past the member limit.
  std::vector<std::uint8_t> bomb;
  {
    std::vector<NewMember> members = {{"config.ini", kConfig},
                                      {"enc.onnx", std::string((65u << 20) + 1, '\0')}};
    // The members are moved into tgz and the block ends here, so the 65 MiB string is freed before
    // peak memory is measured.
    bomb = tgz(std::move(members));
  }
  ASSERT_LT(bomb.size(), 1u << 20);
  auto r = ModelBundle::from_archive_bytes(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("above the limit of 64 MiB"), std::string::npos) << r.error().full();
  auto run = quenda::testing::run_measuring_peak_memory(
      [&] { return ModelBundle::from_archive_bytes(bomb).ok() ? 1 : 0; });
  ASSERT_TRUE(run.exited);
  // The lambda returns 0 when the load is refused. Growth has to stay under 16 MiB, a quarter of
  // the 64 MiB limit, so the loader cannot buffer the member up to the limit before it gives up.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.peak_growth_kib, 16 * 1024);
}

}  // namespace
}  // namespace quenda::denoiser

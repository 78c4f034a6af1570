// Feeds configuration values through construction and a few hops.
//
// The input is either a whole model archive (gzip bytes) or the text of a
// config.ini, which is packed with small networks into an archive: mutating
// the text reaches every value the denoiser reads, while mutating compressed
// bytes would mostly break the gzip layer. The networks have the built-in
// ones' interfaces and a few kilobytes of weights (small_enc.onnx, made by
// make_small_encoder.py, and the pass-through decoders of the runtime's
// fixtures), so that an input costs milliseconds, not a second. Error values are the
// expected outcome of a bad configuration, and so are stops on broken
// invariants of the archive (a missing section or key). A crash, a sanitizer
// report, unbounded memory (libFuzzer's RSS and malloc limits) or a
// non-finite output sample is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "quenda/archive/tar_gz_writer.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"

namespace {

namespace dn = quenda::denoiser;

std::string fixture(const char* relative) {
  std::ifstream in(std::string(QUENDA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> archive_with_config(std::string config) {
  static const std::string enc = fixture("denoiser/fuzz/small_enc.onnx");
  static const std::string erb = fixture("platform/nn/tests/fixtures/unity/erb_dec_unity.onnx");
  static const std::string df = fixture("platform/nn/tests/fixtures/unity/df_dec_unity.onnx");
  std::vector<quenda::archive::NewMember> members = {
      {"enc.onnx", enc}, {"erb_dec.onnx", erb}, {"df_dec.onnx", df}, {"config.ini", std::move(config)}};
  auto archive = quenda::archive::write_tar_gz(members);
  if (!archive.ok()) __builtin_trap();
  return std::move(*archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool is_archive = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::vector<std::uint8_t> archive =
      is_archive ? std::vector<std::uint8_t>(data, data + size)
                 : archive_with_config(std::string(reinterpret_cast<const char*>(data), size));
  try {
    auto bundle = dn::ModelBundle::from_archive_bytes(archive);
    if (!bundle.ok()) return 0;
    auto created = dn::FrameDenoiser::create(std::move(*bundle), dn::DenoiseSettings{});
    if (!created.ok()) return 0;
    dn::FrameDenoiser& d = *created;
    // A few hops of a tone with a bad sample in each: silence for the
    // bypass, a NaN, an infinity and a huge value.
    std::vector<float> in(d.geometry().hop_size), out(d.geometry().hop_size);
    const float bad[] = {0.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), 1e30f};
    for (int hop = 0; hop < 4; ++hop) {
      for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.3f * std::sin(0.05f * static_cast<float>(i + hop * in.size()));
      in[in.size() / 2] = bad[hop];
      auto r = d.process_hop(dn::AudioBlock<const float>::contiguous(in.data(), 1, in.size()),
                             dn::AudioBlock<float>::contiguous(out.data(), 1, out.size()));
      if (!r.ok()) continue;
      for (float x : out)
        if (!std::isfinite(x)) __builtin_trap();
    }
  } catch (const quenda::Panic&) {
  }
  return 0;
}

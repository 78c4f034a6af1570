// quenda-denoise: runs a 48 kHz WAV file through the denoiser hop by hop, with
// the audio engine's settings, and writes a 32-bit float mono WAV of the same
// length.
//
//   quenda-denoise [--align] [--model ARCHIVE] IN.wav OUT.wav
//
// --align removes the model's latency so that output sample i lines up with
//         input sample i (the tail is flushed with silence).
// --model loads another model archive instead of the built-in one.
//
// Errors are one line on stderr and a non-zero exit code; no output file is
// left behind on failure.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quenda/common/panic.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "wav_io.hpp"

namespace {

using quenda::Error;
using quenda::Result;
namespace dn = quenda::denoiser;

constexpr const char* kUsage = "usage: quenda-denoise [--align] [--model ARCHIVE] IN.wav OUT.wav";

struct Options {
  bool align = false;
  std::string model_path;
  std::string input;
  std::string output;
};

Result<Options> parse_args(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--align") {
      o.align = true;
    } else if (a == "--model") {
      if (i + 1 >= argc) return Error("--model needs an archive path");
      o.model_path = argv[++i];
    } else if (a == "-h" || a == "--help") {
      return Error("help");
    } else if (a.size() > 1 && a[0] == '-') {
      return Error("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return Error("expected an input and an output file");
  o.input = positional[0];
  o.output = positional[1];
  return o;
}

Result<dn::ModelBundle> load_bundle(const std::string& path) {
  if (path.empty()) return dn::load_embedded_bundle();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open model archive " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return dn::ModelBundle::from_archive_bytes(bytes);
}

// Prints an error value as its display text, with its causes after it.
int fail(const std::string& what, const Error& e) {
  std::string line = "quenda-denoise: " + what + e.message();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) line += " (" + c->message() + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

int run(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts.ok()) {
    if (opts.error().message() == "help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    std::fprintf(stderr, "quenda-denoise: %s\n%s\n", opts.error().message().c_str(), kUsage);
    return 2;
  }
  auto audio = quenda::wav::read_file(opts->input);
  if (!audio.ok()) return fail("", audio.error());

  auto bundle = load_bundle(opts->model_path);
  if (!bundle.ok()) return fail("", bundle.error());
  auto denoiser = dn::FrameDenoiser::create(std::move(bundle).value(), dn::DenoiseSettings{});
  if (!denoiser.ok()) return fail("", denoiser.error());
  dn::FrameDenoiser& d = *denoiser;

  if (audio->sample_rate_hz != d.sr) {
    std::fprintf(stderr, "quenda-denoise: %s is %u Hz; the model needs %zu Hz\n", opts->input.c_str(),
                 audio->sample_rate_hz, d.sr);
    return 1;
  }

  const std::size_t length = audio->samples.size();
  const std::size_t skip = opts->align ? d.latency_samples() : 0;
  const std::size_t hop = d.hop_size;
  const std::size_t hops = (length + skip + hop - 1) / hop;
  std::vector<float> input(hops * hop, 0.0f);
  std::copy(audio->samples.begin(), audio->samples.end(), input.begin());
  std::vector<float> output(hops * hop, 0.0f);
  for (std::size_t h = 0; h < hops; ++h) {
    auto noisy = dn::AudioBlock<const float>::contiguous(input.data() + h * hop, 1, hop);
    auto enhanced = dn::AudioBlock<float>::contiguous(output.data() + h * hop, 1, hop);
    // A failed hop leaves its output silent, as in live use.
    (void)d.process_hop(noisy, enhanced);
  }
  std::span<const float> result(output.data() + skip, length);
  auto written = quenda::wav::write_float_mono(opts->output, result, audio->sample_rate_hz);
  if (!written.ok()) return fail("", written.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const quenda::Panic& p) {
    std::fprintf(stderr, "quenda-denoise: %s\n", p.message().c_str());
    return 1;
  }
}

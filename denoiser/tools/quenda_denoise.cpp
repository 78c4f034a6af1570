// quenda-denoise: runs a 48 kHz audio file (WAV, FLAC, Ogg or any other file
// libsndfile reads; its first channel) through the denoiser hop by hop, with
// the audio engine's settings, and writes a 32-bit float mono WAV of the same
// length.
//
//   quenda-denoise [--align] [--model ARCHIVE] IN OUT.wav
//
// --align removes the model's latency so that output sample i lines up with
//         input sample i (the tail is flushed with silence).
// --model loads another model archive instead of the built-in one.
//
// The file is read, denoised and written in blocks: memory stays the same for
// ten seconds and ten hours of audio.
//
// Errors are one line on stderr and a non-zero exit code. A failed hop ends
// the run. No output file is left behind on failure (an existing device node
// or FIFO, written in place, has what was written before the failure); the
// output may not be the input file.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/denoiser/frame_denoiser.hpp"
#include "quenda/denoiser/model_bundle.hpp"
#include "wav_io.hpp"

namespace {

using quenda::Error;
using quenda::Result;
namespace dn = quenda::denoiser;

constexpr const char* kUsage = "usage: quenda-denoise [--align] [--model ARCHIVE] IN OUT.wav";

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

// Far above any model archive (the built-in one is 8 MB).
constexpr std::size_t kMaxArchiveBytes = std::size_t{256} << 20;
// Hops per block read, denoised and written: one second at 48 kHz.
constexpr std::size_t kHopsPerBlock = 100;

Result<dn::ModelBundle> load_bundle(const std::string& path) {
  if (path.empty()) return dn::load_embedded_bundle();
  QUENDA_TRY_ASSIGN(const std::vector<uint8_t> bytes, quenda::files::read_whole_file(path, kMaxArchiveBytes));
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
  auto reader = quenda::wav::AudioFileReader::open(opts->input);
  if (!reader.ok()) return fail("", reader.error());

  auto bundle = load_bundle(opts->model_path);
  if (!bundle.ok()) return fail("", bundle.error());
  auto denoiser = dn::FrameDenoiser::create(std::move(bundle).value(), dn::DenoiseSettings{});
  if (!denoiser.ok()) return fail("", denoiser.error());
  dn::FrameDenoiser& d = *denoiser;

  if (reader->sample_rate_hz() != d.geometry().sr) {
    std::fprintf(stderr, "quenda-denoise: %s is %u Hz; the model needs %zu Hz\n", opts->input.c_str(),
                 reader->sample_rate_hz(), d.geometry().sr);
    return 1;
  }

  // The output is as long as the input. With --align the first `skip`
  // output samples (the model's latency) are dropped and the input is
  // followed by silence to flush the rest.
  const uint64_t length = reader->frames();
  const std::size_t skip = opts->align ? d.latency_samples() : 0;
  const std::size_t hop = d.geometry().hop_size;
  const uint64_t hops = (length + skip + hop - 1) / hop;
  auto writer =
      quenda::wav::WavWriter::open(opts->output, length, reader->sample_rate_hz(), reader->file_id());
  if (!writer.ok()) return fail("", writer.error());

  std::vector<float> input(kHopsPerBlock * hop);
  std::vector<float> output(kHopsPerBlock * hop);
  uint64_t emitted = 0;  // output samples produced, the skipped ones included
  for (uint64_t first = 0; first < hops; first += kHopsPerBlock) {
    const std::size_t block_hops = static_cast<std::size_t>(std::min<uint64_t>(kHopsPerBlock, hops - first));
    const std::span<float> in(input.data(), block_hops * hop);
    auto got = reader->read(in);
    if (!got.ok()) return fail("", got.error());
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(*got), in.end(), 0.0f);
    for (std::size_t h = 0; h < block_hops; ++h) {
      auto noisy = dn::AudioBlock<const float>::contiguous(input.data() + h * hop, 1, hop);
      auto enhanced = dn::AudioBlock<float>::contiguous(output.data() + h * hop, 1, hop);
      auto r = d.process_hop(noisy, enhanced);
      if (!r.ok()) return fail("hop " + std::to_string(first + h) + " failed: ", r.error());
    }
    // The part of this block that belongs in the file.
    const uint64_t begin = std::max<uint64_t>(emitted, skip);
    const uint64_t end = std::min<uint64_t>(emitted + block_hops * hop, skip + length);
    if (begin < end) {
      auto written = writer->write(std::span<const float>(output.data() + (begin - emitted), end - begin));
      if (!written.ok()) return fail("", written.error());
    }
    emitted += block_hops * hop;
  }
  auto finished = writer->finish();
  if (!finished.ok()) return fail("", finished.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const quenda::Panic& p) {
    std::fprintf(stderr, "quenda-denoise: %s\n", p.message().c_str());
    return 1;
  } catch (const std::exception& e) {
    // Whatever escapes (running out of memory, for one) is still one line
    // and an exit code, not an abort.
    std::fprintf(stderr, "quenda-denoise: %s\n", e.what());
    return 1;
  }
}

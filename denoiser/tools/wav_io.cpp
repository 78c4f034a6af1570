#include "wav_io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace quenda::wav {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

float decode_sample(const uint8_t* p, uint16_t format, uint16_t bits) {
  if (format == kFormatFloat) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
  }
  switch (bits) {
    case 16:
      return static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
    case 24: {
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default:
      return static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(p))) / 2147483648.0);
  }
}

}  // namespace

Result<MonoAudio> parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return Error("not a RIFF/WAVE file");

  bool have_fmt = false;
  uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  size_t data_size = 0;

  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + pos;
    uint32_t size = le32(chunk + 4);
    size_t body = pos + 8;
    size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) return Error("truncated or malformed fmt chunk");
      const uint8_t* f = bytes.data() + body;
      format = le16(f);
      channels = le16(f + 2);
      rate = le32(f + 4);
      block_align = le16(f + 12);
      bits = le16(f + 14);
      if (format == kFormatExtensible) {
        if (size < 40) return Error("truncated WAVE_FORMAT_EXTENSIBLE fmt chunk");
        // The sub-format GUID starts with the plain format code.
        format = le16(f + 24);
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (size > available) return Error("truncated data chunk");
      data = bytes.data() + body;
      data_size = size;
    }
    if (size > available) break;
    pos = body + size + (size & 1u);  // chunks are padded to even sizes
  }

  if (!have_fmt) return Error("no fmt chunk");
  if (data == nullptr) return Error("no data chunk");
  bool supported = (format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32)) ||
                   (format == kFormatFloat && bits == 32);
  if (!supported)
    return Error("unsupported sample format (format " + std::to_string(format) + ", " +
                 std::to_string(bits) + " bits)");
  if (channels == 0) return Error("no channels");
  uint32_t bytes_per_sample = bits / 8u;
  if (block_align != channels * bytes_per_sample) return Error("inconsistent block alignment");
  if (data_size % block_align != 0) return Error("truncated data chunk");

  MonoAudio audio;
  audio.sample_rate_hz = rate;
  audio.channels = channels;
  audio.bits_per_sample = bits;
  size_t frames = data_size / block_align;
  audio.samples.resize(frames);
  for (size_t i = 0; i < frames; ++i)
    audio.samples[i] = decode_sample(data + i * block_align, format, bits);
  return audio;
}

Result<MonoAudio> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("cannot read " + path);
  auto parsed = parse(bytes);
  if (!parsed.ok()) return Error(path + ": " + parsed.error().message());
  return parsed;
}

std::vector<uint8_t> encode_float_mono(std::span<const float> samples, uint32_t sample_rate_hz) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  std::vector<uint8_t> out;
  out.reserve(44 + data_bytes + 14);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put32(out, 4 + (8 + 18) + (8 + 4) + (8 + data_bytes));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 18);
  put16(out, kFormatFloat);
  put16(out, 1);
  put32(out, sample_rate_hz);
  put32(out, sample_rate_hz * 4);
  put16(out, 4);
  put16(out, 32);
  put16(out, 0);  // no extension
  // Non-PCM formats carry a fact chunk with the frame count.
  out.insert(out.end(), {'f', 'a', 'c', 't'});
  put32(out, 4);
  put32(out, static_cast<uint32_t>(samples.size()));
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, data_bytes);
  const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
  out.insert(out.end(), raw, raw + data_bytes);
  return out;
}

Result<void> write_float_mono(const std::string& path, std::span<const float> samples,
                              uint32_t sample_rate_hz) {
  if (samples.size() > (0xFFFFFFFFu - 64) / sizeof(float)) return Error("output too long for a WAV file");
  std::vector<uint8_t> bytes = encode_float_mono(samples, sample_rate_hz);
  std::string tmp = path + ".partial-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return Error("cannot create " + path + ": " + std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    return Error("cannot write " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace quenda::wav

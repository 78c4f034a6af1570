#include "wav_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quenda::wav {

// Where the reader's bytes come from: a file descriptor or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes; fewer only at the end of the source.
  virtual Result<std::size_t> read(uint8_t* dst, std::size_t n) = 0;
  // Moves to an absolute offset; false when the source cannot seek.
  virtual Result<bool> seek(uint64_t offset) = 0;
  // Bytes from the current position to the end, when that is known.
  virtual std::optional<uint64_t> remaining() const = 0;
  virtual uint64_t position() const = 0;
  virtual std::optional<files::FileId> id() const { return std::nullopt; }

  // Skips `n` bytes; returns how many were there to skip.
  Result<uint64_t> skip(uint64_t n) {
    if (auto left = remaining()) {
      const uint64_t step = std::min(n, *left);
      QUENDA_TRY_ASSIGN(const bool moved, seek(position() + step));
      if (moved) return step;
    }
    uint8_t block[16 * 1024];
    uint64_t done = 0;
    while (done < n) {
      QUENDA_TRY_ASSIGN(const std::size_t got, read(block, static_cast<std::size_t>(std::min<uint64_t>(sizeof block, n - done))));
      if (got == 0) break;
      done += got;
    }
    return done;
  }
};

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The part of a fmt chunk the reader uses (plain 16 bytes, extensible 40).
constexpr std::size_t kFmtBytesUsed = 40;
// Decoding works through a buffer of at most this size, whatever the frame
// size (up to 65,535 channels of 4 bytes).
constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr std::size_t kHeaderBytes = 58;

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      id_ = files::FileId{st.st_dev, st.st_ino};
      if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
    }
  }
  ~FdSource() override { ::close(fd_); }

  Result<std::size_t> read(uint8_t* dst, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::read(fd_, dst + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error(std::string("read failed: ") + std::strerror(errno));
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    position_ += done;
    return done;
  }
  Result<bool> seek(uint64_t offset) override {
    if (!size_) return false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    position_ = offset;
    return true;
  }
  std::optional<uint64_t> remaining() const override {
    if (!size_) return std::nullopt;
    return *size_ > position_ ? *size_ - position_ : 0;
  }
  uint64_t position() const override { return position_; }
  std::optional<files::FileId> id() const override { return id_; }

 private:
  int fd_;
  uint64_t position_ = 0;
  std::optional<uint64_t> size_;  // regular files only
  std::optional<files::FileId> id_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(uint8_t* dst, std::size_t n) override {
    const std::size_t k = std::min<std::size_t>(n, bytes_.size() - position_);
    if (k) std::memcpy(dst, bytes_.data() + position_, k);
    position_ += k;
    return k;
  }
  Result<bool> seek(uint64_t offset) override {
    position_ = static_cast<std::size_t>(std::min<uint64_t>(offset, bytes_.size()));
    return true;
  }
  std::optional<uint64_t> remaining() const override { return bytes_.size() - position_; }
  uint64_t position() const override { return position_; }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t position_ = 0;
};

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

std::vector<uint8_t> header_bytes(uint32_t frames, uint32_t sample_rate_hz) {
  const uint32_t data_bytes = frames * 4u;
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes);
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
  put32(out, frames);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, data_bytes);
  return out;
}

}  // namespace

WavReader::WavReader() = default;
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

Result<WavReader> WavReader::open(const std::string& path) {
  QUENDA_TRY_ASSIGN(const int fd, files::open_for_reading(path));
  WavReader r;
  r.source_ = std::make_unique<FdSource>(fd);
  r.name_ = path;
  auto header = r.read_header();
  if (!header.ok()) return Error(path + ": " + header.error().message());
  return r;
}

Result<WavReader> WavReader::from_bytes(std::span<const uint8_t> bytes) {
  WavReader r;
  r.source_ = std::make_unique<MemorySource>(bytes);
  QUENDA_TRY(r.read_header());
  return r;
}

std::optional<files::FileId> WavReader::file_id() const { return source_->id(); }

Result<void> WavReader::read_header() {
  ByteSource& src = *source_;
  uint8_t riff[12];
  QUENDA_TRY_ASSIGN(const std::size_t got, src.read(riff, sizeof riff));
  if (got < sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return Error("not a RIFF/WAVE file");

  bool have_fmt = false;
  std::optional<uint64_t> data_offset;  // where the data starts, once seen
  uint64_t data_size = 0;
  for (;;) {
    uint8_t chunk[8];
    QUENDA_TRY_ASSIGN(const std::size_t n, src.read(chunk, sizeof chunk));
    if (n < sizeof chunk) break;
    const uint32_t size = le32(chunk + 4);
    const uint64_t padded = uint64_t{size} + (size & 1u);  // chunks are padded to even sizes
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t f[kFmtBytesUsed] = {};
      const std::size_t want = std::min<std::size_t>(size, kFmtBytesUsed);
      QUENDA_TRY_ASSIGN(const std::size_t body, src.read(f, want));
      if (size < 16 || body < want) return Error("truncated or malformed fmt chunk");
      format_ = le16(f);
      channels_ = le16(f + 2);
      rate_ = le32(f + 4);
      block_align_ = le16(f + 12);
      bits_ = le16(f + 14);
      if (format_ == kFormatExtensible) {
        if (size < 40) return Error("truncated WAVE_FORMAT_EXTENSIBLE fmt chunk");
        // The sub-format GUID starts with the plain format code.
        format_ = le16(f + 24);
      }
      have_fmt = true;
      QUENDA_TRY_ASSIGN(const uint64_t skipped, src.skip(padded - want));
      if (data_offset) {
        QUENDA_TRY_ASSIGN(const bool moved, src.seek(*data_offset));
        if (!moved) return Error("cannot return to the data chunk");
        break;
      }
      if (skipped < padded - want) break;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (auto left = src.remaining(); left && size > *left) return Error("truncated data chunk");
      data_size = size;
      data_offset = src.position();
      if (have_fmt) break;
      // The fmt chunk comes later: only a source that can seek back can be
      // read so.
      if (!src.remaining()) return Error("the fmt chunk follows the data, which needs a file that can seek");
      QUENDA_TRY_ASSIGN(const uint64_t skipped, src.skip(padded));
      if (skipped < padded) break;
    } else {
      QUENDA_TRY_ASSIGN(const uint64_t skipped, src.skip(padded));
      if (skipped < padded) break;
    }
  }

  if (!have_fmt) return Error("no fmt chunk");
  if (!data_offset) return Error("no data chunk");
  const bool supported = (format_ == kFormatPcm && (bits_ == 16 || bits_ == 24 || bits_ == 32)) ||
                         (format_ == kFormatFloat && bits_ == 32);
  if (!supported)
    return Error("unsupported sample format (format " + std::to_string(format_) + ", " + std::to_string(bits_) +
                 " bits)");
  if (channels_ == 0) return Error("no channels");
  const uint32_t bytes_per_sample = bits_ / 8u;
  if (block_align_ != channels_ * bytes_per_sample) return Error("inconsistent block alignment");
  if (data_size % block_align_ != 0) return Error("truncated data chunk");
  frames_ = data_size / block_align_;
  frames_left_ = frames_;
  return {};
}

Result<std::size_t> WavReader::read(std::span<float> out) {
  const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(out.size(), frames_left_));
  const std::size_t per_pass = std::max<std::size_t>(1, kBufferBytes / block_align_);
  buffer_.resize(std::min(wanted, per_pass) * block_align_);
  std::size_t done = 0;
  while (done < wanted) {
    const std::size_t k = std::min(wanted - done, per_pass);
    const std::size_t bytes = k * block_align_;
    auto got = source_->read(buffer_.data(), bytes);
    if (!got.ok() || *got < bytes) {
      const std::string why = got.ok() ? "truncated data chunk" : got.error().message();
      return Error(name_.empty() ? why : name_ + ": " + why);
    }
    for (std::size_t i = 0; i < k; ++i) out[done + i] = decode_sample(buffer_.data() + i * block_align_, format_, bits_);
    done += k;
  }
  frames_left_ -= done;
  return done;
}

namespace {

Result<MonoAudio> read_all(WavReader reader) {
  MonoAudio audio;
  audio.sample_rate_hz = reader.sample_rate_hz();
  audio.channels = reader.channels();
  audio.bits_per_sample = reader.bits_per_sample();
  // Grown as the data really arrives, not from the size the header claims.
  std::vector<float> block(48000);
  for (;;) {
    QUENDA_TRY_ASSIGN(const std::size_t n, reader.read(block));
    if (n == 0) break;
    audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

}  // namespace

Result<MonoAudio> parse(std::span<const uint8_t> bytes) {
  QUENDA_TRY_ASSIGN(WavReader reader, WavReader::from_bytes(bytes));
  return read_all(std::move(reader));
}

Result<MonoAudio> read_file(const std::string& path) {
  QUENDA_TRY_ASSIGN(WavReader reader, WavReader::open(path));
  return read_all(std::move(reader));
}

Result<std::vector<uint8_t>> float_mono_header(uint64_t frames, uint32_t sample_rate_hz) {
  if (frames > (0xFFFFFFFFu - 64) / sizeof(float)) return Error("output too long for a WAV file");
  return header_bytes(static_cast<uint32_t>(frames), sample_rate_hz);
}

std::vector<uint8_t> encode_float_mono(std::span<const float> samples, uint32_t sample_rate_hz) {
  std::vector<uint8_t> out = header_bytes(static_cast<uint32_t>(samples.size()), sample_rate_hz);
  const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
  out.insert(out.end(), raw, raw + samples.size() * sizeof(float));
  return out;
}

Result<WavWriter> WavWriter::open(const std::string& path, uint64_t frames, uint32_t sample_rate_hz,
                                  std::optional<files::FileId> input) {
  QUENDA_TRY_ASSIGN(const std::vector<uint8_t> header, float_mono_header(frames, sample_rate_hz));
  QUENDA_TRY_ASSIGN(files::OutputFile file, files::OutputFile::open(path, input));
  QUENDA_TRY(file.write(header));
  return WavWriter(std::move(file), frames);
}

Result<void> WavWriter::write(std::span<const float> samples) {
  if (samples.size() > frames_left_) return Error("more samples than the file was opened for");
  frames_left_ -= samples.size();
  return file_.write(std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()));
}

Result<void> WavWriter::finish() {
  if (frames_left_ != 0) return Error("the file is " + std::to_string(frames_left_) + " samples short");
  return file_.commit();
}

Result<void> write_float_mono(const std::string& path, std::span<const float> samples, uint32_t sample_rate_hz) {
  QUENDA_TRY_ASSIGN(WavWriter writer, WavWriter::open(path, samples.size(), sample_rate_hz));
  QUENDA_TRY(writer.write(samples));
  return writer.finish();
}

}  // namespace quenda::wav

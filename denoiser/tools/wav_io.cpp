/*
 * Reads audio files through libsndfile, keeping channel 0 as floats, and writes mono 32-bit float
 * WAV files with a header of its own. A reader is opened from a path or from memory; both ways end
 * in start, which checks what the library found and sets the frame count that read then counts
 * down. parse and read_file drain such a reader into a MonoAudio. The writer needs the length up
 * front, because the header goes out first and is not changed later: open, write the announced
 * number of samples, then finish.
 */
#include "wav_io.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quenda::wav {

namespace {

constexpr uint16_t kFormatFloat = 3;
// 12 bytes for RIFF and WAVE, 26 for the fmt chunk, 12 for the fact chunk and 8 for the data chunk
// header.
constexpr std::size_t kHeaderBytes = 58;
// Decoding works through a buffer of at most this many samples, whatever the
// channel count.
constexpr std::size_t kBufferSamples = 64 * 1024;

// Shifting instead of copying memory gives low byte first on any host.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bits per sample of a sample encoding with a fixed width, 0 for the others.
uint16_t bits_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    default:
      return 0;
  }
}

// The size in bytes the header of a WAV file gives its data chunk; nothing
// for other files.
std::optional<uint64_t> announced_wav_data_bytes(SNDFILE* file, int format) {
  const int container = format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return std::nullopt;
  // Asks the library to iterate over chunks with this id only, so the first one found is the data
  // chunk.
  SF_CHUNK_INFO wanted{};
  std::memcpy(wanted.id, "data", 4);
  wanted.id_size = 4;
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &wanted);
  if (it == nullptr) return std::nullopt;
  SF_CHUNK_INFO found{};
  if (sf_get_chunk_size(it, &found) != SF_ERR_NO_ERROR) return std::nullopt;
  return found.datalen;
}

// The sizes are 32-bit sums that must not wrap; float_mono_header checks frames before calling
// this.
std::vector<uint8_t> header_bytes(uint32_t frames, uint32_t sample_rate_hz) {
  const uint32_t data_bytes = frames * 4u;
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // Everything after the first eight bytes: 50 bytes of header plus the samples. Four samples give
  // 50 + 16 = 66 in a file of 74 bytes.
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

// What the library reads from: a file descriptor we opened, or memory
// through the library's virtual I/O.
struct AudioFileReader::Source {
  SNDFILE* file = nullptr;
  int fd = -1;
  // A view of the caller's memory, which has to stay valid as long as the reader is used.
  std::span<const uint8_t> bytes;
  sf_count_t position = 0;

  ~Source() {
    // The library goes first, while the descriptor it was given is still open.
    if (file != nullptr) sf_close(file);
    if (fd >= 0) ::close(fd);
  }

  static sf_count_t length(void* self) {
    return static_cast<sf_count_t>(static_cast<Source*>(self)->bytes.size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    Source& s = *static_cast<Source*>(self);
    const sf_count_t base = whence == SEEK_CUR ? s.position : whence == SEEK_END ? length(self) : 0;
    const sf_count_t to = base + offset;
    if (to < 0) return -1;
    // A seek past the end stops at the end, so position never leaves the range from 0 to the
    // length.
    s.position = std::min(to, length(self));
    return s.position;
  }
  static sf_count_t read(void* dst, sf_count_t count, void* self) {
    Source& s = *static_cast<Source*>(self);
    // Gives at most what is left: with 10 bytes, position 8 and a count of 5, n is 2. At the end
    // it is 0, which the library takes as end of file.
    const sf_count_t n = std::clamp<sf_count_t>(length(self) - s.position, 0, std::max<sf_count_t>(count, 0));
    if (n > 0) std::memcpy(dst, s.bytes.data() + s.position, static_cast<std::size_t>(n));
    s.position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<Source*>(self)->position; }
};

AudioFileReader::AudioFileReader() : source_(std::make_unique<Source>()) {}
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;
AudioFileReader::~AudioFileReader() = default;

// Puts the file name in front of the message; a reader made from bytes has no name and gives the
// bare reason.
Error AudioFileReader::error(const std::string& why) const {
  return Error(name_.empty() ? why : name_ + ": " + why);
}

Result<AudioFileReader> AudioFileReader::open(const std::string& path) {
  AudioFileReader r;
  r.name_ = path;
  QUENDA_TRY_ASSIGN(r.source_->fd, files::open_for_reading(path));
  r.id_ = files::file_id(r.source_->fd);
  SF_INFO info{};
  // The descriptor stays ours: the library leaves it open, failing or not.
  r.source_->file = sf_open_fd(r.source_->fd, SFM_READ, &info, SF_FALSE);
  QUENDA_TRY(r.start(info));
  return r;
}

Result<AudioFileReader> AudioFileReader::from_bytes(std::span<const uint8_t> bytes) {
  AudioFileReader r;
  r.source_->bytes = bytes;
  SF_VIRTUAL_IO io{&Source::length, &Source::seek, &Source::read, &Source::write, &Source::tell};
  SF_INFO info{};
  r.source_->file = sf_open_virtual(&io, SFM_READ, &info, r.source_.get());
  QUENDA_TRY(r.start(info));
  return r;
}

Result<void> AudioFileReader::start(const SF_INFO& info) {
  SNDFILE* file = source_->file;
  // Both ways of opening leave the null check to this point. With no handle to ask,
  // sf_strerror(nullptr) gives the reason the last open failed.
  if (file == nullptr) return error(sf_strerror(nullptr));
  // The upper limit is what the 16-bit channels_ can hold without losing bits.
  if (info.channels < 1 || info.channels > 0xFFFF) return error("no channels");
  if (info.samplerate < 1) return error("no sample rate");
  // Formats read from a stream may not know their length; the output is
  // sized from it.
  if (info.frames < 0 || info.frames == SF_COUNT_MAX) return error("the file does not give its length");
  channels_ = static_cast<uint16_t>(info.channels);
  rate_ = static_cast<uint32_t>(info.samplerate);
  bits_ = bits_of(info.format);
  frames_ = static_cast<uint64_t>(info.frames);
  frames_left_ = frames_;
  // The library reads a regular WAV file whose data is cut short as a
  // shorter file; a cut file is an error here, as it is on a stream.
  if (bits_ % 8 == 0 && bits_ != 0) {
    const uint64_t frame_bytes = uint64_t{channels_} * (bits_ / 8u);
    // 16-bit stereo announcing 4000 bytes but holding 997 frames fails, as 4000 > 997 * 4 = 3988.
    // A last partial frame fails too: 3 bytes of 16-bit mono make one frame, and 3 > 2.
    if (auto announced = announced_wav_data_bytes(file, info.format);
        announced && *announced > frames_ * frame_bytes)
      return error("truncated data: the header announces " + std::to_string(*announced / frame_bytes) +
                   " frames, the file holds " + std::to_string(frames_));
  }
  return {};
}

// Returns the frames placed in out, fewer than its size only when the file ends, and 0 once
// nothing is left. On an error frames_left_ stays as it was, although out may be partly filled.
Result<std::size_t> AudioFileReader::read(std::span<float> out) {
  const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(out.size(), frames_left_));
  // Whole frames per pass: 65536 for mono, 32768 for stereo.
  const std::size_t per_pass = std::max<std::size_t>(1, kBufferSamples / channels_);
  buffer_.resize(std::min(wanted, per_pass) * channels_);
  std::size_t done = 0;
  while (done < wanted) {
    const std::size_t k = std::min(wanted - done, per_pass);
    const sf_count_t got = sf_readf_float(source_->file, buffer_.data(), static_cast<sf_count_t>(k));
    // wanted never exceeds the frames still announced, so a short read is a failure and not the
    // normal end. The library's error code then tells a decoding error from data that just stops.
    if (got != static_cast<sf_count_t>(k)) {
      const int code = sf_error(source_->file);
      if (code != SF_ERR_NO_ERROR) return error(sf_error_number(code));
      return error("truncated data: the file ends before the " + std::to_string(frames_) +
                   " frames its header announces");
    }
    // The buffer holds the channels interleaved, so stepping by channels_ picks channel 0 of each
    // frame.
    for (std::size_t i = 0; i < k; ++i) out[done + i] = buffer_[i * channels_];
    done += k;
  }
  frames_left_ -= done;
  return done;
}

namespace {

Result<MonoAudio> read_all(AudioFileReader reader) {
  MonoAudio audio;
  audio.sample_rate_hz = reader.sample_rate_hz();
  // The channel count of the source, although samples holds channel 0 alone.
  audio.channels = reader.channels();
  audio.bits_per_sample = reader.bits_per_sample();
  // Grown as the data really arrives, not from the size the header claims.
  std::vector<float> block(48000);
  for (;;) {
    QUENDA_TRY_ASSIGN(const std::size_t n, reader.read(block));
    // block is never empty, so 0 can only mean the end of the audio.
    if (n == 0) break;
    audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

}  // namespace

Result<MonoAudio> parse(std::span<const uint8_t> bytes) {
  QUENDA_TRY_ASSIGN(AudioFileReader reader, AudioFileReader::from_bytes(bytes));
  return read_all(std::move(reader));
}

Result<MonoAudio> read_file(const std::string& path) {
  QUENDA_TRY_ASSIGN(AudioFileReader reader, AudioFileReader::open(path));
  return read_all(std::move(reader));
}

Result<std::vector<uint8_t>> float_mono_header(uint64_t frames, uint32_t sample_rate_hz) {
  // Allows up to 1073741807 frames. Their bytes plus the 50 that the RIFF size adds still fit in
  // 32 bits.
  if (frames > (0xFFFFFFFFu - 64) / sizeof(float)) return Error("output too long for a WAV file");
  return header_bytes(static_cast<uint32_t>(frames), sample_rate_hz);
}

Result<WavWriter> WavWriter::open(const std::string& path, uint64_t frames, uint32_t sample_rate_hz,
                                  std::optional<files::FileId> input) {
  // Comes before the output is opened, so a length that does not fit fails without touching the
  // path.
  QUENDA_TRY_ASSIGN(const std::vector<uint8_t> header, float_mono_header(frames, sample_rate_hz));
  QUENDA_TRY_ASSIGN(files::OutputFile file, files::OutputFile::open(path, input));
  QUENDA_TRY(file.write(header));
  return WavWriter(std::move(file), frames);
}

Result<void> WavWriter::write(std::span<const float> samples) {
  // Refuses the whole span before any of it is written, since the header already states the
  // length.
  if (samples.size() > frames_left_) return Error("more samples than the file was opened for");
  frames_left_ -= samples.size();
  return file_.write(std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()));
}

Result<void> WavWriter::finish() {
  // Without the commit the output is not completed, so a file shorter than its header says never
  // counts as finished.
  if (frames_left_ != 0) return Error("the file is " + std::to_string(frames_left_) + " samples short");
  return file_.commit();
}

Result<void> write_float_mono(const std::string& path, std::span<const float> samples,
                              uint32_t sample_rate_hz) {
  // Announces exactly the samples written next, so the length checks in write and finish hold and
  // only file errors remain.
  QUENDA_TRY_ASSIGN(WavWriter writer, WavWriter::open(path, samples.size(), sample_rate_hz));
  QUENDA_TRY(writer.write(samples));
  return writer.finish();
}

}  // namespace quenda::wav

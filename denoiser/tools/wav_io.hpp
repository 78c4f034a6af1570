// Audio files for the offline tools: reading any file libsndfile reads (WAV
// in its variants, FLAC, Ogg Vorbis and Opus, AIFF, ...) as the samples of
// its first channel, and writing 32-bit float mono WAV files. Both work in
// blocks, so that memory does not grow with the length of the file.
//
// Reading keeps channel 0, as floats (integer samples scaled to [-1, 1)).
// Files, FIFOs and devices can be read. Beyond what the library checks, a
// WAV file whose data ends before the size its header announces is an error,
// before any sample is read for a regular file and when the reading gets
// there for a stream (the library would read it as a shorter file), and a
// file must give its length, which the output is sized from. Writing goes to
// an output file as files::OutputFile handles it (links followed, devices
// and FIFOs written in place, the input refused, no partial file); the
// writer is our own, as its length is known from the start, which lets it
// write straight into a FIFO or device, which cannot seek back to fix up a
// header as the library's writer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "quenda/common/error.hpp"

struct SF_INFO;  // libsndfile's, kept out of this header

namespace quenda::wav {

struct MonoAudio {
  uint32_t sample_rate_hz = 0;
  uint16_t channels = 0;         // channel count of the file that was read
  uint16_t bits_per_sample = 0;  // of the file that was read; 0 for compressed formats
  std::vector<float> samples;    // channel 0, as floats in [-1, 1)
};

// Reads the samples of channel 0, block by block. Opening reads the header;
// `read` then decodes frames in the order of the file.
class AudioFileReader {
 public:
  // Errors name `path`.
  static Result<AudioFileReader> open(const std::string& path);
  // Over bytes held in memory, which must outlive the reader.
  static Result<AudioFileReader> from_bytes(std::span<const uint8_t> bytes);

  AudioFileReader(AudioFileReader&&) noexcept;
  AudioFileReader& operator=(AudioFileReader&&) noexcept;
  ~AudioFileReader();

  uint32_t sample_rate_hz() const { return rate_; }
  uint16_t channels() const { return channels_; }
  uint16_t bits_per_sample() const { return bits_; }
  // Frames in the file.
  uint64_t frames() const { return frames_; }
  // The file being read, when it is one.
  std::optional<files::FileId> file_id() const { return id_; }

  // Decodes up to out.size() frames into `out`; returns how many, 0 at the
  // end of the data. An error when the data is cut short or cannot be read.
  Result<std::size_t> read(std::span<float> out);

 private:
  struct Source;
  AudioFileReader();
  // Takes the header as the library read it.
  Result<void> start(const SF_INFO& info);
  Error error(const std::string& why) const;

  std::unique_ptr<Source> source_;
  std::string name_;  // for messages: the path, or empty
  std::optional<files::FileId> id_;
  uint16_t channels_ = 0, bits_ = 0;
  uint32_t rate_ = 0;
  uint64_t frames_ = 0;
  uint64_t frames_left_ = 0;
  std::vector<float> buffer_;  // interleaved frames of one pass
};

// Reads a whole audio file held in memory.
Result<MonoAudio> parse(std::span<const uint8_t> bytes);
// Reads the whole file at `path`.
Result<MonoAudio> read_file(const std::string& path);

// The header of a 32-bit float mono WAV file of `frames` frames; an error
// when the data would not fit a WAV file's 32-bit sizes.
Result<std::vector<uint8_t>> float_mono_header(uint64_t frames, uint32_t sample_rate_hz);

// Writes a float mono file whose length is known from the start, block by
// block. Nothing appears at the path before `finish`.
class WavWriter {
 public:
  static Result<WavWriter> open(const std::string& path, uint64_t frames, uint32_t sample_rate_hz,
                                std::optional<files::FileId> input = std::nullopt);
  // Appends samples; more than the announced frames is an error.
  Result<void> write(std::span<const float> samples);
  // Checks that every announced frame was written and commits the file.
  Result<void> finish();

 private:
  WavWriter(files::OutputFile file, uint64_t frames) : file_(std::move(file)), frames_left_(frames) {}
  files::OutputFile file_;
  uint64_t frames_left_;
};

// Writes the samples to `path` as a whole (see WavWriter).
Result<void> write_float_mono(const std::string& path, std::span<const float> samples,
                              uint32_t sample_rate_hz);

}  // namespace quenda::wav

// Files for the offline tools: reading a whole small file, and writing an
// output file safely.
//
// An output path is resolved the way a shell redirection would treat it:
// symbolic links are followed (the link's target is written, the link stays),
// an existing device node or FIFO is written in place, and a directory is an
// error. A regular or new file is written to a temporary file beside the
// target and renamed over it only by `commit`, so a failure never leaves a
// partial or empty file where the output belongs. Writing over the input is
// refused, also when the two paths differ but reach the same file (links,
// hard links): the check compares device and inode numbers.
//
// Single-threaded use per object; errors are one-line messages that name the
// path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenda/common/error.hpp"

namespace quenda::files {

// Identity of an open file: device and inode numbers.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the file open as `fd`, or nothing when fstat fails.
std::optional<FileId> file_id(int fd);

// Opens `path` for reading: regular files, FIFOs and devices; a directory is
// an error. Returns the descriptor (owned by the caller).
Result<int> open_for_reading(const std::string& path);

// Reads all of `path`, refusing files larger than `max_bytes`.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::size_t max_bytes);

class OutputFile {
 public:
  // Resolves and opens `path` as described above. `input` is the file being
  // read, which the output must not be.
  static Result<OutputFile> open(const std::string& path, std::optional<FileId> input = std::nullopt);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit: closes and removes the temporary file, if any.
  ~OutputFile();

  Result<void> write(std::span<const std::uint8_t> bytes);
  // Closes the file and, for a regular target, renames the temporary file
  // over it.
  Result<void> commit();

  // The file that is (or will be, after the commit) written: the target of
  // any symbolic links.
  const std::string& target() const { return target_; }
  // True when the target is written in place (a device node or a FIFO).
  bool in_place() const { return temporary_.empty(); }

 private:
  OutputFile() = default;
  void discard();

  int fd_ = -1;
  std::string path_;       // as the caller named it, for messages
  std::string target_;     // after following links
  std::string temporary_;  // empty when writing in place
};

}  // namespace quenda::files

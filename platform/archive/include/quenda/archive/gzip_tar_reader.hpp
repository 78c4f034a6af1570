// Reads the members of a gzip-compressed tar archive held in memory, in
// archive order. Only gzip-over-tar is accepted: input that is not gzip (an
// uncompressed tar included) fails at the first member. Extended headers
// (pax records, GNU long names) are applied to the member they precede and
// are not members themselves.
//
// Decompression is bounded: a member's data and the archive's data as a
// whole (members read and members skipped) may not exceed `ReadLimits`, so a
// small archive that expands to gigabytes fails early with an error instead
// of filling memory or spinning for seconds.
//
// The reader borrows the bytes: they must outlive it. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenda/common/error.hpp"

struct archive;

namespace quenda::archive {

struct MemberHeader {
  // The stored path as raw bytes, after extension records are applied. Not
  // guaranteed to be UTF-8.
  std::string path;
  bool is_directory = false;
  // The member's data size in bytes, when the header states one.
  std::optional<std::uint64_t> size;
};

// Bounds on decompressed data. The defaults are far above any model archive
// (the built-in one holds 8.6 MB of tar data, its largest member 3.3 MB).
struct ReadLimits {
  std::uint64_t member_bytes = std::uint64_t{64} << 20;
  std::uint64_t total_bytes = std::uint64_t{256} << 20;
};

class GzipTarReader {
 public:
  // Fails only when the reader itself cannot be set up. Problems with the
  // bytes surface from `next`.
  static Result<GzipTarReader> create(std::span<const std::uint8_t> bytes, ReadLimits limits = {});

  GzipTarReader(GzipTarReader&&) noexcept;
  GzipTarReader& operator=(GzipTarReader&&) noexcept;
  ~GzipTarReader();

  // The next member's header; nothing at the end of the archive. An error
  // when the header cannot be read or decoded (not gzip, corrupt or cut-off
  // data) or when skipping the unread rest of the previous member takes the
  // archive past its total limit; once an error was returned the reader
  // keeps returning it.
  Result<std::optional<MemberHeader>> next();

  // Appends the rest of the current member's data to `out`. An error when
  // the data cannot be read or decompressed, or would pass a limit (a member
  // whose header declares more than the member limit fails before anything
  // is read).
  Result<void> read_all(std::vector<std::uint8_t>& out);

 private:
  struct ArchiveDeleter {
    void operator()(struct ::archive* a) const;
  };
  GzipTarReader() = default;
  // Reads the next block of the current member into `block`, counting it
  // against the limits; 0 at the member's end.
  Result<std::size_t> read_block(std::span<std::uint8_t> block);

  std::unique_ptr<struct ::archive, ArchiveDeleter> archive_;
  std::optional<Error> failed_;
  bool checked_filter_ = false;
  ReadLimits limits_;
  bool in_member_ = false;
  std::optional<std::uint64_t> member_declared_;
  std::uint64_t member_read_ = 0;
  std::uint64_t total_read_ = 0;
};

}  // namespace quenda::archive

// Reads the members of a gzip-compressed tar archive held in memory, in
// archive order. Only gzip-over-tar is accepted: input that is not gzip (an
// uncompressed tar included) fails at the first member. Extended headers
// (pax records, GNU long names) are applied to the member they precede and
// are not members themselves.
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

class GzipTarReader {
 public:
  // Fails only when the reader itself cannot be set up. Problems with the
  // bytes surface from `next`.
  static Result<GzipTarReader> create(std::span<const std::uint8_t> bytes);

  GzipTarReader(GzipTarReader&&) noexcept;
  GzipTarReader& operator=(GzipTarReader&&) noexcept;
  ~GzipTarReader();

  // The next member's header; nothing at the end of the archive. An error
  // when the header cannot be read or decoded (not gzip, corrupt or cut-off
  // data); once an error was returned the reader keeps returning it.
  Result<std::optional<MemberHeader>> next();

  // Appends the rest of the current member's data to `out`. An error when
  // the data cannot be read or decompressed.
  Result<void> read_all(std::vector<std::uint8_t>& out);

 private:
  struct ArchiveDeleter {
    void operator()(struct ::archive* a) const;
  };
  GzipTarReader() = default;
  std::unique_ptr<struct ::archive, ArchiveDeleter> archive_;
  std::optional<Error> failed_;
  bool checked_filter_ = false;
};

}  // namespace quenda::archive

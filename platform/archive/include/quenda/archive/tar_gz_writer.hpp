// Builds gzip-compressed tar archives in memory: for tests, fuzz corpora and
// tools that need small archives without touching the file system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenda/common/error.hpp"

namespace quenda::archive {

struct NewMember {
  enum class Kind { file, directory };
  // Raw bytes; written as they are (use TarFormat::ustar for paths that are
  // not UTF-8).
  std::string path;
  std::string data;
  Kind kind = Kind::file;
};

enum class TarFormat {
  pax,    // a pax extended header before every member
  ustar,  // plain headers, paths stored byte for byte
};

struct WriteOptions {
  TarFormat format = TarFormat::pax;
  bool gzip = true;
};

Result<std::vector<std::uint8_t>> write_tar_gz(std::span<const NewMember> members, WriteOptions options = {});

}  // namespace quenda::archive

#include "quenda/archive/gzip_tar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace quenda::archive {
namespace {

Error archive_error(struct ::archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? std::string(text) : std::string(fallback));
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

constexpr std::size_t kBlockBytes = 64 * 1024;

}  // namespace

void GzipTarReader::ArchiveDeleter::operator()(struct ::archive* a) const { archive_read_free(a); }

GzipTarReader::GzipTarReader(GzipTarReader&&) noexcept = default;
GzipTarReader& GzipTarReader::operator=(GzipTarReader&&) noexcept = default;
GzipTarReader::~GzipTarReader() = default;

Result<GzipTarReader> GzipTarReader::create(std::span<const std::uint8_t> bytes, ReadLimits limits) {
  GzipTarReader reader;
  reader.limits_ = limits;
  reader.archive_.reset(archive_read_new());
  struct ::archive* a = reader.archive_.get();
  if (a == nullptr) return Error("cannot create an archive reader");
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK) return archive_error(a, "gzip support unavailable");
  if (archive_read_support_format_tar(a) != ARCHIVE_OK) return archive_error(a, "tar support unavailable");
  // libarchive sniffs the compression and the archive format while opening,
  // so unreadable bytes fail here; that is the first member failing to read,
  // and is reported by `next`. (A null pointer is fine for zero bytes.)
  static const std::uint8_t kNothing = 0;
  const void* data = bytes.empty() ? &kNothing : bytes.data();
  if (archive_read_open_memory(a, data, bytes.size()) != ARCHIVE_OK) {
    reader.failed_ = archive_error(a, "cannot read the archive");
  }
  return reader;
}

Result<std::optional<MemberHeader>> GzipTarReader::next() {
  if (failed_) return *failed_;
  struct ::archive* a = archive_.get();
  if (!checked_filter_) {
    checked_filter_ = true;
    // Without a gzip layer libarchive would also read a plain tar; the model
    // archive must be gzip.
    if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      failed_ = Error("not a gzip stream");
      return *failed_;
    }
  }
  // The rest of the previous member is skipped here, block by block and
  // counted, rather than by libarchive, which would decompress all of it
  // before returning.
  if (in_member_) {
    std::uint8_t block[kBlockBytes];
    for (;;) {
      auto n = read_block(block);
      if (!n.ok()) {
        failed_ = n.error();
        return *failed_;
      }
      if (*n == 0) break;
    }
  }
  in_member_ = false;
  struct archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return std::optional<MemberHeader>();
  // A warning (for instance a path that cannot be converted to the current
  // locale) still yields the member with its stored path.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    failed_ = archive_error(a, "cannot read the member header");
    return *failed_;
  }
  MemberHeader header;
  const char* path = archive_entry_pathname(entry);
  if (path != nullptr) header.path = path;
  header.is_directory = archive_entry_filetype(entry) == AE_IFDIR;
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0)
    header.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  in_member_ = true;
  member_declared_ = header.size;
  member_read_ = 0;
  return std::optional<MemberHeader>(std::move(header));
}

Result<std::size_t> GzipTarReader::read_block(std::span<std::uint8_t> block) {
  if (!in_member_) return std::size_t{0};
  struct ::archive* a = archive_.get();
  const la_ssize_t n = archive_read_data(a, block.data(), block.size());
  if (n < 0) return archive_error(a, "cannot read the member data");
  const auto got = static_cast<std::uint64_t>(n);
  member_read_ += got;
  total_read_ += got;
  if (total_read_ > limits_.total_bytes)
    return Error("the archive expands to more than " + mib(limits_.total_bytes));
  return static_cast<std::size_t>(n);
}

Result<void> GzipTarReader::read_all(std::vector<std::uint8_t>& out) {
  if (member_declared_ && *member_declared_ > limits_.member_bytes)
    return Error("a member of " + std::to_string(*member_declared_) + " bytes is above the limit of " +
                 mib(limits_.member_bytes));
  std::uint8_t block[kBlockBytes];
  for (;;) {
    QUENDA_TRY_ASSIGN(const std::size_t n, read_block(block));
    if (n == 0) return {};
    if (member_read_ > limits_.member_bytes)
      return Error("a member expands to more than the limit of " + mib(limits_.member_bytes));
    out.insert(out.end(), block, block + n);
  }
}

}  // namespace quenda::archive

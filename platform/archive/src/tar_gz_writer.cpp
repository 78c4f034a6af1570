/*
 * Packs a list of members into one memory buffer through libarchive and returns the bytes that
 * were used. The order of calls matters: format and filter are chosen before the archive is
 * opened, each header goes before its data, and the close comes before the buffer is trimmed. Any
 * failing step ends the work with an Error carrying libarchive's text, or a fixed text when it has
 * none.
 */
#include "quenda/archive/tar_gz_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace quenda::archive {
namespace {

struct WriterDeleter {
  void operator()(struct ::archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

Error write_error(struct ::archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "cannot write the archive");
}

}  // namespace

Result<std::vector<std::uint8_t>> write_tar_gz(std::span<const NewMember> members, WriteOptions options) {
  std::unique_ptr<struct ::archive, WriterDeleter> writer(archive_write_new());
  struct ::archive* a = writer.get();
  if (a == nullptr) return Error("cannot create an archive writer");
  const int format_ok =
      options.format == TarFormat::pax ? archive_write_set_format_pax(a) : archive_write_set_format_ustar(a);
  if (format_ok != ARCHIVE_OK) return write_error(a);
  if (options.gzip && archive_write_add_filter_gzip(a) != ARCHIVE_OK) return write_error(a);
  // Small archives: no padding of the last block beyond the tar end marker.
  archive_write_set_bytes_in_last_block(a, 1);

  // libarchive writes into a caller buffer of fixed size; grow until it fits.
  std::size_t capacity = 64 * 1024;
  // For one member with a 10-byte path and 1000 bytes of data this gives 65536 + 1000 + 10 + 2048
  // = 68594. It is settled before opening, as libarchive keeps the buffer's address.
  for (const auto& m : members) capacity += m.data.size() + m.path.size() + 2048;
  std::vector<std::uint8_t> buffer(capacity);
  std::size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) return write_error(a);

  for (const auto& m : members) {
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), m.path.c_str());
    if (m.kind == NewMember::Kind::directory) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      // The tar header precedes the data and records its length, so the size must be set before
      // the header is written.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.data.size()));
    }
    const int r = archive_write_header(a, entry.get());
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return write_error(a);
    if (m.kind == NewMember::Kind::file && !m.data.empty()) {
      if (archive_write_data(a, m.data.data(), m.data.size()) < 0) return write_error(a);
    }
  }
  // Closing writes the end marker and flushes the compressor, so `used` is final only after it.
  if (archive_write_close(a) != ARCHIVE_OK) return write_error(a);
  buffer.resize(used);
  return buffer;
}

}  // namespace quenda::archive

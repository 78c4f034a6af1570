/*
 * Wraps POSIX file calls so that a failure comes back as an error value. An output passes through
 * three stages: open resolves the path and picks a descriptor, write fills it, and commit closes
 * it and puts the result in place. An empty temporary_ means there is nothing to rename or remove,
 * and a negative fd_ means closed, so write and commit then refuse. The destructor and move
 * assignment share discard, which uses the same two fields to clean up what was not committed.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quenda::files {
namespace {

Error system_error(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

// Follows symbolic links from `path` to the file they lead to; a link whose
// target does not exist yet gives that target's path.
Result<std::string> follow_links(std::string path) {
  namespace fs = std::filesystem;
  // The same limit the kernel applies to one path lookup.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return system_error("cannot reach", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // The size lstat gives for a link is its target's length; 4096 covers file systems that report
    // 0.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return system_error("cannot read the link", path, errno);
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    // A relative target counts from the link's own folder: out/a.wav pointing to real/b.wav gives
    // out/real/b.wav.
    path = next.is_absolute() ? next.string() : (fs::path(path).parent_path() / next).string();
  }
  return Error("cannot reach " + path + ": too many levels of symbolic links");
}

// A new, empty file beside `target` that no one else has opened.
Result<std::pair<int, std::string>> create_temporary_beside(const std::string& target) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> counter{0};
  const fs::path t(target);
  const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Appended piece by piece: GCC 12's -Wrestrict misfires at -O3 on
    // `"." + temporary`.
    std::string name = ".";
    name += t.filename().string();
    name += ".partial-";
    name += std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // Kept in the target's folder because rename cannot cross file systems. For out/a.wav in
    // process 1234 the first name is out/.a.wav.partial-1234-0.
    const std::string path = (dir / name).string();
    // 0666 before the umask, as for any new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, path);
    // O_EXCL reports a name in use as EEXIST, and the next attempt takes a new number. Other
    // errors end the search at once.
    if (errno != EEXIST) return system_error("cannot create", target, errno);
  }
  return Error("cannot create " + target + ": no free temporary name");
}

}  // namespace

std::optional<FileId> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

Result<int> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return system_error("cannot open", path, err);
  }
  // Opening a directory read-only succeeds on Linux, so it is turned away here rather than at the
  // first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error("cannot read " + path + ": it is a directory");
  }
  return fd;
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::size_t max_bytes) {
  QUENDA_TRY_ASSIGN(const int fd, open_for_reading(path));
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return system_error("cannot read", path, err);
    }
    if (n == 0) break;
    // Tested before the append, so bytes never passes the limit; a file of exactly max_bytes is
    // accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Error("cannot read " + path + ": larger than " + std::to_string(max_bytes >> 20) + " MiB");
    }
    bytes.insert(bytes.end(), block, block + n);
  }
  ::close(fd);
  return bytes;
}

Result<OutputFile> OutputFile::open(const std::string& path, std::optional<FileId> input) {
  OutputFile out;
  out.path_ = path;
  QUENDA_TRY_ASSIGN(out.target_, follow_links(path));
  struct stat st {};
  const bool exists = ::stat(out.target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return system_error("cannot reach", path, errno);
  if (exists && input && FileId{st.st_dev, st.st_ino} == *input)
    return Error("cannot write " + path + ": it is the input file");
  if (exists && S_ISDIR(st.st_mode)) return Error("cannot write " + path + ": it is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    // A device node or a FIFO is written in place: replacing it with a
    // regular file would break it for everyone else (think of /dev/null).
    out.fd_ = ::open(out.target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (out.fd_ < 0) return system_error("cannot open", path, errno);
    return out;
  }
  // Comes after every refusal above, so a refused path leaves no temporary file.
  QUENDA_TRY_ASSIGN(auto created, create_temporary_beside(out.target_));
  out.fd_ = created.first;
  out.temporary_ = std::move(created.second);
  return out;
}

// temporary_ is emptied explicitly: a moved-from string may keep its text, and the destructor of
// other would then delete the file this object now owns.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this check, self-assignment would discard the object's own output.
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return Error("cannot write " + path_ + ": the file is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, hence EIO.
    if (n <= 0) return system_error("cannot write", path_, n < 0 ? errno : EIO);
    // A write may take only part: after 600 of 1000 bytes, the loop goes on with the remaining
    // 400.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::commit() {
  if (fd_ < 0) return Error("cannot write " + path_ + ": the file is closed");
  // Given up before the close, so that discard cannot close the same number again after a failure,
  // when it may already belong to another file.
  const int fd = std::exchange(fd_, -1);
  // A close can report a write error that was held back. Returning here skips the rename, and
  // discard later removes the temporary file.
  if (::close(fd) != 0) return system_error("cannot write", path_, errno);
  if (temporary_.empty()) return {};
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return system_error("cannot write", path_, errno);
  temporary_.clear();
  return {};
}

}  // namespace quenda::files

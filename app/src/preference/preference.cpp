#include "preference/preference.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

#include "quenda/common/utf8.hpp"

namespace quenda::app {

std::optional<std::filesystem::path> preference_path(const desktop::App& app) {
  auto dir = app->app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kPreferenceFileName;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads at most `limit` + 1 bytes of a regular file; none when it is not one
// or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO in the file's place cannot stall the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes(limit + 1, '\0');
    std::size_t have = 0;
    bool failed = false;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    if (!failed) {
      bytes.resize(have);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto c = utf8::decode(text, begin);
    if (!c || !is_white_space(c->value)) break;
    begin += c->length;
  }
  while (end > begin) {
    // Back to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = utf8::decode(text, start);
    if (!c || !is_white_space(c->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> read_preference(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kPreferenceReadLimit);
  if (!bytes || bytes->size() > kPreferenceReadLimit) return std::nullopt;
  if (utf8::find_invalid(*bytes)) return std::nullopt;
  const std::string_view name = trim_white_space(*bytes);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

namespace {

Error file_error(std::string what, const std::filesystem::path& path, int error) {
  return Error(what + " " + path.string() + ": " + std::strerror(error));
}

// Writes all of `bytes` to `fd`, then flushes them to the disk.
Result<void> write_whole(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_error("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return file_error("cannot flush", path, errno);
  return {};
}

// A new file beside `path` that nobody else has: created here with O_EXCL,
// so it is neither a pipe nor a link that someone left in its place.
Result<std::pair<int, std::filesystem::path>> create_sibling(const std::filesystem::path& path) {
  std::random_device random;
  // Appended piece by piece: GCC 12's -Wrestrict misfires at -O3 on a
  // literal joined to a temporary string.
  std::string base = ".";
  base += path.filename().string();
  base += '.';
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    auto sibling = path.parent_path() / (base + suffix);
    const int fd =
        ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return std::pair{fd, std::move(sibling)};
    if (errno != EEXIST) return file_error("cannot create", sibling, errno);
  }
  return Error("cannot create a temporary file beside " + path.string());
}

}  // namespace

Result<void> store_preference(const std::filesystem::path& path, const std::optional<std::string>& name) {
  if (!name) {
    // Only what a write leaves there: never a folder or a pipe that happens
    // to have the name (a link goes as a link; what it points to stays).
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return file_error("cannot inspect", path, errno);
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return Error(path.string() + " is not a file");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return file_error("cannot delete", path, errno);
    return {};
  }
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // The whole name goes to a new file that then takes the old one's place in
  // one step: a failed write (a full disk) leaves the previous file whole,
  // a link in the way is replaced rather than followed, and nothing here
  // opens whatever else the path names (a pipe would block the UI thread).
  QUENDA_TRY_ASSIGN(auto created, create_sibling(path));
  auto& [fd, sibling] = created;
  Result<void> written = write_whole(fd, *name, sibling);
  if (::close(fd) != 0 && written) written = file_error("cannot close", sibling, errno);
  if (written && ::rename(sibling.c_str(), path.c_str()) != 0)
    written = file_error("cannot replace", path, errno);
  if (!written) ::unlink(sibling.c_str());
  return written;
}

}  // namespace quenda::app

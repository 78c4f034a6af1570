#include "main/preference.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "quenda/common/utf8.hpp"
#include "quenda/ini/ini.hpp"

namespace quenda::shell {

std::optional<std::filesystem::path> preference_path(const desktop::App& app) {
  auto dir = app.app_data_dir();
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
  if (ini::find_invalid_utf8(*bytes)) return std::nullopt;
  const std::string_view name = trim_white_space(*bytes);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void store_preference(const std::filesystem::path& path, const std::optional<std::string>& name) {
  std::error_code ignored;
  if (!name) {
    std::filesystem::remove(path, ignored);  // "not found" included
    return;
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // A plain overwrite: the file is rewritten whole at every choice.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(name->data(), static_cast<std::streamsize>(name->size()));
}

}  // namespace quenda::shell

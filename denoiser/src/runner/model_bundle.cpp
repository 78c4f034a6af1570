/*
 * Turns a gzip-compressed tar archive into a ModelBundle holding the bytes of three ONNX networks
 * and a parsed configuration. The archive is walked once, front to back, and each member is
 * dispatched on the last component of its path, so the directories it was packed under do not
 * matter. Reader and configuration errors go back to the caller with context added, while a path
 * that is not UTF-8 or an unreadable version.txt panics. The embedded archive takes the same
 * route, but there a returned error panics too.
 */
#include "quenda/denoiser/model_bundle.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

#include "quenda/archive/gzip_tar_reader.hpp"
#include "quenda/common/log.hpp"
#include "quenda/common/panic.hpp"
#include "quenda/common/utf8.hpp"
#include "quenda/model/embedded_archive.hpp"

namespace quenda::denoiser {
namespace {

enum class MemberKind { enc, erb_dec, df_dec, config, version, other };

// The last component of a stored path under Windows path rules: separators
// are '/' and '\', a drive prefix ("C:") is not a component, empty and "."
// components are skipped (so "tmp/export/" ends in "export").
std::string_view last_component(std::string_view path) {
  // Without this, "C:enc.onnx" would stay one component and match no known name.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::string_view last;
  std::size_t start = 0;
  // `<=` allows one more pass with start at the end, where substr is still valid and yields an
  // empty component. For "tmp/export/" (11 characters) the passes see "tmp", "export" and "", and
  // the last one leaves "export" in place.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  return last;
}

// The match is exact and case-sensitive: "a/b/enc.onnx" is enc, "Enc.onnx" is other.
MemberKind kind_of(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name == "enc.onnx") return MemberKind::enc;
  if (name == "erb_dec.onnx") return MemberKind::erb_dec;
  if (name == "df_dec.onnx") return MemberKind::df_dec;
  if (name == "config.ini") return MemberKind::config;
  if (name == "version.txt") return MemberKind::version;
  return MemberKind::other;
}

// Reads the member the reader currently stands on, so it must run before the next call to next().
Result<ini::Document> read_config(archive::GzipTarReader& reader) {
  std::vector<std::uint8_t> bytes;
  QUENDA_TRY(reader.read_all(bytes));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return ini::parse(text, ini::ParseOptions{.quotes = true, .escapes = true});
}

}  // namespace

Result<ModelBundle> ModelBundle::from_archive_bytes(std::span<const std::uint8_t> archive) {
  auto created = archive::GzipTarReader::create(archive);
  if (!created.ok()) return created.error().context("Could not extract models from tar file.");
  archive::GzipTarReader& reader = *created;

  ModelBundle bundle;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) return next.error().context("Could not open model tar entry.");
    // Success with an empty optional marks the end of the archive, as distinct from the error
    // handled above.
    if (!next->has_value()) break;
    const archive::MemberHeader& header = **next;
    // Checked before the dispatch, so the warning for unknown members below also logs only valid
    // UTF-8.
    if (utf8::find_invalid(header.path)) panic("model tar entry path is not valid UTF-8");

    switch (kind_of(header.path)) {
      case MemberKind::enc:
        QUENDA_TRY(reader.read_all(bundle.enc));
        break;
      case MemberKind::erb_dec:
        QUENDA_TRY(reader.read_all(bundle.erb_dec));
        break;
      case MemberKind::df_dec:
        QUENDA_TRY(reader.read_all(bundle.df_dec));
        break;
      case MemberKind::config: {
        auto config = read_config(reader);
        if (!config.ok()) return config.error().context("Could not load config from tar file.");
        bundle.config = std::move(*config);
        break;
      }
      // The id is only logged; nothing of it is kept in the bundle.
      case MemberKind::version: {
        std::vector<std::uint8_t> bytes;
        auto read = reader.read_all(bytes);
        if (!read.ok()) panic("Could not read version.txt: " + read.error().full());
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (utf8::find_invalid(text)) panic("Could not read version.txt: stream did not contain valid UTF-8");
        log::denoiser().info("Loading model with id: {}", text);
        break;
      }
      case MemberKind::other:
        log::denoiser().warn("Found non-matching item in model tar file: {:?}",
                             std::string_view(header.path));
        break;
    }
  }
  // Members may come in any order, and one that is absent leaves its field as it was initialised,
  // without an error here.
  return bundle;
}

ModelBundle load_embedded_bundle() {
  log::denoiser().debug("Loading model Sorvane3_onnx.tar.gz");
  auto bundle = ModelBundle::from_archive_bytes(model::embedded_archive());
  if (!bundle.ok()) panic("Could not load model config: " + bundle.error().full());
  return std::move(*bundle);
}

}  // namespace quenda::denoiser

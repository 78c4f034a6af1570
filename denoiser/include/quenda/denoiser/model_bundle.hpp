// The model archive: a gzip-compressed tar holding the model's INI
// configuration ("config.ini") and its three ONNX networks ("enc.onnx",
// "erb_dec.onnx", "df_dec.onnx"), optionally a "version.txt" that is logged.
// Members are recognised by the last component of their path (split at '/'
// and '\'), exactly and case-sensitively; anything else is logged as a
// warning and skipped.
//
// Both functions run wholly on the calling thread and keep no state; the
// whole archive is decompressed on every call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenda/common/error.hpp"
#include "quenda/ini/ini.hpp"

namespace quenda::denoiser {

struct ModelBundle {
  // The parsed "config.ini" (quotes and escapes handled); a document without
  // sections when the archive has none.
  ini::Document config;
  // Network bytes; empty when the archive has no such member. A member that
  // occurs twice is appended.
  std::vector<std::uint8_t> enc;
  std::vector<std::uint8_t> erb_dec;
  std::vector<std::uint8_t> df_dec;

  // Reads a whole archive held in memory (the bytes are not retained).
  // Errors: "Could not extract models from tar file." (the reader cannot
  // start), "Could not open model tar entry." (a member header cannot be read
  // or decoded, including input that is not gzip at all), a network member's
  // read error as is, "Could not load config from tar file." (config.ini
  // unreadable, not UTF-8 or not valid INI). A member path that is not UTF-8,
  // or a version.txt that cannot be read as UTF-8 text, stops the calling
  // thread (quenda::panic).
  static Result<ModelBundle> from_archive_bytes(std::span<const std::uint8_t> archive);
};

// Loads the model archive built into the executable. Never returns an error:
// a failure stops the calling thread with "Could not load model config: "
// followed by the error and its causes.
ModelBundle load_embedded_bundle();

}  // namespace quenda::denoiser

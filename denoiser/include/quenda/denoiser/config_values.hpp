// Reading typed values from the model configuration (the INI document inside
// the model archive). Shared by the network builders and the runner.
//
// Every lookup names its section, because several sections use the same key
// names (two sections have a `model` key, for example).
//
// A size is an unsigned decimal integer: an optional leading '+', then one or
// more digits 0-9 and nothing else, at most 2^64 - 1. A float is a 32-bit
// float in the usual decimal syntax ("1", "0.99", "1e-3", an optional sign,
// "inf" and "nan" too), the whole text and nothing around it. Anything else
// is an error value carrying the parser's message.
//
// A required section or key that is absent is a broken invariant of the model
// archive: the calling thread stops with a neutral message that names neither
// the section nor the key.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "quenda/common/error.hpp"
#include "quenda/ini/ini.hpp"

namespace quenda::denoiser {

inline constexpr const char* kMissingConfigValue = "required model configuration value is missing";

Result<std::size_t> parse_size(std::string_view text);
Result<float> parse_f32(std::string_view text);

// The named section; panics when absent.
const ini::Section& required_section(const ini::Document& config, std::string_view name);
// The key's text; panics when absent.
std::string_view required_value(const ini::Section& section, std::string_view key);

// Required keys: panic when absent, error value when unparsable.
Result<std::size_t> read_size(const ini::Section& section, std::string_view key);
Result<float> read_f32(const ini::Section& section, std::string_view key);

// Optional keys: nothing when absent, error value when unparsable.
Result<std::optional<std::size_t>> read_optional_size(const ini::Section& section, std::string_view key);
Result<std::optional<float>> read_optional_f32(const ini::Section& section, std::string_view key);

// What an optional read found, or else what `fallback()` gives: one value
// with a second place to look (another section, or another key to derive it
// from). A value that is present but does not parse is that error, not a
// reason to look elsewhere.
template <class T, class Fallback>
Result<T> value_or_else(Result<std::optional<T>> found, Fallback&& fallback) {
  if (!found.ok()) return std::move(found).error();
  if (*found) return **found;
  return std::forward<Fallback>(fallback)();
}

}  // namespace quenda::denoiser

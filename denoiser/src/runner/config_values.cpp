/*
 * Turns text from the ini configuration into numbers and keeps two kinds of failure apart. A
 * missing required section or key panics, while text that does not parse comes back as an Error.
 * An absent optional key is a success with an empty value, but a present one must still parse. The
 * read functions only fetch the text; the number rules live in the two parsers, which accept a
 * number only if it fills the whole text.
 */
#include "quenda/denoiser/config_values.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "quenda/common/panic.hpp"

namespace quenda::denoiser {

// One leading '+' is allowed. A '-', a space or a lone '+' is an error.
Result<std::size_t> parse_size(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("cannot parse an unsigned integer from an empty text");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit in unsigned integer");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product would wrap. After 1844674407370955161 the
    // digit 5 gives exactly 2^64 - 1 and passes, while 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return Error("unsigned integer too large (above 2^64 - 1)");
    value = value * 10 + d;
  }
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return static_cast<std::size_t>(value);
}

Result<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a leading '-' but not '+'.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // Without this test from_chars would accept the "-1" left over from "+-1".
    if (!body.empty() && body.front() == '-') return Error("invalid float literal");
  }
  if (body.empty()) return Error("cannot parse a float from an empty text");
  const char* first = body.data();
  const char* last = body.data() + body.size();
  float value = 0.0f;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a float: round through double to infinity
    // or towards zero, as a float conversion of the exact value would.
    double wide = 0.0;
    auto [wptr, wec] = std::from_chars(first, last, wide, std::chars_format::general);
    // 1e-50 gets past this test and becomes 0, while 1e400 does not fit a double either and is an
    // error.
    if (wec != std::errc() || wptr != last) return Error("float literal out of range");
    return static_cast<float>(wide);
  }
  if (ec != std::errc() || ptr != last) return Error("invalid float literal");
  return value;
}

const ini::Section& required_section(const ini::Document& config, std::string_view name) {
  const ini::Section* section = config.section(name);
  if (section == nullptr) panic(kMissingConfigValue);
  return *section;
}

std::string_view required_value(const ini::Section& section, std::string_view key) {
  auto value = section.get(key);
  if (!value) panic(kMissingConfigValue);
  return *value;
}

Result<std::size_t> read_size(const ini::Section& section, std::string_view key) {
  return parse_size(required_value(section, key));
}

Result<float> read_f32(const ini::Section& section, std::string_view key) {
  return parse_f32(required_value(section, key));
}

Result<std::optional<std::size_t>> read_optional_size(const ini::Section& section, std::string_view key) {
  auto text = section.get(key);
  if (!text) return std::optional<std::size_t>();
  QUENDA_TRY_ASSIGN(std::size_t value, parse_size(*text));
  return std::optional<std::size_t>(value);
}

Result<std::optional<float>> read_optional_f32(const ini::Section& section, std::string_view key) {
  auto text = section.get(key);
  if (!text) return std::optional<float>();
  QUENDA_TRY_ASSIGN(float value, parse_f32(*text));
  return std::optional<float>(value);
}

}  // namespace quenda::denoiser

// A small INI parser.
//
// Document model: an unnamed general section holding the keys that stand
// before the first section header, then the named sections in file order,
// each an ordered list of key/value pairs. All values are text.
//
// Syntax, line by line (lines end at "\n"; a "\r" before it is dropped; a
// UTF-8 byte-order mark at the very start is skipped):
// - Spaces and tabs around a line, a key, a value and a section name are
//   trimmed; spaces inside are kept.
// - A blank line is ignored. A line whose first character is ';' or '#' is a
//   comment. There are no end-of-line comments: "a = b ; c" gives "b ; c".
// - "[name]" starts a section. A header without its closing ']' or with text
//   after it, or with an empty name, is a syntax error. A section name that
//   occurs again continues the earlier section.
// - "key = value" (split at the first '='). An empty key is a syntax error;
//   an empty value ("device = ") is an empty text. Commas, slashes, '=' and
//   spaces inside a value are kept as they are. A key that occurs again in
//   the same section replaces the earlier value (last wins) and keeps the
//   earlier position.
// - Any other line is a syntax error.
// Keys and section names are taken literally. With quote handling on, a
// value that begins with a double or a single quote must end with the same
// quote, which must be its last character; the quotes are removed (an
// unterminated quote, or text after the closing quote, is a syntax error).
// A value not beginning with a quote keeps any quotes inside it. With escape
// handling on, these sequences in values are replaced: \\ \" \' \n \t \r \0
// \; \# \= and \xHH (two hex digits, 00 to 7F); a backslash followed by
// anything else, or at the end of the value, is a syntax error. An escaped
// quote does not close a quoted value.
//
// The input must be valid UTF-8. Errors name the 1-based line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quenda/common/error.hpp"

namespace quenda::ini {

namespace detail {
// Hashes std::string and std::string_view alike, so lookups by view need no
// copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Position of each name in a vector kept in file order. Lookups and inserts
// are constant time, so a file of many keys or sections parses in linear time.
using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;
}  // namespace detail

class Section {
 public:
  Section() = default;
  explicit Section(std::string name) : name_(std::move(name)) {}

  // Empty for the general section.
  const std::string& name() const { return name_; }
  // The value of `key`, or nothing when the key is absent.
  std::optional<std::string_view> get(std::string_view key) const;
  // Key/value pairs in file order.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Sets `key`, replacing an existing value in place.
  void set(std::string key, std::string value);

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> entries_;
  detail::NameIndex index_;
};

class Document {
 public:
  // The keys before the first section header.
  const Section& general() const { return general_; }
  // Named sections in file order.
  const std::vector<Section>& sections() const { return sections_; }
  // The named section, or null.
  const Section* section(std::string_view name) const;
  // The value of `key` in the named section, or nothing.
  std::optional<std::string_view> get(std::string_view section, std::string_view key) const;

  Section& general_mut() { return general_; }
  // The named section, created at the end when absent.
  Section& section_mut(std::string_view name);

 private:
  Section general_;
  std::vector<Section> sections_;
  detail::NameIndex index_;
};

struct ParseOptions {
  bool quotes = true;
  bool escapes = true;
};

Result<Document> parse(std::string_view text, ParseOptions options = {});

}  // namespace quenda::ini

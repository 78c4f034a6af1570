/*
 * Turns INI text into a document in a single pass, after the whole text has passed a UTF-8 check.
 * The parser cuts out one line at a time as a view and stores finished pairs in the section that
 * the latest header selected; the first bad line ends the parse with an error and no partial
 * document. Sections and documents both pair a vector in file order with a map from name to
 * position. The two must grow together, because the map holds the index that the next appended
 * element will get.
 */
#include "quenda/ini/ini.hpp"

#include <string>

#include "quenda/common/utf8.hpp"

namespace quenda::ini {
namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Error syntax(std::size_t line, const std::string& what) {
  return Error("line " + std::to_string(line) + ": " + what);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs after the surrounding quotes are gone. An escape is always longer than the one byte it
// yields, so the reserved input size is enough.
Result<std::string> unescape(std::string_view s, std::size_t line) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) return syntax(line, "backslash at the end of a value");
    const char e = s[++i];
    switch (e) {
      case '\\':
      case '"':
      case '\'':
      case ';':
      case '#':
      case '=':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        // Here i stands on the 'x'. A missing digit counts as a bad one, so "\x4" at the end of a
        // value is refused, while "\x41" gives 4 * 16 + 1 = 65, the letter A.
        const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return syntax(line, "\\x needs two hex digits");
        const int v = hi * 16 + lo;
        // Higher bytes would not be UTF-8 on their own.
        if (v > 0x7F) return syntax(line, "\\x escape above 7F");
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return syntax(line, std::string("unknown escape \\") + e);
    }
  }
  return out;
}

// Expects a trimmed value, since the closing quote has to be the very last character. A lone quote
// never enters the loop and is reported as unterminated; an empty pair closes at index 1 and
// yields an empty body.
Result<std::string> parse_value(std::string_view raw, std::size_t line, const ParseOptions& options) {
  std::string_view body = raw;
  if (options.quotes && !raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char q = raw.front();
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      // With escapes off a backslash is ordinary text, so the quote after it does close the value.
      if (options.escapes && raw[i] == '\\') {
        ++i;  // an escaped character never closes the quote
        continue;
      }
      if (raw[i] == q) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return syntax(line, "unterminated quote");
    if (close != raw.size() - 1) return syntax(line, "text after the closing quote");
    body = raw.substr(1, close - 1);
  }
  if (options.escapes) return unescape(body, line);
  return std::string(body);
}

}  // namespace

std::optional<std::string_view> Section::get(std::string_view key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // The view points into the stored entry, so it must not be kept across a later change to this
  // section.
  return std::string_view(entries_[it->second].second);
}

void Section::set(std::string key, std::string value) {
  // The key is copied into the map here because the original is still needed for the entry
  // appended below.
  const auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (!inserted) {
    entries_[it->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const Section* Document::section(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

std::optional<std::string_view> Document::get(std::string_view section_name, std::string_view key) const {
  const Section* s = section(section_name);
  if (s == nullptr) return std::nullopt;
  return s->get(key);
}

// The returned reference lasts only until another section is added, which may move the vector's
// elements. The parser copes by replacing its current pointer at each header.
Section& Document::section_mut(std::string_view name) {
  const auto [it, inserted] = index_.try_emplace(std::string(name), sections_.size());
  if (!inserted) return sections_[it->second];
  return sections_.emplace_back(std::string(name));
}

Result<Document> parse(std::string_view text, ParseOptions options) {
  if (auto bad = utf8::find_invalid(text)) {
    // The offset counts from the start of the text, byte-order mark included, because that mark is
    // removed only afterwards.
    std::size_t line = 1;
    for (std::size_t i = 0; i < *bad; ++i)
      if (text[i] == '\n') ++line;
    return Error("line " + std::to_string(line) + ": invalid UTF-8 at byte " + std::to_string(*bad));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Document doc;
  Section* current = &doc.general_mut();
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Stepping one past the end is what stops the loop, whose condition still admits a position
    // equal to the size. For "a=1\n" that gives a last, empty line at position 4, which is
    // skipped.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) return syntax(line_no, "unterminated section header");
      if (close != line.size() - 1) return syntax(line_no, "text after the section header");
      const std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return syntax(line_no, "empty section name");
      current = &doc.section_mut(name);
      continue;
    }

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return syntax(line_no, "expected a section header, a key = value pair or a comment");
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return syntax(line_no, "empty key");
    // Trimming happens before the quotes are removed, so blanks inside quotes survive.
    auto value = parse_value(trim(line.substr(eq + 1)), line_no, options);
    if (!value.ok()) return value.error();
    current->set(std::string(key), std::move(*value));
  }
  return doc;
}

}  // namespace quenda::ini

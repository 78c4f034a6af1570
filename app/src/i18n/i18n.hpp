// Translations and the page's start-up object.
//
// Two built-in catalogs, English ("en", the default and the fallback) and
// Spanish ("es"), each one JSON object of 42 dotted keys to texts. Once per
// process the catalog is chosen from the user's preferred UI languages; the
// backend looks up the tray's texts with translate(), the page receives the
// whole chosen catalog in the start-up object `window.__QUENDA__`.
//
// A key may have a platform variant, the key followed by ".linux"; on this
// platform that variant wins over the plain key.
//
// Threading: load_catalogs() runs once, under a one-time initialisation that
// concurrent first callers wait for; afterwards everything here only reads
// and may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenda::app::i18n {

// This platform's name: the start-up object's `platform` and the suffix of
// platform variants of catalog keys.
inline constexpr std::string_view kPlatform = "linux";
// The name of the virtual cable's recording side that the page shows.
inline constexpr std::string_view kVirtualMicName = "CABLE Output";

struct CatalogEntry {
  std::string_view code;  // "en" or "es"
  std::string_view json;  // the catalog's JSON text, as stored
};

// The built-in catalogs: "en", then "es".
std::span<const CatalogEntry> builtin_catalogs();

using Messages = std::unordered_map<std::string, std::string>;

struct Catalogs {
  std::string language;  // code of the chosen catalog
  std::string messages;  // its JSON text, unchanged
  Messages chosen;       // its keys and texts
  Messages english;      // the English catalog's keys and texts (the fallback)
};

// The user's preferred UI languages in order, from the environment. The
// locale of messages is the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty. When it is "C" or "POSIX" (or none is set) there is no
// language; otherwise the list is LANGUAGE's (colon-separated, empty entries
// and "C" or "POSIX" skipped) when that names any, else the locale alone.
std::vector<std::string> preferred_ui_languages();
// The same with a stand-in for getenv.
std::vector<std::string> preferred_ui_languages(const std::function<const char*(const char*)>& getenv);

// The code of the catalog for these languages: the first whose prefix
// (before '-', '.', '@' or '_'), lower-cased in ASCII, is exactly "en" or
// "es"; "en" when none is.
std::string_view choose_language(std::span<const std::string> languages);

// One catalog: a JSON object whose values are all texts, followed by nothing
// but white space. None when the text is anything else.
std::optional<Messages> parse_catalog(std::string_view text);

// Catalogs for these languages. A built-in catalog that does not parse is a
// broken build: it panics with "catalogs are validated at build time".
Catalogs make_catalogs(std::span<const std::string> languages);

// The process's Catalogs, chosen from preferred_ui_languages() on first use.
const Catalogs& load_catalogs();

// The text for `key`: chosen[key.linux], chosen[key], english[key.linux],
// english[key], else the key itself.
std::string translate(const Catalogs& catalogs, std::string_view key);
std::string translate(std::string_view key);

// The popover's initialization script that defines the start-up object:
//  window.__QUENDA__ = { platform: "linux", language: "..", virtualMic:
// "CABLE Output", messages: <the chosen catalog's JSON text> };
std::string startup_script(const Catalogs& catalogs);

}  // namespace quenda::app::i18n

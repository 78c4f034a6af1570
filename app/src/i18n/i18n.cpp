#include "i18n/i18n.hpp"

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "quenda/common/panic.hpp"
#include "resources/resources.hpp"

namespace quenda::app::i18n {

std::span<const CatalogEntry> builtin_catalogs() {
  static const CatalogEntry entries[] = {
      {"en", resources::embedded_text("i18n/en.json")},
      {"es", resources::embedded_text("i18n/es.json")},
  };
  return entries;
}

// ---- the preferred languages -----------------------------------------------------

std::vector<std::string> preferred_ui_languages(const std::function<const char*(const char*)>& getenv) {
  auto portable = [](std::string_view name) { return name == "C" || name == "POSIX"; };
  // The locale of messages: the first of these that is set, and only that
  // one (an empty value counts as unset).
  std::string_view locale;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  // The portable locale names no language, and LANGUAGE is not read under
  // it either, as gettext does: its texts need not fit that locale.
  if (locale.empty() || portable(locale)) return {};
  std::vector<std::string> out;
  if (const char* list = getenv("LANGUAGE")) {
    std::string_view rest(list);
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view name = rest.substr(0, colon);
      if (!name.empty() && !portable(name)) out.emplace_back(name);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (out.empty()) out.emplace_back(locale);
  return out;
}

std::vector<std::string> preferred_ui_languages() {
  return preferred_ui_languages([](const char* name) { return std::getenv(name); });
}

// ---- the choice ---------------------------------------------------------------------

std::string_view choose_language(std::span<const std::string> languages) {
  for (const auto& name : languages) {
    const auto cut = name.find_first_of("-.@_");
    std::string prefix = name.substr(0, cut);
    if (prefix.empty()) continue;  // an empty name, or one that starts with a separator
    for (char& c : prefix) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (prefix == "en") return "en";
    if (prefix == "es") return "es";
  }
  return "en";
}

std::optional<Messages> parse_catalog(std::string_view text) {
  // Strict parsing: after the object only white space may follow.
  nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  Messages out;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

Catalogs make_catalogs(std::span<const std::string> languages) {
  const std::string_view code = choose_language(languages);
  const auto catalogs = builtin_catalogs();
  const CatalogEntry* chosen = &catalogs[0];
  for (const auto& entry : catalogs) {
    if (entry.code == code) chosen = &entry;
  }
  auto parse = [](std::string_view json) {
    auto messages = parse_catalog(json);
    if (!messages) panic("catalogs are validated at build time");
    return std::move(*messages);
  };
  Catalogs out;
  out.language = std::string(chosen->code);
  out.messages = std::string(chosen->json);
  out.chosen = parse(chosen->json);
  out.english = parse(catalogs[0].json);
  return out;
}

const Catalogs& load_catalogs() {
  // A function-local static: the first caller builds, concurrent callers
  // wait. Never destroyed: threads that still run while the process exits
  // may still look texts up.
  static const Catalogs& catalogs = *new Catalogs(make_catalogs(preferred_ui_languages()));
  return catalogs;
}

// ---- lookups --------------------------------------------------------------------------

std::string translate(const Catalogs& catalogs, std::string_view key) {
  const std::string plain(key);
  const std::string probe = plain + "." + std::string(kPlatform);
  for (const Messages* messages : {&catalogs.chosen, &catalogs.english}) {
    if (auto it = messages->find(probe); it != messages->end()) return it->second;
    if (auto it = messages->find(plain); it != messages->end()) return it->second;
  }
  return plain;
}

std::string translate(std::string_view key) { return translate(load_catalogs(), key); }

// ---- the start-up object ----------------------------------------------------------------

namespace {

// A double-quoted script string literal.
std::string script_string(std::string_view value) { return nlohmann::json(std::string(value)).dump(); }

}  // namespace

std::string startup_script(const Catalogs& catalogs) {
  std::string out = " window.__QUENDA__ = { platform: ";
  out += script_string(kPlatform);
  out += ", language: ";
  out += script_string(catalogs.language);
  out += ", virtualMic: ";
  out += script_string(kVirtualMicName);
  out += ", messages: ";
  out += catalogs.messages;
  out += " };";
  return out;
}

}  // namespace quenda::app::i18n

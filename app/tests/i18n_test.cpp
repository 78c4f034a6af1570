// Catalogs, the language choice, lookups with their fallbacks and the
// page's start-up script.
#include <gtest/gtest.h>

#include <map>

#include "app_test_support.hpp"
#include "i18n/i18n.hpp"
#include "quenda/testing/panic_message.hpp"

namespace quenda::app::i18n {
namespace {

// Scans the raw text instead of parsing it, so the keys come out in the order they are written.
std::vector<std::string> keys_in_order(std::string_view json) {
  // Every member sits on its own line: `  "key": "text",`.
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = json.find("\n  \"", at)) != std::string_view::npos) {
    // Skips the newline, two spaces and quote just matched. If tray.quit is the first key, the
    // match is at 1, the key starts at 5 and its closing quote is at 14, which gives 9 characters.
    at += 4;
    keys.emplace_back(json.substr(at, json.find('"', at) - at));
  }
  return keys;
}

TEST(Catalogs, BuiltInTextsHaveTheirExactShape) {
  const auto catalogs = builtin_catalogs();
  ASSERT_EQ(catalogs.size(), 2u);
  EXPECT_EQ(catalogs[0].code, "en");
  EXPECT_EQ(catalogs[1].code, "es");
  // Sizes are in bytes, so an accented letter in UTF-8 counts as two. An edit to a catalog's text
  // that changes its length must change these figures as well.
  EXPECT_EQ(catalogs[0].json.size(), 2033u);
  EXPECT_EQ(catalogs[1].json.size(), 2085u);
  for (const auto& entry : catalogs) {
    SCOPED_TRACE(std::string(entry.code));
    EXPECT_TRUE(entry.json.starts_with("{\n  \"device.microphone\": "));
    EXPECT_TRUE(entry.json.ends_with("\"\n}\n"));
    auto messages = parse_catalog(entry.json);
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(messages->size(), 42u);
  }
  const auto en_keys = keys_in_order(catalogs[0].json);
  EXPECT_EQ(en_keys.size(), 42u);
  EXPECT_EQ(en_keys, keys_in_order(catalogs[1].json)) << "same keys in the same order";
  EXPECT_EQ(en_keys.back(), "system.microphoneUsage");
}

TEST(Catalogs, ParseAcceptsOnlyAnObjectOfTextsFollowedByWhiteSpace) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The text must be a single object: white space may follow it, a second value may not, and {}
  // passes while empty text fails. Values must be strings, so a number, null or nested object is
  // refused.
  const std::vector<Case> cases = {
      {"{\"a\": \"x\"}", true},
      {"{\"a\": \"x\"}\n \t\r\n", true},
      {"{}", true},
      {"{\"a\": \"x\"} x", false},
      {"{\"a\": \"x\"}{}", false},
      {"{\"a\": 1}", false},
      {"{\"a\": null}", false},
      {"{\"a\": {\"b\": \"c\"}}", false},
      {"[\"a\"]", false},
      {"\"a\"", false},
      {"{\"a\": \"x\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_catalog(c.text).has_value(), c.ok);
  }
  // The escape must come out as UTF-8, and "x.y" is one flat key, not a path into nested objects.
  EXPECT_EQ(parse_catalog("{\"k\": \"v\", \"x.y\": \"M\\u00e1s\"}")->at("x.y"), "M\xc3\xa1s");
}

TEST(Catalogs, LanguageChoiceFollowsTheFirstEnglishOrSpanishPrefix) {
  struct Case {
    std::vector<std::string> languages;
    std::string_view expected;
  };
  // The part before the first '-', '_', '.' or '@' must equal en or es, ignoring case; the first
  // such entry wins and en is the default. In {"-es", "_en", "es"} the first two have nothing
  // before the separator, so the third decides. If "eng" matched en, its row would expect en.
  const std::vector<Case> cases = {
      {{"fr-FR", "es-MX", "en-US"}, "es"},
      {{"de-DE", "pt-BR"}, "en"},
      {{}, "en"},
      {{"ES"}, "es"},
      {{"Es_ES"}, "es"},
      {{"es.UTF-8"}, "es"},
      {{"es@euro"}, "es"},
      {{"-es", "_en", "es"}, "es"},
      {{"-es"}, "en"},
      {{"_en", "es"}, "es"},
      {{"eng", "e", "es"}, "es"},
      {{"x-pseudo", "en-GB"}, "en"},
      {{"", "es"}, "es"},
      {{"en", "es"}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.languages));
    EXPECT_EQ(choose_language(c.languages), c.expected);
  }
}

// The locale of messages is the first of LC_ALL, LC_MESSAGES and LANG that
// is set; LANGUAGE's list wins over it unless it is the portable locale.
TEST(Catalogs, PreferredLanguagesFollowTheLocalePrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
    std::string_view chosen;
  };
  // With nothing set the list is empty, which choose_language() turns into en. LC_MESSAGES=C ends
  // the search, so the Spanish LANG behind it is not used. "fr:es_MX::en" loses its empty item,
  // and es_MX is the first supported one left, so es is chosen. "::" leaves no item at all, so
  // LANG counts. LANGUAGE=es alone is ignored, since having no locale set counts as the portable
  // one.
  const std::vector<Case> cases = {
      {{}, {}, "en"},
      {{{"LANG", "es_ES.UTF-8"}}, {"es_ES.UTF-8"}, "es"},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, {"fr_FR.UTF-8"}, "en"},
      {{{"LC_MESSAGES", "C"}, {"LANG", "es_ES.UTF-8"}}, {}, "en"},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "es_MX"}, {"LANG", "es_ES.UTF-8"}}, {}, "en"},
      {{{"LC_MESSAGES", "es_MX"}, {"LANG", "en_GB.UTF-8"}}, {"es_MX"}, "es"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "es_AR"}}, {"es_AR"}, "es"},  // empty is unset
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LC_MESSAGES", "en_US"}, {"LANG", "C"}}, {"es_ES.UTF-8"}, "es"},
      // LANGUAGE's list replaces the locale where that is not the portable one.
      {{{"LANGUAGE", "fr:es_MX::en"}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "it_IT"}},
       {"fr", "es_MX", "en"},
       "es"},
      {{{"LANGUAGE", "de"}, {"LANG", "es_ES.UTF-8"}}, {"de"}, "en"},
      {{{"LANGUAGE", "C:es"}, {"LANG", "en_US.UTF-8"}}, {"es"}, "es"},
      {{{"LANGUAGE", ""}, {"LANG", "es_ES.UTF-8"}}, {"es_ES.UTF-8"}, "es"},
      {{{"LANGUAGE", "::"}, {"LANG", "es_ES.UTF-8"}}, {"es_ES.UTF-8"}, "es"},
      {{{"LANGUAGE", "es"}}, {}, "en"},
      {{{"LANGUAGE", "es"}, {"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, {}, "en"},
      {{{"LANGUAGE", "es"}, {"LC_MESSAGES", "POSIX"}}, {}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // Answers like the real getenv: null for an unset variable, an empty string for one set to
    // nothing. The returned pointers stay valid because c.env outlives the calls.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto languages = preferred_ui_languages(getenv);
    EXPECT_EQ(languages, c.languages);
    EXPECT_EQ(choose_language(languages), c.chosen);
  }
}

TEST(Catalogs, MakeCatalogsKeepsTheChosenTextAndBothMaps) {
  const std::vector<std::string> spanish = {"es-MX"};
  const Catalogs es = make_catalogs(spanish);
  EXPECT_EQ(es.language, "es");
  // messages is the catalog's JSON byte for byte, not a text rebuilt from the parsed map.
  EXPECT_EQ(es.messages, builtin_catalogs()[1].json);
  EXPECT_EQ(es.chosen.at("tray.quit"), "Salir de Quenda");
  EXPECT_EQ(es.english.at("tray.quit"), "Quit Quenda");

  const Catalogs en = make_catalogs({});
  EXPECT_EQ(en.language, "en");
  EXPECT_EQ(en.messages, builtin_catalogs()[0].json);
  EXPECT_EQ(en.chosen, en.english);
}

TEST(Catalogs, TranslateTriesThePlatformVariantThenTheKeyThenEnglish) {
  Catalogs es = make_catalogs(std::vector<std::string>{"es"});
  const Catalogs en = make_catalogs({});
  struct Case {
    const Catalogs* catalogs;
    std::string key;
    std::string expected;
  };
  // A key only the English catalog has, to see the fallback.
  es.chosen.erase("tray.about");
  // "tray.about" is gone from es.chosen but still in es.english, hence the English text from
  // Spanish catalogs. A key found nowhere comes back unchanged, so a missing text shows up as its
  // key.
  const std::vector<Case> cases = {
      {&en, "tray.quit", "Quit Quenda"},
      {&es, "tray.quit", "Salir de Quenda"},
      {&en, "issue.driver.title", "No sound server"},  // the ".linux" variant wins
      {&es, "issue.driver.title", "Sin servidor de audio"},
      {&en, "issue.permission.body", "Check microphone access in your system settings."},
      {&en, "issue.permission.action", "issue.permission.action"},  // only other platforms have it
      {&es, "tray.about", "About Quenda"},
      {&en, "no.such.key", "no.such.key"},
      {&es, "no.such.key", "no.such.key"},
      {&en, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalogs->language + " " + c.key);
    EXPECT_EQ(translate(*c.catalogs, c.key), c.expected);
  }
}

TEST(Catalogs, ProcessCatalogsFollowTheEnvironmentAtFirstUse) {
  // The test support fixes LANGUAGE to English before the first use.
  EXPECT_EQ(load_catalogs().language, "en");
  // The same address twice shows that the catalogs are kept, not built anew for each call. A test
  // in another language must therefore set it before the first use.
  EXPECT_EQ(&load_catalogs(), &load_catalogs());
  EXPECT_EQ(translate("tray.tooltipOff"), "Quenda - Off");
}

TEST(StartupScript, IsTheExactObjectLiteral) {
  const Catalogs en = make_catalogs({});
  const std::string script = startup_script(en);
  // The catalog goes in unquoted, as an object literal, so its quotes and newlines stay unescaped.
  // The leading space is part of the expected text.
  const std::string expected = std::string(
                                   " window.__QUENDA__ = { platform: \"linux\", language: \"en\", "
                                   "virtualMic: \"CABLE Output\", messages: ") +
                               std::string(builtin_catalogs()[0].json) + " };";
  EXPECT_EQ(script, expected);
  EXPECT_TRUE(script.ends_with("\"\n}\n };"));

  const Catalogs es = make_catalogs(std::vector<std::string>{"es"});
  // The literal breaks off after \xb3 because the next letter, f, is a hex digit and would be read
  // as part of the escape.
  EXPECT_TRUE(startup_script(es).starts_with(
      " window.__QUENDA__ = { platform: \"linux\", language: \"es\", virtualMic: \"CABLE Output\", "
      "messages: {\n  \"device.microphone\": \"Micr\xc3\xb3"
      "fono Quenda\","));
}

}  // namespace
}  // namespace quenda::app::i18n

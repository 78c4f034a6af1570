// With Spanish as the user's language, every text the backend shows is
// Spanish from the set-up on, and stays so for the whole run.
#define QUENDA_TEST_UI_LANGUAGE "fr_FR:es_MX.UTF-8:en_US"
#include "app_test_support.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quenda::app {
namespace {

using namespace app_testing;

TEST(SpanishRun, TrayTextsAndTheStartupObjectAreSpanish) {
  Rig rig;
  rig.start_settled();
  EXPECT_EQ(i18n::load_catalogs().language, "es");
  EXPECT_TRUE(rig.window()->config().initialization_script.starts_with(
      " window.__QUENDA__ = { platform: \"linux\", language: \"es\", virtualMic: \"CABLE Output\", messages: "
      "{"));

  const auto& builder = rig.tray()->builder();
  EXPECT_EQ(builder.tooltip, "Quenda - Apagado");
  std::vector<std::string> texts;
  for (const auto& entry : builder.menu->entries()) {
    if (const auto* item = std::get_if<desktop::MenuItemPtr>(&entry)) texts.push_back((*item)->text());
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Sobre Quenda", "Encender", "Mostrar completo", "Salir de Quenda"}));

  rig.runtime->click_menu("main", "toggle");
  ASSERT_TRUE(eventually([&] { return rig.tray()->tooltip() == "Quenda - Encendido"; }));
  rig.runtime->drain();  // the rest of that tray update
  EXPECT_EQ(rig.runtime->memory_menu_item("toggle")->text(), "Apagar");
  rig.runtime->click_menu("main", "toggle");
  ASSERT_TRUE(eventually([&] { return rig.tray()->tooltip() == "Quenda - Apagado"; }));
  rig.runtime->drain();  // the rest of that tray update
  EXPECT_EQ(rig.runtime->memory_menu_item("toggle")->text(), "Encender");
}

}  // namespace
}  // namespace quenda::app

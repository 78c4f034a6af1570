// The real program on a private desktop, through both tray paths, driven as a
// user drives it (pointer clicks with xdotool, another window taking the
// focus) or as a panel does (the StatusNotifierItem's Activate and its
// dbusmenu events), and judged by what the screen, the panel and the sound
// server show.
//
//   AppOnXembedTray.PopoverBesideTheIconFollowsClicksAndFocus
//       the popover opens beside the icon within 2 s, its card where the
//       placement rules put it; a left click hides it and, 300 ms after, shows
//       it again; losing the focus hides it
//   AppOnXembedTray.SecondStartExitsZeroAndShowsThePopover
//   AppOnStatusNotifierTray.ActivateMenuTooltipIconAndQuit
//       without a rectangle the popover opens in the bottom-right corner;
//       Activate toggles it and places it at the click; the menu's toggle
//       turns cleaning on and the tooltip, the icon and the item's text
//       follow; quit ends with 0 within 3 s and unloads the cable it made
//
// The time bounds are measured as checks.hpp says.
#include <gtest/gtest.h>

#include <thread>

#include "checks.hpp"

namespace quenda::app_testing {
namespace {

TEST(AppOnXembedTray, PopoverBesideTheIconFollowsClicksAndFocus) {
  auto run = start_on_xembed();
  ASSERT_TRUE(run);
  auto& [desktop, program, icon] = *run;

  const ScreenRect card = expected_card(icon.rect);
  EXPECT_EQ(card_mismatch(*desktop, card), "");

  // A left click on the icon hides it. (With the tray at the bottom, the
  // popover's see-through lower margin lies over the icon: the click reaches
  // the page, which hides the popover itself. The StatusNotifierItem test
  // has the tray's own handler hide it.) One more, after the 300 ms in which
  // a click does not reopen a popover that just lost the focus, shows it
  // again in the same place.
  ASSERT_TRUE(desktop->click(icon.rect.centre_x(), icon.rect.centre_y()));
  EXPECT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s)) << "a click did not hide it";
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(desktop->click(icon.rect.centre_x(), icon.rect.centre_y()));
  EXPECT_TRUE(poll_until([&] { return desktop->popover_shown(); }, 20s)) << "a click did not show it";
  EXPECT_EQ(card_mismatch(*desktop, card), "");

  // Another window takes the focus: the popover goes.
  desktop->focus_elsewhere();
  EXPECT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s))
      << "losing the focus did not hide it";
  EXPECT_TRUE(program->running()) << program->log();
}

TEST(AppOnXembedTray, SecondStartExitsZeroAndShowsThePopover) {
  auto run = start_on_xembed("first");
  ASSERT_TRUE(run);
  auto& [desktop, first, icon] = *run;
  desktop->focus_elsewhere();
  ASSERT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s));

  auto second = desktop->launch("second");
  EXPECT_EQ(second->wait_for_exit(), 0) << second->log();
  EXPECT_TRUE(poll_until([&] { return desktop->popover_shown(); }, 20s))
      << "the running program did not show its popover";
  EXPECT_EQ(card_mismatch(*desktop, expected_card(icon.rect)), "");
  // The second start made nothing of its own: one icon, one popover.
  int icons = 0, popovers = 0;
  for (const auto& w : desktop->screen().windows()) {
    icons += w.instance == "quenda-main";
    popovers += w.title == "Quenda";
  }
  EXPECT_EQ(icons, 1);
  EXPECT_EQ(popovers, 1);
  EXPECT_TRUE(first->running()) << first->log();
}

// The icon's picture: how many pixels show the dot in `colour`.
int dot_pixels(const SniIcon& icon, Rgb colour) {
  int n = 0;
  for (std::size_t i = 0; i + 3 < icon.argb.size(); i += 4) {
    n += icon.argb[i] == 255 && near(Rgb{icon.argb[i + 1], icon.argb[i + 2], icon.argb[i + 3]}, colour, 8);
  }
  return n;
}

TEST(AppOnStatusNotifierTray, ActivateMenuTooltipIconAndQuit) {
  auto desktop = start_desktop(Panel::status_notifier);
  ASSERT_TRUE(desktop);
  auto program = desktop->launch("quenda");
  PanelWatcher& panel = desktop->watcher();

  ASSERT_TRUE(panel.wait_for_item(kPatience)) << "no item registered\n" << program->log();
  ASSERT_TRUE(popover_opens_in_time(*desktop, *program, Clock::now(), "the item registered"));
  // A StatusNotifierItem has no rectangle: the bottom-right corner.
  EXPECT_EQ(card_mismatch(*desktop, expected_card(std::nullopt)), "");
  for (const auto& w : desktop->screen().windows()) {
    EXPECT_NE(w.instance, "quenda-main") << "an XEmbed icon beside the item";
  }

  // Activate as a panel at the top of the screen does: hides the shown
  // popover, then (after 300 ms) shows it below the click point.
  const int click_x = 600, click_y = 10;
  ASSERT_TRUE(panel.activate(click_x, click_y));
  EXPECT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s)) << "Activate did not hide it";
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(panel.activate(click_x, click_y));
  EXPECT_TRUE(poll_until([&] { return desktop->popover_shown(); }, 20s)) << "Activate did not show it";
  EXPECT_EQ(card_mismatch(*desktop, expected_card(ScreenRect{click_x, click_y, 0, 0})), "");

  // Off: tooltip, grey dot, "Turn on".
  EXPECT_EQ(panel.tooltip(), "Quenda - Off");
  auto icon = panel.icon();
  ASSERT_TRUE(icon);
  EXPECT_GT(dot_pixels(*icon, kIconDotOff), 10);
  EXPECT_EQ(dot_pixels(*icon, kLime), 0);
  auto menu = panel.menu();
  std::vector<std::string> labels;
  for (const auto& entry : menu) labels.push_back(entry.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"About Quenda", "Turn on", "Show full view", "", "Quit Quenda"}));
  ASSERT_EQ(menu.size(), 5u);
  const auto toggle_id = menu[1].id, quit_id = menu[4].id;
  EXPECT_TRUE(desktop->cable_parts().empty()) << "a cable before cleaning was asked for";

  // The menu's toggle: cleaning runs, and the tray follows.
  ASSERT_TRUE(panel.click_menu(toggle_id));
  ASSERT_TRUE(program->wait_for_running(true)) << program->log();
  EXPECT_TRUE(poll_until([&] { return panel.tooltip() == "Quenda - On"; }, 20s)) << *panel.tooltip();
  EXPECT_TRUE(poll_until(
      [&] {
        icon = panel.icon();
        return icon && dot_pixels(*icon, kLime) > 10 && dot_pixels(*icon, kIconDotOff) == 0;
      },
      20s))
      << "the icon did not turn to its on picture";
  EXPECT_TRUE(
      poll_until([&] { return panel.menu().size() > 1 && panel.menu()[1].label == "Turn off"; }, 20s));
  EXPECT_EQ(desktop->cable_parts().size(), Desktop::made_cable_parts()) << "the cable's parts";

  // Quit: exit code 0, within the bound, and the cable it made is gone.
  ASSERT_TRUE(panel.click_menu(quit_id));
  expect_clean_end(*desktop, *program);
}

}  // namespace
}  // namespace quenda::app_testing

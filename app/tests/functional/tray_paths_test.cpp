// The real program on a private desktop, through both tray paths, driven as a
// user drives it (pointer clicks with xdotool, another window taking the
// focus) or as a panel does (the StatusNotifierItem's Activate and its
// dbusmenu events), and judged by what the screen, the panel and the sound
// server show.
//
//   AppOnXembedTrayUnder/{none,openbox}.PopoverBesideTheIconFollowsClicksKeysAndFocus
//       without a window manager, and under openbox with the tray host's
//       strut out of the work area: the popover opens beside the icon within
//       2 s, its card where the placement rules put it, its window not moved
//       by the manager, the keyboard focus in it; Escape hides it; a left
//       click hides it and, 300 ms after, shows it again; losing the focus
//       hides it; the tray menu quits
//   AppUnderXfwm4WithXfcePanel.PopoverBesideTheIconFollowsClicksKeysFocusAndMenu
//       the same under xfwm4 with xfce4-panel's systray hosting the
//       StatusNotifierItem: the card at the work area's corner at start, then
//       at the click on the panel's icon; the panel's menu quits
//   AppOnXembedTray.SecondStartExitsZeroAndShowsThePopover
//   LateTrays/AppWithoutATrayUntil/{xembed,status_notifier}
//       no tray at all: the popover opens once in the corner, one line says
//       why there is no icon, a second start shows the dismissed popover, and
//       the icon comes when an XEmbed host or a StatusNotifierWatcher starts
//   AppOnStatusNotifierTray.ActivateMenuTooltipIconAndQuit
//       without a rectangle the popover opens in the bottom-right corner;
//       Activate toggles it and places it at the click; the menu's toggle
//       turns cleaning on and the tooltip, the icon and the item's text
//       follow; quit ends with 0 within 3 s and unloads the cable it made
//
// The time bounds are measured as checks.hpp says.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "checks.hpp"

namespace quenda::app_testing {
namespace {

// The popover shows `card`, its window where it holds the card to the pixel
// and the keyboard focus in it.
void expect_popover_at(Desktop& desktop, const ScreenRect& card) {
  EXPECT_EQ(card_mismatch(desktop, card), "");
  expect_window_holds(desktop, card);
  EXPECT_TRUE(poll_until([&] { return desktop.popover_focused(); }, 20s)) << "no keyboard focus";
}

// Escape hides the shown popover: the page asks for it.
void expect_escape_hides(Desktop& desktop) {
  ASSERT_TRUE(desktop.keys({"Escape"}));
  EXPECT_TRUE(poll_until([&] { return !desktop.popover_shown(); }, 20s)) << "Escape did not hide it";
}

// A left click on `at` shows the hidden popover, once the 300 ms in which a
// click does not reopen a popover that just lost the focus have passed.
void expect_click_shows(Desktop& desktop, int x, int y) {
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(desktop.click(x, y));
  EXPECT_TRUE(poll_until([&] { return desktop.popover_shown(); }, 20s)) << "a click did not show it";
}

class AppOnXembedTrayUnder : public ::testing::TestWithParam<WindowManager> {};

TEST_P(AppOnXembedTrayUnder, PopoverBesideTheIconFollowsClicksKeysAndFocus) {
  auto run = start_on_xembed("quenda", GetParam());
  ASSERT_TRUE(run);
  // Plain references rather than a structured binding, which lambdas below
  // capture (clang 14 cannot capture a binding).
  auto& desktop = run->desktop;
  auto& program = run->program;
  auto& icon = run->icon;

  // Under a window manager the tray host's strut is out of the work area; the
  // popover's see-through margin still reaches over it.
  const ScreenRect card = expected_card(icon.rect, desktop->work_area());
  expect_popover_at(*desktop, card);

  expect_escape_hides(*desktop);
  expect_click_shows(*desktop, icon.rect.centre_x(), icon.rect.centre_y());
  expect_popover_at(*desktop, card);

  // A left click on the icon hides it. (With the tray at the bottom, the
  // popover's see-through lower margin lies over the icon: the click reaches
  // the page, which hides the popover itself. The StatusNotifierItem test
  // has the tray's own handler hide it.) One more shows it again in the same
  // place.
  ASSERT_TRUE(desktop->click(icon.rect.centre_x(), icon.rect.centre_y()));
  EXPECT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s)) << "a click did not hide it";
  expect_click_shows(*desktop, icon.rect.centre_x(), icon.rect.centre_y());
  EXPECT_EQ(card_mismatch(*desktop, card), "");

  // Another window takes the focus: the popover goes.
  desktop->focus_elsewhere();
  EXPECT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s))
      << "losing the focus did not hide it";
  EXPECT_TRUE(program->running()) << program->log();

  ASSERT_TRUE(desktop->quit_from_tray_menu(icon.rect)) << "no tray menu";
  expect_clean_end(*desktop, *program);
  // GTK had nothing to complain of while the tray host embedded the icon.
  EXPECT_EQ(program->log().find("CRITICAL"), std::string::npos) << program->log();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, AppOnXembedTrayUnder,
                         ::testing::Values(WindowManager::none, WindowManager::openbox),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                           return info.param == WindowManager::none ? std::string("none") : name(info.param);
                         });

// xfce4-panel's systray hosts the StatusNotifierItem: it says where it was
// clicked, not where it draws the icon.
TEST(AppUnderXfwm4WithXfcePanel, PopoverBesideTheIconFollowsClicksKeysFocusAndMenu) {
  auto desktop = start_desktop(Panel::xfce, WindowManager::xfwm4);
  ASSERT_TRUE(desktop);
  auto program = desktop->launch("quenda");
  ASSERT_TRUE(poll_until([&] { return desktop->popover_shown() || !program->running(); }, kPatience));
  ASSERT_TRUE(desktop->popover_shown()) << program->log();
  const ScreenRect area = desktop->work_area();
  EXPECT_LT(area.height, kScreenHeight) << "the panel reserves no strut";

  // At start no rectangle is known: the bottom-right corner of the work area.
  expect_popover_at(*desktop, expected_card(std::nullopt, area));
  for (const auto& w : desktop->screen().windows()) {
    EXPECT_NE(w.instance, "quenda-main") << "an XEmbed icon beside the item";
  }

  expect_escape_hides(*desktop);
  std::optional<ScreenRect> icon;
  ASSERT_TRUE(poll_until([&] { return (icon = desktop->panel_icon()).has_value(); }, 20s))
      << "no icon in the panel";
  expect_click_shows(*desktop, icon->centre_x(), icon->centre_y());
  expect_popover_at(*desktop, expected_card(ScreenRect{icon->centre_x(), icon->centre_y(), 0, 0}, area));

  desktop->focus_elsewhere();
  EXPECT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s))
      << "losing the focus did not hide it";

  // The panel draws the menu; its last item quits.
  ASSERT_TRUE(desktop->quit_from_tray_menu(*icon)) << "no tray menu";
  expect_clean_end(*desktop, *program);
}

TEST(AppOnXembedTray, SecondStartExitsZeroAndShowsThePopover) {
  auto run = start_on_xembed("first");
  ASSERT_TRUE(run);
  auto& desktop = run->desktop;
  auto& first = run->program;
  auto& icon = run->icon;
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
    popovers += w.type == "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU";
  }
  EXPECT_EQ(icons, 1);
  EXPECT_EQ(popovers, 1);
  EXPECT_TRUE(first->running()) << first->log();
}

// A desktop with no tray at all (GNOME without its tray extension) until one
// starts, as the parameter says: an XEmbed host or a StatusNotifierWatcher.
class AppWithoutATrayUntil : public ::testing::TestWithParam<Panel> {};

TEST_P(AppWithoutATrayUntil, OneLineSaysSoASecondStartShowsThePopoverAndTheIconComesWithTheTray) {
  auto desktop = start_desktop(Panel::none);
  ASSERT_TRUE(desktop);
  auto first = desktop->launch("first");
  // Once, in the corner: no rectangle ever comes.
  ASSERT_TRUE(poll_until([&] { return desktop->popover_shown() || !first->running(); }, kPatience));
  ASSERT_TRUE(desktop->popover_shown()) << first->log();
  EXPECT_EQ(card_mismatch(*desktop, expected_card(std::nullopt)), "");

  // One line, a few seconds after the start, says why there is no icon.
  auto lines = [&] {
    std::istringstream log(first->log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("no system tray") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(poll_until([&] { return lines() > 0; }, 20s)) << first->log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lines(), 1) << first->log();

  // Dismissed, the popover comes back with a second start.
  desktop->focus_elsewhere();
  ASSERT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s));
  auto second = desktop->launch("second");
  EXPECT_EQ(second->wait_for_exit(), 0) << second->log();
  EXPECT_TRUE(poll_until([&] { return desktop->popover_shown(); }, 20s)) << first->log();

  // A tray starts: the icon comes.
  std::string why;
  if (GetParam() == Panel::xembed) {
    ASSERT_TRUE(desktop->start_tray_host(&why)) << why;
    EXPECT_TRUE(desktop->wait_for_tray_icon(*first)) << "no icon in the tray host\n" << first->log();
  } else {
    ASSERT_TRUE(desktop->start_panel_watcher(&why)) << why;
    EXPECT_TRUE(desktop->watcher().wait_for_item(kPatience)) << "no item registered\n" << first->log();
    EXPECT_EQ(desktop->watcher().title(), "Quenda");
  }
  EXPECT_TRUE(first->running()) << first->log();
}

INSTANTIATE_TEST_SUITE_P(LateTrays, AppWithoutATrayUntil,
                         ::testing::Values(Panel::xembed, Panel::status_notifier),
                         [](const ::testing::TestParamInfo<Panel>& info) {
                           return std::string(info.param == Panel::xembed ? "xembed" : "status_notifier");
                         });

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

  // Off: tooltip, grey dot, "Turn on"; the program's name as the item's title.
  EXPECT_EQ(panel.title(), "Quenda");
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

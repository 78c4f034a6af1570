// Closing the picker and hiding the popover: Escape, pointer presses inside
// and outside the card, and the window losing the focus.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readPicker, useBrowser, withPopover } from "../lib/harness.mjs";

const browser = useBrowser();

const press = (x, y) => async (page) => page.mouse.click(x, y);
const key = (name) => async (page) => page.keyboard.press(name);
const blur = async (page) => page.evaluate(() => window.dispatchEvent(new FocusEvent("blur")));

// The card spans x 40..400 and y 24..180 of the 440 x 236 window.
const CASES = [
  // name, picker open first, user acts, picker open after, "hide" calls, focus after (or null)
  ["Escape, picker closed", false, [key("Escape")], false, 1, null],
  ["Escape, picker open", true, [key("Escape")], false, 0, "mic"],
  ["Escape twice, picker open", true, [key("Escape"), key("Escape")], false, 1, "mic"],
  ["press on the top margin, picker closed", false, [press(10, 10)], false, 1, null],
  ["press on the top margin, picker open", true, [press(10, 10)], false, 1, null],
  ["press on the bottom margin, picker open", true, [press(220, 220)], false, 1, null],
  ["press on the side margin beside the card", false, [press(420, 100)], false, 1, null],
  ["press on the logo, picker open", true, [press(70, 45)], false, 0, null],
  ["press on the power button, picker closed", false, [press(100, 118)], false, 0, null],
  ["press inside the picker below the options", true, [press(200, 166)], true, 0, null],
  ["press on the microphone button, picker open", true, [press(360, 45)], false, 0, null],
  ["the window loses the focus, picker open", true, [blur], false, 0, null],
  ["the window loses the focus, picker closed", false, [blur], false, 0, null],
];

for (const [name, openFirst, acts, openAfter, hides, focus] of CASES) {
  test(name, () =>
    withPopover(browser, { microphones: ["Studio Mic", "Headset"] }, async ({ page, commands }) => {
      if (openFirst) {
        await page.click("#mic");
        await page.waitForSelector(".option");
      }
      for (const act of acts) await act(page);
      const picker = await readPicker(page);
      assert.equal(picker.open, openAfter, "picker open");
      assert.equal(picker.expanded, openAfter ? "true" : "false", "aria-expanded");
      if (!openAfter) assert.equal(picker.childCount, 0, "picker emptied");
      assert.equal((await commands()).filter((c) => c.command === "hide").length, hides, "hide calls");
      if (focus) assert.equal(await page.evaluate(() => document.activeElement.id), focus);
    }),
  );
}

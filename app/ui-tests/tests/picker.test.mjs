// The microphone picker: opening and choosing with the mouse and with the
// keyboard, which entry is selected, focused and highlighted, an empty list,
// names shown as text, and answers that arrive after the picker closed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readPicker, status, useBrowser, withPopover } from "../lib/harness.mjs";

const browser = useBrowser();
const NAMES = ["Studio Mic", "Headset", "Webcam"];

const selects = async (commands) => (await commands()).filter((c) => c.command === "select_microphone");

test("mouse: open, choose a microphone, choose the system default", () =>
  withPopover(browser, { microphones: NAMES }, async ({ page, commands }) => {
    await page.click("#mic");
    assert.deepEqual(await readPicker(page), {
      open: true,
      expanded: "true",
      options: ["System default", ...NAMES],
      selected: ["System default"],
      focused: "System default",
      notes: [],
      childCount: 4,
    });
    assert.deepEqual((await commands()).at(-1), { command: "microphones", args: {} });

    await page.click(".option >> text=Headset");
    assert.deepEqual(await selects(commands), [{ command: "select_microphone", args: { name: "Headset" } }]);
    const closed = await readPicker(page);
    assert.deepEqual([closed.open, closed.expanded, closed.childCount, closed.focused], [false, "false", 0, "mic"]);

    await page.click("#mic");
    // A press on the check mark counts as a press on its option.
    await page.locator(".option").first().locator("svg").click({ force: true });
    assert.deepEqual((await selects(commands)).at(-1), { command: "select_microphone", args: { name: null } });
  }));

test("keyboard: open with Enter, move with the arrows, choose with Enter", () =>
  withPopover(browser, { microphones: NAMES, status: status({ preferred: "Headset" }) }, async ({ page, commands }) => {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "mic");
    await page.keyboard.press("Enter");
    // Key pressed, and the option then focused (the list is wrapped at both ends).
    const moves = [
      [null, "Headset"],
      ["ArrowDown", "Webcam"],
      ["ArrowDown", "System default"],
      ["ArrowUp", "Webcam"],
      ["ArrowUp", "Headset"],
      ["ArrowUp", "Studio Mic"],
      ["ArrowUp", "System default"],
      ["ArrowUp", "Webcam"],
      ["ArrowLeft", "Webcam"],
    ];
    for (const [key, focused] of moves) {
      if (key) await page.keyboard.press(key);
      assert.equal((await readPicker(page)).focused, focused, `after ${key}`);
    }
    await page.keyboard.press("Enter");
    assert.deepEqual(await selects(commands), [{ command: "select_microphone", args: { name: "Webcam" } }]);
    assert.deepEqual((await readPicker(page)).open, false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "mic");
  }));

// Which options show the hover background, by label.
const highlighted = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".option")]
      .filter((option) => getComputedStyle(option).backgroundColor === "rgb(37, 36, 33)")
      .map((option) => option.textContent),
  );

test("the option with the keyboard focus has the hover background, however the picker opened", async (t) => {
  const openings = [
    ["click", (page) => page.click("#mic")],
    ["Enter", async (page) => {
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
    }],
  ];
  for (const [how, open] of openings) {
    await t.test(how, () =>
      withPopover(browser, { microphones: NAMES, status: status({ preferred: "Headset" }) }, async ({ page }) => {
        await open(page);
        await page.waitForSelector(".option");
        // The pointer rests on the microphone button, over no option.
        for (const [key, focused] of [[null, "Headset"], ["ArrowDown", "Webcam"], ["ArrowUp", "Headset"]]) {
          if (key) await page.keyboard.press(key);
          assert.equal((await readPicker(page)).focused, focused, `after ${key}`);
          assert.deepEqual(await highlighted(page), [focused], `after ${key}`);
        }
      }),
    );
  }
});

test("arrow keys do not scroll the picker", () =>
  withPopover(browser, { microphones: NAMES.concat(["A", "B", "C", "D", "E"]) }, async ({ page }) => {
    await page.click("#mic");
    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
  }));

test("selected and focused entry by preference", async (t) => {
  const cases = [
    [null, ["System default"], "System default"],
    ["Headset", ["Headset"], "Headset"],
    ["Unplugged Mic", [], "System default"],
  ];
  for (const [preferred, selected, focused] of cases) {
    await t.test(String(preferred), () =>
      withPopover(browser, { microphones: NAMES, status: status({ preferred }) }, async ({ page }) => {
        await page.click("#mic");
        const picker = await readPicker(page);
        assert.deepEqual([picker.selected, picker.focused], [selected, focused]);
      }),
    );
  }
});

test("a status that arrives while the picker is open moves the check mark", () =>
  withPopover(browser, { microphones: NAMES }, async ({ page, emit }) => {
    await page.click("#mic");
    await emit("status", status({ preferred: "Webcam" }));
    assert.deepEqual((await readPicker(page)).selected, ["Webcam"]);
    const checks = await page.evaluate(() =>
      [...document.querySelectorAll(".option svg")].map((svg) => getComputedStyle(svg).visibility),
    );
    assert.deepEqual(checks, ["hidden", "hidden", "hidden", "visible"]);
  }));

test("no microphones: the system default and a note", async (t) => {
  const cases = [
    ["en", "System default", "No microphones connected."],
    ["es", "Predeterminado del sistema", "No hay micrófonos conectados."],
  ];
  for (const [language, entry, note] of cases) {
    await t.test(language, () =>
      withPopover(browser, { language, microphones: [] }, async ({ page, commands }) => {
        await page.click("#mic");
        const picker = await readPicker(page);
        assert.deepEqual([picker.options, picker.selected, picker.focused, picker.notes], [[entry], [entry], entry, [note]]);
        await page.click(".picker-note"); // not an option: nothing happens
        assert.equal((await readPicker(page)).open, true);
        assert.deepEqual(await selects(commands), []);
      }),
    );
  }
});

test("names with markup characters are shown as text", () => {
  const name = '<img src=x onerror="window.pwned=1">Mic & <b>Co</b> "1"';
  return withPopover(
    browser,
    { microphones: [name, "Plain"], status: status({ microphone: name, preferred: name }) },
    async ({ page, commands }) => {
      assert.equal(await page.textContent("#mic-name"), name);
      assert.equal(await page.getAttribute("#mic", "title"), name);
      assert.equal(await page.getAttribute("#mic", "aria-label"), `Microphone: ${name}. Change`);
      await page.click("#mic");
      const picker = await readPicker(page);
      assert.deepEqual([picker.options, picker.selected, picker.focused], [["System default", name, "Plain"], [name], name]);
      assert.equal(await page.locator("#card img, #card b").count(), 0);
      await page.keyboard.press("Enter");
      assert.deepEqual((await selects(commands)).at(-1).args, { name });
      assert.equal(await page.evaluate(() => window.pwned), undefined);
    },
  );
});

test("searching: the note stays while the answer is pending", async (t) => {
  const cases = [
    ["en", "Looking for microphones"],
    ["es", "Buscando micrófonos"],
  ];
  for (const [language, note] of cases) {
    await t.test(language, () =>
      withPopover(browser, { language, holdMicrophones: true }, async ({ page }) => {
        await page.click("#mic");
        const picker = await readPicker(page);
        assert.deepEqual([picker.open, picker.options, picker.notes], [true, [], [note]]);
      }),
    );
  }
});

test("an answer that arrives after the picker closed is dropped", () =>
  withPopover(browser, { holdMicrophones: true }, async ({ page }) => {
    const answer = (index, names) =>
      page.evaluate(([i, n]) => window.__fake.answerMicrophones(i, n), [index, names]);
    const settle = () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

    await page.click("#mic"); // asks (0)
    await page.click("#mic"); // closes
    await answer(0, ["Late Mic"]);
    await settle();
    let picker = await readPicker(page);
    assert.deepEqual([picker.open, picker.expanded, picker.childCount], [false, "false", 0]);

    await page.click("#mic"); // asks (1)
    await page.click("#mic"); // closes
    await page.click("#mic"); // asks (2): the answer to (1) belongs to an earlier opening
    await answer(1, ["Stale Mic"]);
    await settle();
    picker = await readPicker(page);
    assert.deepEqual([picker.open, picker.options, picker.notes], [true, [], ["Looking for microphones"]]);

    await answer(2, ["Fresh Mic"]);
    await settle();
    picker = await readPicker(page);
    assert.deepEqual([picker.options, picker.focused], [["System default", "Fresh Mic"], "System default"]);
  }));

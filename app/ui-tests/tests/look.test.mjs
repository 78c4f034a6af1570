// The card's geometry inside the transparent window, its colours by state,
// fonts, long texts, and motion with and without the user's reduced-motion wish.
import assert from "node:assert/strict";
import { test } from "node:test";
import { catalog } from "../lib/page-files.mjs";
import { boxOf, pixelsAt, status, useBrowser, withPopover } from "../lib/harness.mjs";

const browser = useBrowser();
const LONG_NAME = "Microphone Array (USB Audio Interface with a Rather Long Driver Name) 2- Line 1/2";

test("geometry: a 360 x 156 card at 40, 24 inside the 440 x 236 window", () =>
  withPopover(browser, { status: status({ running: true }), microphones: ["Studio Mic"] }, async ({ page }) => {
    const boxes = {};
    for (const s of ["#card", ".header", ".ring", "#power", "#mic", ".bars"]) boxes[s] = await boxOf(page, s);
    assert.deepEqual(boxes["#card"], { x: 40, y: 24, width: 360, height: 156 });
    assert.deepEqual([boxes[".header"].y, boxes[".header"].height], [24, 38]);
    assert.deepEqual(boxes[".ring"], { x: 56, y: 74, width: 88, height: 88 });
    assert.deepEqual(boxes["#power"], { x: 68, y: 86, width: 64, height: 64 });
    assert.deepEqual([boxes["#mic"].height, boxes["#mic"].x + boxes["#mic"].width], [28, 384]);
    assert.deepEqual([boxes[".bars"].width, boxes[".bars"].height, boxes[".bars"].x + boxes[".bars"].width], [75, 14, 384]);

    await page.click("#mic");
    await page.evaluate(() => Promise.all(document.getElementById("picker").getAnimations().map((a) => a.finished)));
    assert.deepEqual(await boxOf(page, "#picker"), { x: 48, y: 62, width: 344, height: 110 });
    // The picker lies over the hero and under the card's hairline.
    const layers = await page.evaluate(() => ({
      overPower: document.getElementById("picker").contains(document.elementFromPoint(100, 118)),
      overMic: document.getElementById("mic").contains(document.elementFromPoint(360, 45)),
      picker: getComputedStyle(document.getElementById("picker")).zIndex,
      hairline: getComputedStyle(document.getElementById("card"), "::after").zIndex,
    }));
    assert.deepEqual(layers, { overPower: true, overMic: true, picker: "2", hairline: "3" });
  }));

test("transparency: only the card and its shadow are painted", async (t) => {
  const cases = [
    // platform, [point, alpha test]
    ["linux", [[[0, 0], (a) => a === 0], [[439, 235], (a) => a === 0], [[0, 235], (a) => a === 0], [[220, 195], (a) => a > 0], [[200, 100], (a) => a === 255]]],
    ["windows", [[[0, 0], (a) => a === 0], [[439, 0], (a) => a === 0], [[220, 195], (a) => a > 0]]],
    // The window of that system draws its own shadow: the card fills it.
    ["macos", [[[0, 0], (a) => a === 255], [[439, 235], (a) => a === 255]]],
  ];
  for (const [platform, points] of cases) {
    await t.test(platform, () =>
      withPopover(browser, { platform }, async ({ page }) => {
        const png = await page.screenshot({ omitBackground: true });
        const rgba = await pixelsAt(browser.env, png, points.map(([point]) => point));
        points.forEach(([point, ok], i) => assert.ok(ok(rgba[i][3]), `${platform} ${point}: alpha ${rgba[i][3]}`));
      }),
    );
  }
});

test("colours by state", async (t) => {
  const LIME = "rgb(200, 240, 90)";
  const cases = [
    // status, state dot, power background, ring outline
    [status(), "rgb(94, 90, 82)", "rgb(30, 29, 27)", "rgb(42, 41, 38)"],
    [status({ turningOn: true }), LIME, "rgb(30, 29, 27)", "rgb(42, 41, 38)"],
    [status({ running: true }), LIME, LIME, "rgba(200, 240, 90, 0.333)"],
    [status({ issue: "deviceFailure" }), "rgb(232, 132, 92)", "rgb(30, 29, 27)", "rgb(42, 41, 38)"],
    [status({ running: true, issue: "deviceFailure" }), "rgb(232, 132, 92)", LIME, "rgba(200, 240, 90, 0.333)"],
    [status({ turningOn: true, issue: "microphoneMissing" }), "rgb(232, 132, 92)", "rgb(30, 29, 27)", "rgb(42, 41, 38)"],
  ];
  // Without motion the colours are final as soon as the classes change.
  await withPopover(browser, { reducedMotion: "reduce" }, async ({ page, emit }) => {
    for (const [s, dot, power, ring] of cases) {
      await t.test(JSON.stringify([s.running, s.turningOn, s.issue]), async () => {
        await emit("status", s);
        const seen = await page.evaluate(() => ({
          dot: getComputedStyle(document.getElementById("state-dot")).backgroundColor,
          power: getComputedStyle(document.getElementById("power")).backgroundColor,
          ring: getComputedStyle(document.querySelector(".ring")).boxShadow,
          opacity: getComputedStyle(document.getElementById("power")).opacity,
        }));
        assert.equal(seen.dot, dot);
        assert.equal(seen.power, power);
        assert.ok(seen.ring.startsWith(ring), seen.ring);
        assert.equal(seen.opacity, s.turningOn ? "0.6" : "1");
      });
    }
  });
});

test("motion follows the user's reduced-motion wish", async (t) => {
  const cases = [
    ["no-preference", { dot: "pulse", picker: "drop", power: "0.2s, 0.2s, 0.2s, 0.16s", chevron: "0.16s" }],
    ["reduce", { dot: "none", picker: "none", power: "0s", chevron: "0s" }],
  ];
  for (const [reducedMotion, expected] of cases) {
    await t.test(reducedMotion, () =>
      withPopover(browser, { reducedMotion, status: status({ turningOn: true }) }, async ({ page }) => {
        await page.click("#mic");
        const seen = await page.evaluate(() => ({
          dot: getComputedStyle(document.getElementById("state-dot")).animationName,
          picker: getComputedStyle(document.getElementById("picker")).animationName,
          power: getComputedStyle(document.getElementById("power")).transitionDuration,
          chevron: getComputedStyle(document.querySelector(".chevron")).transitionDuration,
        }));
        assert.deepEqual(seen, expected);
      }),
    );
  }
});

test("fonts: both Inter Tight faces are loaded from the page's own files", () =>
  withPopover(browser, {}, async ({ page }) => {
    const faces = await page.evaluate(() =>
      [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort(),
    );
    assert.deepEqual(faces, ["Inter Tight 400 loaded", "Inter Tight 600 loaded"]);
    // Text waits for the face instead of flashing a fallback font.
    const rules = await page.evaluate(() =>
      [...document.styleSheets]
        .flatMap((sheet) => [...sheet.cssRules])
        .filter((rule) => rule instanceof CSSFontFaceRule)
        .map((rule) => [rule.style.getPropertyValue("font-weight"), rule.style.getPropertyValue("font-display")]),
    );
    assert.deepEqual(rules, [["400", "block"], ["600", "block"]]);
    const requested = browser.env.server.requests;
    assert.ok(requested.includes("/fonts/inter-tight-latin-400.woff2"));
    assert.ok(requested.includes("/fonts/inter-tight-latin-600.woff2"));
    const state = await page.evaluate(() => {
      const style = getComputedStyle(document.getElementById("state"));
      return [style.fontFamily, style.fontWeight, style.fontSize];
    });
    assert.deepEqual(state, ['"Inter Tight", system-ui, sans-serif', "600", "22px"]);
  }));

test("long texts: names end in an ellipsis, the body stops after two lines", () => {
  const messages = catalog("en");
  messages["body.off"] = "A much longer explanation than the card was drawn for, ".repeat(4) + "{mic}.";
  return withPopover(
    browser,
    { messages, microphones: [LONG_NAME], status: status({ microphone: LONG_NAME }) },
    async ({ page }) => {
      const logo = await boxOf(page, ".logo");
      const header = await page.evaluate(() => {
        const name = document.getElementById("mic-name");
        const body = document.querySelector(".body");
        return {
          nameCut: name.scrollWidth > name.clientWidth,
          nameOverflow: getComputedStyle(name).textOverflow,
          micRight: document.getElementById("mic").getBoundingClientRect().right,
          bodyHeight: body.getBoundingClientRect().height,
          bodyFull: body.scrollHeight,
        };
      });
      assert.deepEqual([header.nameCut, header.nameOverflow, header.micRight], [true, "ellipsis", 384]);
      assert.ok(logo.x === 56 && logo.width > 60, `logo kept its place: ${JSON.stringify(logo)}`);
      const line = 13 * 1.45;
      assert.ok(Math.abs(header.bodyHeight - 2 * line) < 1, `body height ${header.bodyHeight}`);
      assert.ok(header.bodyFull > 3 * line, "the text itself is longer");

      await page.click("#mic");
      const option = await page.evaluate(() => {
        const entry = document.querySelectorAll(".option")[1];
        const label = entry.querySelector("span");
        return {
          cut: label.scrollWidth > label.clientWidth,
          checkInside: entry.querySelector("svg").getBoundingClientRect().right <= entry.getBoundingClientRect().right - 10,
        };
      });
      assert.deepEqual(option, { cut: true, checkInside: true });
    },
  );
});

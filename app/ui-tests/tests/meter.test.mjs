// The level meter: bar heights from dB, the eleven-level history, writes only
// where a height changed, the accessible value at most once a second, and a
// silent start on every opening.
import assert from "node:assert/strict";
import { test } from "node:test";
import { barTransforms, status, useBrowser, withPopover } from "../lib/harness.mjs";

const browser = useBrowser();
const RUNNING = status({ running: true });
const SILENT = "scaleY(0.1429)";

const barWrites = (page) => page.evaluate(() => window.__fake.barWrites.length);

test("bar height by level", () =>
  withPopover(browser, { status: RUNNING }, async ({ page, emit }) => {
    const cases = [
      [-60, SILENT],
      [-80, SILENT],
      [-45, "scaleY(0.3571)"], // 5 px
      [-30, "scaleY(0.5714)"], // 8 px
      [-15, "scaleY(0.7857)"], // 11 px
      [-57.5, "scaleY(0.2143)"], // 2.5 px rounds up to 3
      [-57.6, SILENT], // 2.48 px
      [0, "scaleY(1)"], // written as 1.0000, read back by the browser as 1
      [6, "scaleY(1)"],
      // Payloads that are not finite numbers count as silence.
      ["-10", SILENT],
      [null, SILENT],
      [true, SILENT],
      [{ db: -10 }, SILENT],
    ];
    for (const [payload, transform] of cases) {
      await emit("level", -30); // a different height first, so the case's own value is written
      await emit("level", payload);
      assert.equal((await barTransforms(page))[10], transform, `level ${JSON.stringify(payload)}`);
    }
  }));

test("history: oldest level on the left, newest on the right", () =>
  withPopover(browser, { status: RUNNING }, async ({ page, emit }) => {
    assert.deepEqual(await barTransforms(page), new Array(11).fill(SILENT));
    for (const db of [0, -15, -30, -45]) await emit("level", db);
    const expected = [...new Array(7).fill(SILENT), "scaleY(1)", "scaleY(0.7857)", "scaleY(0.5714)", "scaleY(0.3571)"];
    assert.deepEqual(await barTransforms(page), expected);
    for (let i = 0; i < 7; i++) await emit("level", -60);
    assert.deepEqual(await barTransforms(page), [...expected.slice(7), ...new Array(7).fill(SILENT)]);
  }));

test("only bars whose height changed are written, with four decimals", () =>
  withPopover(browser, { status: RUNNING }, async ({ page, emit }) => {
    const writesSince = (from) => page.evaluate((f) => window.__fake.barWrites.slice(f), from);
    // The first drawing after start writes every bar.
    assert.deepEqual(
      await writesSince(0),
      Array.from({ length: 11 }, (_, i) => [i, "scaleY(0.1429)"]),
    );
    // Level pushed, and the bars written (the history shifts left).
    const steps = [
      [-60, []], // silence again: nothing changes
      [-30, [[10, "scaleY(0.5714)"]]],
      [-30, [[9, "scaleY(0.5714)"]]], // bar 10 keeps its 8 px
      [-29.9, [[8, "scaleY(0.5714)"]]], // also 8 px: only the bar that was silent changes
      [0, [[7, "scaleY(0.5714)"], [10, "scaleY(1.0000)"]]],
      [-60, [[6, "scaleY(0.5714)"], [9, "scaleY(1.0000)"], [10, "scaleY(0.1429)"]]],
    ];
    for (const [db, written] of steps) {
      const before = await barWrites(page);
      await emit("level", db);
      assert.deepEqual(await writesSince(before), written, `level ${db}`);
    }
  }));

test("accessible value: the newest level, rounded, at most once a second", () =>
  withPopover(browser, { status: RUNNING, clock: true }, async ({ page, emit }) => {
    const aria = () =>
      page.evaluate(() => {
        const meter = document.getElementById("meter");
        return [meter.getAttribute("aria-valuenow"), meter.getAttribute("aria-valuetext")];
      });
    await page.clock.runFor(1000);
    // Level pushed, time passed before it, and the value then announced.
    const steps = [
      [-12.6, 0, ["-13", "-13 dB"]],
      [-3, 0, ["-13", "-13 dB"]], // within the second: unchanged
      [-3, 999, ["-13", "-13 dB"]],
      [-12.5, 1, ["-12", "-12 dB"]], // halves round upwards
      [-0.4, 1000, ["0", "0 dB"]],
      ["loud", 1000, ["-60", "-60 dB"]],
    ];
    for (const [db, ms, expected] of steps) {
      if (ms) await page.clock.runFor(ms);
      await emit("level", db);
      assert.deepEqual(await aria(), expected, `level ${db} after ${ms} ms`);
    }
  }));

test("accessible value in Spanish and the meter's name", () =>
  withPopover(browser, { status: RUNNING, clock: true, language: "es" }, async ({ page, emit }) => {
    await page.clock.runFor(1000);
    await emit("level", -20);
    const meter = await page.evaluate(() => {
      const m = document.getElementById("meter");
      return [m.getAttribute("role"), m.getAttribute("aria-label"), m.getAttribute("aria-valuetext")];
    });
    assert.deepEqual(meter, ["meter", "Nivel de entrada", "-20 dB"]);
  }));

test("the meter follows running: shown and silent when it starts, hidden when it stops", () =>
  withPopover(browser, {}, async ({ page, emit }) => {
    const shown = () => page.isVisible("#meter");
    assert.equal(await shown(), false);
    await emit("status", status({ turningOn: true }));
    assert.equal(await shown(), false);
    await emit("status", RUNNING);
    assert.equal(await shown(), true);
    assert.deepEqual(await barTransforms(page), new Array(11).fill(SILENT));
    for (const db of [-5, -10, -20]) await emit("level", db);
    await emit("status", status({ running: true, preferred: "Headset" })); // still running: history kept
    assert.equal((await barTransforms(page))[10], "scaleY(0.7143)"); // -20 dB: 10 px
    await emit("status", status());
    assert.equal(await shown(), false);
    await emit("status", RUNNING);
    assert.deepEqual(await barTransforms(page), new Array(11).fill(SILENT));
  }));

test("the window gaining the focus starts a silent meter", () =>
  withPopover(browser, { status: RUNNING }, async ({ page, emit }) => {
    for (const db of [0, -10, -20]) await emit("level", db);
    assert.notDeepEqual(await barTransforms(page), new Array(11).fill(SILENT));
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    assert.deepEqual(await barTransforms(page), new Array(11).fill(SILENT));
  }));

// Shared pieces of the browser tests: one browser per test file, one fresh
// popover per test, and readers for what the user sees.
import assert from "node:assert/strict";
import { after, before } from "node:test";
import { launch, openPopover } from "./browser.mjs";

export function useBrowser() {
  const holder = { env: null };
  before(async () => {
    holder.env = await launch();
  });
  after(async () => {
    await holder.env?.close();
  });
  return holder;
}

// Opens a popover, runs body(popover) and checks that nothing broke the page:
// no security policy violation, no script error, no failed load.
export async function withPopover(holder, options, body) {
  const popover = await openPopover(holder.env, options);
  try {
    await body(popover);
    assert.deepEqual(popover.problems, []);
  } finally {
    await popover.close();
  }
}

// What the card shows, read from the document.
export function readCard(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const power = $("power");
    return {
      heading: $("state").textContent,
      body: $("body-text").textContent,
      action: $("action").hidden ? null : $("action").textContent,
      classes: ["on", "turning", "issue"].filter((name) => $("card").classList.contains(name)),
      power: {
        disabled: power.disabled,
        label: power.getAttribute("aria-label"),
        pressed: power.getAttribute("aria-pressed"),
      },
      meterShown: !$("meter").hidden,
      mic: { name: $("mic-name").textContent, title: $("mic").title, label: $("mic").getAttribute("aria-label") },
    };
  });
}

export function readPicker(page) {
  return page.evaluate(() => {
    const picker = document.getElementById("picker");
    const options = [...picker.querySelectorAll(".option")];
    return {
      open: !picker.hidden,
      expanded: document.getElementById("mic").getAttribute("aria-expanded"),
      options: options.map((option) => option.querySelector("span").textContent),
      selected: options.filter((o) => o.getAttribute("aria-selected") === "true").map((o) => o.textContent),
      focused: document.activeElement.classList.contains("option")
        ? document.activeElement.textContent
        : document.activeElement.id || document.activeElement.tagName,
      notes: [...picker.querySelectorAll(".picker-note")].map((note) => note.textContent),
      childCount: picker.childElementCount,
    };
  });
}

export function barTransforms(page) {
  return page.evaluate(() => [...document.querySelectorAll(".bars > i")].map((bar) => bar.style.transform));
}

export const status = (fields = {}) => ({
  running: false,
  turningOn: false,
  issue: null,
  microphone: "Studio Mic",
  preferred: null,
  ...fields,
});

// RGBA of the given points of a PNG, decoded by the browser itself.
export async function pixelsAt(env, png, points) {
  const context = await env.browser.newContext();
  try {
    const page = await context.newPage();
    return await page.evaluate(
      async ([base64, spots]) => {
        const image = new Image();
        image.src = "data:image/png;base64," + base64;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.width;
        canvas.height = image.height;
        const g = canvas.getContext("2d");
        g.drawImage(image, 0, 0);
        return spots.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data]);
      },
      [png.toString("base64"), points],
    );
  } finally {
    await context.close();
  }
}

export function boxOf(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  }, selector);
}

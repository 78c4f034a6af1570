// The popover card: power switch, state and explanation, issue action link,
// input level meter and microphone picker. No library: the backend is reached
// through the desktop layer's page object (a command call and an event
// subscription), and the start-up object holds the platform, language, virtual
// microphone name and the chosen catalog before this script runs.
//
// Every text reaches the document through textContent or an attribute, never
// as markup: microphone names come from device drivers and may hold anything.
"use strict";

(function () {
  const SILENCE_DB = -60;
  const BAR_HEIGHT = 14;
  const BAR_MIN = 2;
  const BAR_COUNT = 11;
  // Screen readers are told the level at most once a second; a 15 Hz stream of
  // value changes would drown everything else they have to say.
  const ARIA_PERIOD_MS = 1000;
  const CHECK =
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M20 6 9 17l-5-5"></path></svg>';

  // Issue code -> translation key base and the command of its action link.
  // A Map, so that an unexpected code such as "constructor" finds nothing.
  const ISSUES = new Map([
    ["permissionDenied", { base: "issue.permission", command: "open_privacy_settings" }],
    ["virtualMicMissing", { base: "issue.driver", command: "open_driver_download" }],
    ["microphoneMissing", { base: "issue.noMicrophone", command: null }],
    ["deviceFailure", { base: "issue.failure", command: null }],
  ]);

  const boot = window.__QUENDA__ || {};
  const platform = String(boot.platform || "");
  const language = String(boot.language || "en");
  const virtualMic = String(boot.virtualMic || "");
  const messages = boot.messages && typeof boot.messages === "object" ? boot.messages : {};
  const desktop = window.__DESKTOP__;

  const root = document.documentElement;
  const card = document.getElementById("card");
  const mic = document.getElementById("mic");
  const micName = document.getElementById("mic-name");
  const power = document.getElementById("power");
  const state = document.getElementById("state");
  const bodyText = document.getElementById("body-text");
  const action = document.getElementById("action");
  const meter = document.getElementById("meter");
  const bars = Array.from(meter.querySelectorAll(".bars > i"));
  const picker = document.getElementById("picker");

  let current = null;
  let actionCommand = null;
  const levels = new Array(BAR_COUNT).fill(SILENCE_DB);
  const drawn = new Array(BAR_COUNT).fill(-1);
  let ariaAt = 0;
  // Bumped at every opening of the picker, so that an answer to an earlier
  // opening (closed and reopened while it was pending) is recognised as stale.
  let pickerOpening = 0;

  // Commands resolve with their JSON result; the page shows no command errors,
  // so a rejection is swallowed where nothing waits for the answer.
  function invoke(command, args = {}) {
    return Promise.resolve().then(() => desktop.invoke(command, args));
  }

  function send(command, args = {}) {
    invoke(command, args).catch(() => {});
  }

  function message(key) {
    return Object.prototype.hasOwnProperty.call(messages, key) && typeof messages[key] === "string"
      ? messages[key]
      : null;
  }

  function t(key, values = {}) {
    const text = message(key + "." + platform) ?? message(key) ?? key;
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (placeholder, name) =>
      values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : placeholder,
    );
  }

  function translateStatic() {
    for (const element of document.querySelectorAll("[data-i18n]")) {
      element.textContent = t(element.getAttribute("data-i18n"));
    }
    for (const element of document.querySelectorAll("[data-i18n-aria-label]")) {
      element.setAttribute("aria-label", t(element.getAttribute("data-i18n-aria-label")));
    }
  }

  function copyFor(status) {
    const issue = ISSUES.get(status.issue);
    if (issue) {
      const hasAction =
        issue.command !== null &&
        (message(issue.base + ".action." + platform) !== null || message(issue.base + ".action") !== null);
      return {
        title: t(issue.base + ".title"),
        body: t(issue.base + ".body", { mic: virtualMic }),
        label: hasAction ? t(issue.base + ".action") : null,
        command: hasAction ? issue.command : null,
      };
    }
    if (status.turningOn) {
      return { title: t("state.turningOn"), body: t("body.turningOn"), label: null, command: null };
    }
    if (status.running) {
      return { title: t("state.on"), body: t("body.on", { mic: virtualMic }), label: null, command: null };
    }
    return { title: t("state.off"), body: t("body.off", { mic: virtualMic }), label: null, command: null };
  }

  function render(status) {
    if (!status || typeof status !== "object") return;
    current = status;
    const running = Boolean(status.running);
    const turningOn = Boolean(status.turningOn);

    const copy = copyFor(status);
    state.textContent = copy.title;
    bodyText.textContent = copy.body;
    action.hidden = copy.label === null;
    action.textContent = copy.label ?? "";
    actionCommand = copy.command;

    card.classList.toggle("on", running);
    card.classList.toggle("turning", turningOn);
    card.classList.toggle("issue", status.issue != null);

    power.disabled = turningOn;
    power.setAttribute("aria-label", t(running ? "power.turnOff" : "power.turnOn"));
    power.setAttribute("aria-pressed", running ? "true" : "false");

    if (meter.hidden === running) {
      meter.hidden = !running;
      resetMeter();
    }

    const name = typeof status.microphone === "string" ? status.microphone : t("mic.none");
    micName.textContent = name;
    mic.title = name;
    mic.setAttribute("aria-label", t("mic.change", { name }));

    if (!picker.hidden) markSelected();
  }

  function pixelsFor(db) {
    // (dB + 60) / 60 of the 12 px above the floor, with the division last so
    // that exact halves stay exact and round upwards.
    const above = Math.min(60, Math.max(0, db - SILENCE_DB));
    return Math.floor(BAR_MIN + ((BAR_HEIGHT - BAR_MIN) * above) / 60 + 0.5);
  }

  function drawMeter() {
    for (let i = 0; i < BAR_COUNT; i++) {
      const height = pixelsFor(levels[i]);
      if (height === drawn[i]) continue;
      drawn[i] = height;
      bars[i].style.transform = "scaleY(" + (height / BAR_HEIGHT).toFixed(4) + ")";
    }
    const now = performance.now();
    if (now - ariaAt >= ARIA_PERIOD_MS) {
      ariaAt = now;
      const latest = Math.floor(levels[BAR_COUNT - 1] + 0.5);
      meter.setAttribute("aria-valuenow", String(latest));
      meter.setAttribute("aria-valuetext", t("meter.value", { db: latest }));
    }
  }

  function resetMeter() {
    levels.fill(SILENCE_DB);
    drawMeter();
  }

  function pushLevel(db) {
    levels.shift();
    levels.push(typeof db === "number" && Number.isFinite(db) ? db : SILENCE_DB);
    drawMeter();
  }

  function option(label, value) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "option";
    button.setAttribute("role", "option");
    button.dataset.value = value ?? "";
    button.dataset.default = value === null ? "true" : "false";
    const span = document.createElement("span");
    span.textContent = label;
    button.append(span);
    button.insertAdjacentHTML("beforeend", CHECK);
    return button;
  }

  function note(text) {
    const paragraph = document.createElement("p");
    paragraph.className = "picker-note";
    paragraph.textContent = text;
    return paragraph;
  }

  function options() {
    return Array.from(picker.querySelectorAll(".option"));
  }

  function markSelected() {
    const preferred = current && typeof current.preferred === "string" ? current.preferred : null;
    for (const entry of options()) {
      const selected =
        (entry.dataset.default === "true" && preferred === null) || entry.dataset.value === preferred;
      entry.setAttribute("aria-selected", selected ? "true" : "false");
    }
  }

  async function openPicker() {
    const opening = ++pickerOpening;
    picker.replaceChildren(note(t("picker.searching")));
    picker.hidden = false;
    mic.setAttribute("aria-expanded", "true");
    let names;
    try {
      names = await invoke("microphones");
    } catch {
      return; // like an answer that never comes: the searching note stays
    }
    if (picker.hidden || opening !== pickerOpening) return;
    const list = Array.isArray(names) ? names.filter((name) => typeof name === "string") : [];
    const content = [option(t("picker.systemDefault"), null), ...list.map((name) => option(name, name))];
    if (list.length === 0) content.push(note(t("picker.empty")));
    picker.replaceChildren(...content);
    markSelected();
    const all = options();
    (all.find((entry) => entry.getAttribute("aria-selected") === "true") ?? all[0]).focus();
  }

  function closePicker() {
    if (picker.hidden) return;
    picker.hidden = true;
    picker.replaceChildren();
    mic.setAttribute("aria-expanded", "false");
  }

  function registerHandlers() {
    mic.addEventListener("click", () => {
      if (picker.hidden) openPicker();
      else closePicker();
    });

    picker.addEventListener("click", (event) => {
      const chosen = event.target instanceof Element ? event.target.closest(".option") : null;
      if (!chosen || !picker.contains(chosen)) return;
      const name = chosen.dataset.default === "true" ? null : chosen.dataset.value;
      send("select_microphone", { name });
      closePicker();
      mic.focus();
    });

    picker.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      event.preventDefault();
      const all = options();
      const n = all.length;
      if (n === 0) return;
      const i = all.indexOf(document.activeElement);
      const next = event.key === "ArrowDown" ? (i + 1 + n) % n : (i - 1 + n) % n;
      all[next].focus();
    });

    // The transparent margin around the card is part of the window: a press
    // there means the user clicked "outside" the popover.
    document.addEventListener("pointerdown", (event) => {
      const target = event.target instanceof Node ? event.target : null;
      if (!picker.hidden && !(target && (picker.contains(target) || mic.contains(target)))) {
        closePicker();
      }
      if (!(target && card.contains(target))) send("hide");
    });

    document.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      if (picker.hidden) {
        send("hide");
      } else {
        closePicker();
        mic.focus();
      }
    });

    power.addEventListener("click", () => send("toggle"));

    action.addEventListener("click", () => {
      if (actionCommand) send(actionCommand);
    });

    // Each opening of the popover starts with a silent meter.
    window.addEventListener("focus", () => resetMeter());
    window.addEventListener("blur", () => closePicker());
  }

  async function start() {
    // Both subscriptions stand before the first status is asked for, so no
    // change between the answer and the subscription can be lost.
    await desktop.listen("status", (event) => render(event.payload));
    await desktop.listen("level", (event) => pushLevel(event.payload));
    render(await invoke("status"));
  }

  root.setAttribute("data-platform", platform);
  root.lang = language;
  translateStatic();
  registerHandlers();
  start().catch(() => {});
})();

// Debian's headless Chromium driven over its DevTools protocol, and pages of
// the popover opened against the fake backend.
//
// No browser is downloaded: the executable is /usr/bin/chromium (Debian's
// "chromium" package). Each launch runs in a fresh temporary profile that the
// driver passes as --user-data-dir and removes on close.
import { chromium } from "playwright-core";
import { installFakeBackend } from "./fake-backend.js";
import { catalogText, startupScript } from "./page-files.mjs";
import { startPageServer } from "./server.mjs";

export const CHROMIUM = process.env.QUENDA_CHROMIUM || "/usr/bin/chromium";
export const WINDOW = { width: 440, height: 236 };

const FLAGS = [
  "--headless",
  "--no-sandbox", // CI runs as root, where Chromium's sandbox cannot start
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const OFF = { running: false, turningOn: false, issue: null, microphone: "Studio Mic", preferred: null };

export async function launch() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  const server = await startPageServer();
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page in a new context of the window's size. Options:
//   platform ("linux"), language ("en"), virtualMic ("CABLE Output"),
//   messages (catalog object replacing the language's catalog),
//   status (answer to "status"), microphones (answer to "microphones"),
//   holdMicrophones (hold "microphones" answers back), reducedMotion,
//   scale (device pixel ratio), clock (the page's time stands still after
//   loading and moves by page.clock.runFor).
// Returns the page and the problems seen: security policy violations, page
// errors and console errors.
export async function openPopover(env, options = {}) {
  const platform = options.platform ?? "linux";
  const language = options.language ?? "en";
  const context = await env.browser.newContext({
    viewport: WINDOW,
    deviceScaleFactor: options.scale ?? 1,
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    // Failed loads are reported with their address below.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("response", (response) => {
    // The browser asks for a favicon of its own accord; the page has none.
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      problems.push(`HTTP ${response.status()}: ${response.url()}`);
    }
  });
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`security policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (options.clock) await page.clock.install({ time: 0 });
  const messagesText =
    options.messages !== undefined ? JSON.stringify(options.messages, null, 2) + "\n" : catalogText(language);
  await page.addInitScript({
    content: startupScript({ platform, language, virtualMic: options.virtualMic ?? "CABLE Output", messagesText }),
  });
  await page.addInitScript(installFakeBackend, {
    status: options.status ?? OFF,
    microphones: options.microphones ?? ["Studio Mic", "Headset"],
    holdMicrophones: options.holdMicrophones ?? false,
  });
  await page.goto(env.server.url);
  // The start sequence ends with the answer to "status" rendered.
  await page.waitForFunction(() => document.getElementById("state").textContent !== "");
  await page.evaluate(() => document.fonts.ready);
  // From here on the page's time moves only when the test says so.
  if (options.clock) await page.clock.pauseAt(60_000);
  return {
    page,
    problems,
    close: () => context.close(),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    commands: () => page.evaluate(() => window.__fake.commands()),
    calls: () => page.evaluate(() => window.__fake.calls),
  };
}

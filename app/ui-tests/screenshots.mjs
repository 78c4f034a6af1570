// Writes a PNG of the popover in every state, in English and Spanish, as the
// 440 x 236 transparent window shows it (the margins stay transparent).
//
// Usage: node app/ui-tests/screenshots.mjs [dir] [--scale N]
//        (tools/page-screenshots [dir] installs what it needs first)
import { mkdirSync } from "node:fs";
import path from "node:path";
import { launch, openPopover } from "./lib/browser.mjs";
import { status } from "./lib/harness.mjs";

const args = process.argv.slice(2);
const scaleAt = args.indexOf("--scale");
const scale = scaleAt >= 0 ? Number(args.splice(scaleAt, 2)[1]) : 1;
const dir = path.resolve(args[0] ?? "out/page-screenshots");
mkdirSync(dir, { recursive: true });

const MICROPHONES = ["Studio Mic", "USB Headset (2- Line In)", "Webcam Microphone"];
// A spoken phrase's envelope, oldest first.
const VOICE = [-60, -48, -35, -22, -12, -8, -15, -25, -18, -9, -4];

const STATES = [
  ["off", { status: status() }],
  ["turning-on", { status: status({ turningOn: true }) }],
  ["on-meter", { status: status({ running: true }), levels: VOICE }],
  ["issue-permission", { status: status({ issue: "permissionDenied" }) }],
  ["issue-driver", { status: status({ issue: "virtualMicMissing" }) }],
  ["issue-no-microphone", { status: status({ issue: "microphoneMissing", microphone: null }) }],
  ["issue-failure-on", { status: status({ running: true, issue: "deviceFailure" }), levels: VOICE }],
  ["issue-permission-windows", { platform: "windows", status: status({ issue: "permissionDenied" }) }],
  ["issue-driver-windows", { platform: "windows", status: status({ issue: "virtualMicMissing" }) }],
  ["picker", { status: status({ preferred: MICROPHONES[1] }), picker: true }],
  ["picker-empty", { status: status({ microphone: null }), microphones: [], picker: true }],
];

const env = await launch();
try {
  for (const language of ["en", "es"]) {
    for (const [name, state] of STATES) {
      const popover = await openPopover(env, {
        language,
        platform: state.platform,
        status: state.status,
        microphones: state.microphones ?? MICROPHONES,
        reducedMotion: "reduce", // final colours, no half-run transition in the picture
        scale,
      });
      for (const db of state.levels ?? []) await popover.emit("level", db);
      if (state.picker) {
        await popover.page.click("#mic");
        await popover.page.waitForSelector(".option");
      }
      const file = path.join(dir, `${language}-${name}.png`);
      await popover.page.screenshot({ path: file, omitBackground: true });
      if (popover.problems.length) console.error(`${file}: ${popover.problems.join("; ")}`);
      await popover.close();
      console.log(file);
    }
  }
} finally {
  await env.close();
}

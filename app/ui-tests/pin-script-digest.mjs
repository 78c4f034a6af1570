// Writes main.js's SHA-256 digest into the integrity attribute of index.html's
// script element. The page's security policy allows that one script by its
// digest, and browsers apply a digest to an external script only through the
// element's integrity attribute; run this after every change to main.js
// (the browser tests fail while the two disagree).
//
// Usage: node app/ui-tests/pin-script-digest.mjs [--check]
import { readFileSync, writeFileSync } from "node:fs";
import { scriptDigest, UI_DIR } from "./lib/page-files.mjs";
import path from "node:path";

const htmlPath = path.join(UI_DIR, "index.html");
const html = readFileSync(htmlPath, "utf8");
const pattern = /<script src="main\.js"(?: integrity="[^"]*")?><\/script>/;
if (!pattern.test(html)) {
  console.error("pin-script-digest: index.html has no <script src=\"main.js\"> element");
  process.exit(2);
}
const pinned = html.replace(pattern, `<script src="main.js" integrity="sha256-${scriptDigest()}"></script>`);
if (process.argv.includes("--check")) {
  if (pinned !== html) {
    console.error("pin-script-digest: index.html does not pin the current main.js; run node app/ui-tests/pin-script-digest.mjs");
    process.exit(1);
  }
} else if (pinned !== html) {
  writeFileSync(htmlPath, pinned);
  console.log("pin-script-digest: index.html updated");
}

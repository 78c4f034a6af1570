// The page's files themselves: exactly the embedded set, fonts as the npm
// package ships them, main.js pinned by its digest, and the catalogs the
// tests use in the application's format.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fontSources } from "../fonts.mjs";
import { catalogText, scriptDigest, UI_DIR } from "../lib/page-files.mjs";

function filesUnder(dir, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? filesUnder(path.join(dir, entry.name), `${prefix}${entry.name}/`)
      : [`${prefix}${entry.name}`],
  );
}

test("app/ui holds exactly the page's six files (every file there is embedded)", () => {
  assert.deepEqual(filesUnder(UI_DIR).sort(), [
    "fonts/OFL.txt",
    "fonts/inter-tight-latin-400.woff2",
    "fonts/inter-tight-latin-600.woff2",
    "index.html",
    "main.js",
    "style.css",
  ]);
});

test("fonts and licence are the npm package's own files", () => {
  for (const [target, source] of Object.entries(fontSources())) {
    assert.ok(readFileSync(path.join(UI_DIR, target)).equals(readFileSync(source)), target);
  }
  const licence = readFileSync(path.join(UI_DIR, "fonts/OFL.txt"), "utf8");
  assert.match(licence, /SIL OPEN FONT LICENSE Version 1\.1/);
  assert.match(licence, /Copyright 2022 The Inter Project Authors/);
  for (const weight of [400, 600]) {
    assert.equal(readFileSync(path.join(UI_DIR, `fonts/inter-tight-latin-${weight}.woff2`)).subarray(0, 4).toString(), "wOF2");
  }
});

test("index.html allows main.js by its current digest", () => {
  const html = readFileSync(path.join(UI_DIR, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, [`<script src="main.js" integrity="sha256-${scriptDigest()}">`],
    "run node app/ui-tests/pin-script-digest.mjs after changing main.js");
  assert.doesNotMatch(html, /\son[a-z]+=/i, "no inline event handlers");
});

test("catalogs: the same 42 keys in the same order, in the application's format", () => {
  const texts = { en: catalogText("en"), es: catalogText("es") };
  const keys = {};
  for (const [language, text] of Object.entries(texts)) {
    const parsed = JSON.parse(text);
    keys[language] = Object.keys(parsed);
    assert.ok(Object.values(parsed).every((value) => typeof value === "string"), language);
    assert.equal(text, JSON.stringify(parsed, null, 2) + "\n", `${language}: one member per line, two spaces, final newline`);
  }
  assert.equal(keys.en.length, 42);
  assert.deepEqual(keys.es, keys.en);
  assert.deepEqual([Buffer.byteLength(texts.en), Buffer.byteLength(texts.es)], [2033, 2085]);
});

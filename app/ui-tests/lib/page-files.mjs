// Where the page and the catalogs live, and the security policy the page runs
// under, with main.js allowed by its digest as the application allows it.
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const TESTS_DIR = path.resolve(HERE, "..");
export const REPO_DIR = path.resolve(TESTS_DIR, "../..");
// QUENDA_UI_DIR points the tests at another copy of the page (to try a change
// without touching the tree others build from).
export const UI_DIR = path.resolve(process.env.QUENDA_UI_DIR || path.join(REPO_DIR, "app/ui"));

export function scriptDigest() {
  return createHash("sha256").update(readFileSync(path.join(UI_DIR, "main.js"))).digest("base64");
}

export function contentSecurityPolicy() {
  return [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src ipc: http://ipc.localhost",
    `script-src 'sha256-${scriptDigest()}'`,
  ].join("; ");
}

// The application's built-in catalogs once they exist, else the copy kept
// here. Each is the JSON text exactly as the application hands it to the page.
export function catalogText(language) {
  const shipped = path.join(REPO_DIR, "app/src/i18n", `${language}.json`);
  const copy = path.join(TESTS_DIR, "fixtures", `${language}.json`);
  return readFileSync(existsSync(shipped) ? shipped : copy, "utf8");
}

export function catalog(language) {
  return JSON.parse(catalogText(language));
}

// The start-up script as the application builds it: the catalog's JSON text
// goes in unchanged, final newline included.
export function startupScript({ platform, language, virtualMic, messagesText }) {
  return (
    " window.__QUENDA__ = { platform: " +
    JSON.stringify(platform) +
    ", language: " +
    JSON.stringify(language) +
    ", virtualMic: " +
    JSON.stringify(virtualMic) +
    ", messages: " +
    messagesText +
    " };"
  );
}

// The page's two font files and their licence, as taken from the npm package
// @fontsource/inter-tight (version pinned in package.json and the lockfile).
//
// Usage: node app/ui-tests/fonts.mjs            copy them into app/ui/fonts
//        node app/ui-tests/fonts.mjs --check    only compare, exit 1 on a difference
import { copyFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { UI_DIR } from "./lib/page-files.mjs";

const require = createRequire(import.meta.url);

// Page file name -> file of the package.
export function fontSources() {
  const packageDir = path.dirname(require.resolve("@fontsource/inter-tight/package.json"));
  return {
    "fonts/inter-tight-latin-400.woff2": path.join(packageDir, "files/inter-tight-latin-400-normal.woff2"),
    "fonts/inter-tight-latin-600.woff2": path.join(packageDir, "files/inter-tight-latin-600-normal.woff2"),
    "fonts/OFL.txt": path.join(packageDir, "LICENSE"),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const check = process.argv.includes("--check");
  let differ = 0;
  for (const [target, source] of Object.entries(fontSources())) {
    const destination = path.join(UI_DIR, target);
    let same = false;
    try {
      same = readFileSync(destination).equals(readFileSync(source));
    } catch {}
    if (same) continue;
    if (check) {
      console.error(`fonts: app/ui/${target} differs from ${source}`);
      differ++;
    } else {
      copyFileSync(source, destination);
      console.log(`fonts: app/ui/${target} <- ${source}`);
    }
  }
  process.exit(differ ? 1 : 0);
}

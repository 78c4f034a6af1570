// A static server for app/ui on the loopback interface that sends the page's
// security policy with every answer, so that an inline script, an inline
// handler, eval or a foreign resource shows up as a violation in the browser.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { contentSecurityPolicy, UI_DIR } from "./page-files.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

export async function startPageServer() {
  const policy = contentSecurityPolicy();
  const requests = [];
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://localhost");
    const key = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    requests.push(key);
    const file = path.join(UI_DIR, path.normalize(key));
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(UI_DIR + path.sep) || !type) {
      response.writeHead(404, { "content-security-policy": policy }).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "content-type": type, "content-security-policy": policy, "cache-control": "no-store" });
      response.end(body);
    } catch {
      response.writeHead(404, { "content-security-policy": policy }).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

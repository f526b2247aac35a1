// Pictures under the page's content-security policy: the community site in
// force may serve them even when it is none of the configured sites, any
// other origin may not.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.KESTREL_SOURCE, "package.json"));
const { chromium } = require("playwright-core");

// A 1 × 1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64");

let app, url, dir, context, site, other;

// A picture server on a free loopback port; every other path is missing.
function pictureServer() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      if (req.url === "/cover.png") {
        res.writeHead(200, { "Content-Type": "image/png" });
        res.end(PNG);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const originOf = (server) => `http://127.0.0.1:${server.address().port}`;

function startApp(stateDir, origin) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(process.env.KESTREL_BIN, "kestrel"),
      ["-headless", "-state-dir", stateDir, "-origin", origin], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve({ child, url: m[1] });
    });
    child.on("exit", (code) => reject(new Error(`kestrel exited with ${code}`)));
  });
}

before(async () => {
  site = await pictureServer();
  other = await pictureServer();
  dir = mkdtempSync(join(tmpdir(), "kestrel-policy-"));
  ({ child: app, url } = await startApp(join(dir, "state"), originOf(site)));
  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await context?.close();
  app?.kill("SIGTERM");
  site?.close();
  other?.close();
  rmSync(dir, { recursive: true, force: true });
});

test("a picture of the site in force loads and one from elsewhere is refused", async () => {
  const page = await context.newPage();
  await page.goto(url);
  const load = (src) => page.evaluate((src) => new Promise((resolve) => {
    let violated = false;
    document.addEventListener("securitypolicyviolation", (e) => {
      if (e.blockedURI === src) violated = true;
    });
    const img = new Image();
    img.onload = () => resolve({ loaded: img.naturalWidth === 1, violated });
    img.onerror = () => setTimeout(() => resolve({ loaded: false, violated }), 100);
    img.src = src;
  }), src);
  assert.deepEqual(await load(`${originOf(site)}/cover.png`), { loaded: true, violated: false });
  assert.deepEqual(await load(`${originOf(other)}/cover.png`), { loaded: false, violated: true });
});

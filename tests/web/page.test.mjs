// The page in real Chromium against the real application.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.KESTREL_SOURCE, "package.json"));
const { chromium } = require("playwright-core");

let app, url, dir, context;

function startApp(stateDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(process.env.KESTREL_BIN, "kestrel"), ["-headless", "-state-dir", stateDir], {
      stdio: ["ignore", "pipe", "inherit"],
    });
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
  dir = mkdtempSync(join(tmpdir(), "kestrel-page-"));
  ({ child: app, url } = await startApp(join(dir, "state")));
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
  rmSync(dir, { recursive: true, force: true });
});

test("the page loads under its content-security policy and shows the version", async () => {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(e.message));
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  await page.waitForFunction(() => document.getElementById("status").textContent !== "…");
  assert.equal(await page.textContent("#version"), "0.10.3");
  const token = await page.getAttribute('meta[name="plays-token"]', "content");
  assert.match(token, /^[0-9a-f]{48}$/);
  assert.equal(await page.getAttribute('meta[name="plays-native"]', "content"), "false");
  assert.deepEqual(problems.filter((p) => /Content Security Policy/.test(p)), []);
});

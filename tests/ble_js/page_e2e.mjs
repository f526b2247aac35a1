// The Bluetooth modules in Chromium, loaded from the real application with
// its simulated radio, talking to the simulated devices through the bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.KESTREL_SOURCE, "package.json"));
const { chromium } = require("playwright-core");

let app, url, dir, context, page;
const problems = [];

function startApp(stateDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(process.env.KESTREL_BIN, "kestrel"), ["-headless", "-state-dir", stateDir], {
      stdio: ["ignore", "pipe", "inherit"],
      env: { ...process.env, KESTREL_SIM_BLE: "1" },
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
  dir = mkdtempSync(join(tmpdir(), "kestrel-ble-page-"));
  ({ child: app, url } = await startApp(join(dir, "state")));
  context = await chromium.launchPersistentContext(join(dir, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  // The loader announces the modules once they are published.
  const ready = await page.evaluate(async () => {
    const fired = new Promise((resolve) => window.addEventListener("kl-ready", () => resolve(!!window.KL), { once: true }));
    await import("/ble-boot.js");
    return fired;
  });
  assert.equal(ready, true);
});

after(async () => {
  await context?.close();
  app?.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
});

test("the loader publishes the modules under the page's security policy", async () => {
  const facts = await page.evaluate(() => ({
    exports: ["classify", "snOf", "displayName", "RecoveryClient", "BlufiClient", "WorkCardClient", "setLanguage", "crc32"]
      .filter((k) => typeof window.KL[k] !== "function"),
    bridge: Object.keys(window.KL.bridge).sort(),
    crc: window.KL.crc32(new TextEncoder().encode("123456789")),
    webBluetooth: typeof window.KL.webBluetooth.isAvailable,
  }));
  assert.deepEqual(facts.exports, []);
  assert.deepEqual(facts.bridge, ["BridgeConnection", "connect", "devices", "fromBase64", "scan", "state", "stopScan", "toBase64"]);
  assert.equal(facts.crc, 0xcbf43926);
  assert.equal(facts.webBluetooth, "function");
  assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused/.test(p)), []);
});

test("the device's font list and avatars are served", async () => {
  const facts = await page.evaluate(async () => {
    const text = await (await fetch("/kestrel/charset.txt")).text();
    const sizes = [];
    for (let n = 1; n <= 8; n++) {
      const img = new Image();
      img.src = `/kestrel/vela-avatars/avatar-0${n}.png`;
      await img.decode();
      sizes.push(`${img.naturalWidth}x${img.naturalHeight}`);
    }
    return { chars: [...text].length, sizes };
  });
  assert.equal(facts.chars, 6997);
  assert.deepEqual(facts.sizes, new Array(8).fill("96x156"));
});

test("scanning through the bridge finds and classifies the simulated Kestrels", async () => {
  const found = await page.evaluate(async () => {
    const { bridge, classify, snOf, classifyConnected } = window.KL;
    const state = await bridge.state();
    await bridge.scan(5);
    let list = [];
    for (let i = 0; i < 40; i++) {
      list = (await bridge.devices()).devices.filter((d) => classify(d.name, d.services));
      if (list.length >= 3) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    await bridge.stopScan();
    const modes = [];
    for (const d of list) {
      const conn = await bridge.connect(d.id);
      modes.push([classify(d.name, d.services), classifyConnected(conn), snOf(d.name, classify(d.name, d.services)) !== "" || classify(d.name, d.services) === "blufi"]);
      await conn.close();
    }
    return { supported: state.supported, modes: modes.sort() };
  });
  assert.equal(found.supported, true);
  assert.deepEqual(found.modes.map((m) => m[0]), ["blufi", "installer", "workcard"]);
  for (const [advertised, connected] of found.modes) assert.equal(connected, advertised);
});

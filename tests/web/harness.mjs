// Shared pieces of the page tests and the page benchmark: the substitute
// site, the simulated device, the application and Chromium, each started in
// a private folder on loopback with port 0.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const source = process.env.KESTREL_SOURCE;
const bin = process.env.KESTREL_BIN;
const require = createRequire(join(source, "package.json"));
const { chromium } = require("playwright-core");

export const BROWSER_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--no-first-run"];

// Starts a program and resolves with it once `pattern` matches its output.
function startUntil(args, pattern, { env = {}, stream = "stdout" } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(args[0], args.slice(1), {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`${args[0]} did not start: ${out}${err}`)), 20000);
    child.stdout.on("data", (c) => { out += c; check(); });
    child.stderr.on("data", (c) => { err += c; if (stream === "stderr") check(); });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${args[0]} exited with ${code}: ${err}`)); });
    function check() {
      const m = (stream === "stdout" ? out : err).match(pattern);
      if (m) { clearTimeout(timer); child.removeAllListeners("exit"); resolve({ child, match: m, log: () => err }); }
    }
  });
}

export class Workspace {
  constructor(name = "kestrel-page-") {
    this.dir = mkdtempSync(join(tmpdir(), name));
    this.children = [];
  }

  path(...parts) { return join(this.dir, ...parts); }

  async devsite(args = []) {
    const { child, match } = await startUntil([join(bin, "kestrel-devsite"), "-listen", "127.0.0.1:0", ...args],
      /(https?:\/\/127\.0\.0\.1:\d+)/);
    this.children.push(child);
    const origin = match[1];
    return {
      origin,
      control: (command) => fetch(origin + "/__control", { method: "POST", body: JSON.stringify(command) }),
    };
  }

  // A simulated device on a pseudo-terminal; `ports` is the line the
  // application takes from KESTREL_EXTRA_PORTS.
  async sim(args = [], name = "sim") {
    const flashFile = this.path(name + "-flash.bin");
    const { child, match } = await startUntil([join(bin, "kestrel-sim"), "--pty", "--flash-file", flashFile,
      "--replug-pause", "100", ...args], /^(\S+)\n/);
    this.children.push(child);
    const pty = match[1];
    return { pty, flashFile, ports: `${pty}=303a:1001:SIM${this.children.length}:Kestrel Sim` };
  }

  // The application, headless, with its own state folder and home.
  async app({ origin, env = {}, settings, state = "state" } = {}) {
    const stateDir = this.path(state);
    const home = this.path("home");
    mkdirSync(stateDir, { recursive: true });
    mkdirSync(home, { recursive: true });
    if (settings) writeFileSync(join(stateDir, "settings.json"), JSON.stringify(settings, null, 2));
    const args = [join(bin, "kestrel"), "-headless", "-state-dir", stateDir];
    if (origin) args.push("-origin", origin);
    const { child, match, log } = await startUntil(args, /(http:\/\/127\.0\.0\.1:\d+\/)/, {
      env: {
        HOME: home,
        XDG_CONFIG_HOME: join(home, ".config"),
        DBUS_SYSTEM_BUS_ADDRESS: "unix:path=" + this.path("no-bus"),
        KESTREL_ALLOW_STANDIN_FACTORY: "1",
        LANG: "C.UTF-8",
        // The update check never leaves this machine.
        KESTREL_RELEASE_MANIFEST: (origin || "http://127.0.0.1:9") + "/kestrel-desktop/latest.json",
        ...env,
      },
    });
    this.children.push(child);
    const url = match[1];
    return { child, url, log, stop: () => this.stop(child) };
  }

  async browser(options = {}) {
    const context = await chromium.launchPersistentContext(this.path("profile-" + this.children.length + "-" + Date.now()), {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: BROWSER_ARGS,
      viewport: { width: 1280, height: 860 },
      ...options,
    });
    this.contexts = (this.contexts || []).concat(context);
    return context;
  }

  stop(child) {
    if (child.exitCode !== null || child.signalCode) return Promise.resolve();
    return new Promise((resolve) => {
      child.once("exit", resolve);
      child.kill("SIGTERM");
      setTimeout(() => { if (child.exitCode === null) child.kill("SIGKILL"); }, 5000);
    });
  }

  async close() {
    for (const c of this.contexts || []) await c.close().catch(() => {});
    for (const c of this.children.reverse()) await this.stop(c);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Collects what a page must never produce: script errors and refusals by the
// content-security policy, other than the picture the substitute site keeps
// on another host on purpose (the policy must refuse it).
export const OFFSITE_PICTURE =
  /Loading the image 'https:\/\/cdn\.elsewhere\.invalid\/[^']*' violates the following Content Security Policy directive: "img-src/;

export function watchProblems(page) {
  const problems = [];
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const text = m.text();
    if (OFFSITE_PICTURE.test(text)) return;
    if (/Failed to load resource/.test(text)) return;
    problems.push("console: " + text);
  });
  return problems;
}

// A library folder with the given index, for plays the substitute site does
// not make (markup in a title, long prose, thousands of plays).
export function writeLibrary(dir, index) {
  mkdirSync(join(dir, "plays"), { recursive: true });
  writeFileSync(join(dir, "index.json"), JSON.stringify(index, null, 2));
}

export function makePlay(id, fields = {}) {
  const slug = fields.slug || `play-${id}`;
  return {
    id, slug, source: "community", revisionId: 1,
    title: { zh: `玩法 ${id}`, en: `Play ${id}` },
    description: { zh: `第 ${id} 号`, en: `Number ${id}` },
    instructions: { zh: "", en: "" }, changelog: { zh: "", en: "" },
    category: ["games", "productivity", "information", "learning", "media", "social", "developer"][id % 7],
    tags: [], supportedDevices: [], author: { name: `Author ${id % 37}`, avatar: "" },
    publishedAt: new Date(Date.UTC(2025, 0, 1) + id * 60000).toISOString().replace(".000", ""),
    downloads: (id * 7919) % 5000, hearts: (id * 31) % 400, favorites: 0, comments: (id * 13) % 90, views: 0,
    cover: "", thumb: "", gallery: [], firmware: { size: 70000, sha256: "ab".repeat(32), format: "esp-merged-0x0" },
    ready: false, downloadable: true,
    ...fields,
  };
}

export function makeIndex(origin, plays, extra = {}) {
  return {
    version: 1, origin, syncedAt: "2026-01-01T00:00:00Z", complete: true, taxonomy: "2026.1",
    categories: [
      { key: "games", icon: "✦", name: { zh: "游戏与互动", en: "Games" }, count: 0 },
      { key: "productivity", icon: "ϟ", name: { zh: "效率与工具", en: "Productivity" }, count: 0 },
      { key: "information", icon: "▤", name: { zh: "信息与展示", en: "Info" }, count: 0 },
      { key: "learning", icon: "◇", name: { zh: "学习与创作", en: "Learn" }, count: 0 },
      { key: "media", icon: "♪", name: { zh: "音乐与影像", en: "Media" }, count: 0 },
      { key: "social", icon: "◉", name: { zh: "活动与社交", en: "Social" }, count: 0 },
      { key: "developer", icon: "⌘", name: { zh: "开发者实验", en: "Dev" }, count: 0 },
    ],
    deviceCounts: {}, topics: [], recommendations: [], plays, ...extra,
  };
}

// Waits until `fn` (run in the page) returns something truthy.
export async function until(page, fn, arg, timeout = 30000) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 100 });
  return handle.jsonValue();
}

// The page's modules whose exports the tests reach. A module is loaded once
// per page, so an import from a test gets the instances the page runs.
const PAGE_MODULES = [
  "/lib/lang.js", "/lib/catalog.js", "/lib/phone.js", "/texts/index.js",
  "/shell/store.js", "/shell/api.js", "/shell/poll.js", "/shell/router.js", "/shell/dialogs.js", "/shell/topbar.js",
  "/shell/bluetooth.js", "/shell/community.js", "/views/plays.js", "/views/install.js", "/views/device.js",
  "/views/engagement.js", "/views/wireless.js", "/shell/actions.js",
];

// Runs fn(m, arg) in the page, where `m` holds the exports of the page's
// modules (the action table as `actions`, the state as `S`, `C`, `T`, `BLE`).
export function inPage(page, fn, arg) {
  return page.evaluate(`(async () => {
    const m = {};
    for (const path of ${JSON.stringify(PAGE_MODULES)}) Object.assign(m, await import(path));
    return (${fn.toString()})(m, ${JSON.stringify(arg ?? null)});
  })()`);
}

// Waits until fn(m, arg) of inPage returns something truthy, and answers it.
export async function untilIn(page, fn, arg, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await inPage(page, fn, arg).catch((e) => {
      // A page that is reloading or navigating has no modules for a moment.
      if (/context was destroyed|navigation/i.test(e.message)) return undefined;
      throw e;
    });
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const screenshotDir = process.env.KESTREL_SCREENSHOTS || "";

// The Device tab in Chromium against the real application, the substitute
// site and a simulated Kestrel beside another serial port: the USB card,
// backup, the backup list, factory restore, a local firmware file, the
// wireless-installer tile, remembered devices and the batch panel.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { Workspace, watchProblems, until, untilIn, inPage, screenshotDir, writeLibrary, makePlay, makeIndex } from "./harness.mjs";

const MAC = "aa:bb:cc:00:00:0a";
let ws, site, sim, app, context, page, problems;

before(async () => {
  ws = new Workspace("kestrel-tools-");
  site = await ws.devsite(["-plays", "12"]);
  // The device starts with a play on it, so that its backup can be written back.
  const image = ws.path("initial.bin");
  execFileSync(join(process.env.KESTREL_BIN, "kestrel-image"), ["make", "play", image, "--layout", "factory"]);
  sim = await ws.sim(["--mac", MAC, "--identity", "keys", "--flash-init", image], "dev");
  // A serial port that is not a Kestrel, with markup in its product name.
  const other = '/dev/ttyKESTRELOTHER0=1a86:7523:X1:<b data-action="reload">Serial</b>';
  mkdirSync(ws.path("lib"), { recursive: true });
  app = await ws.app({
    origin: site.origin,
    settings: { language: "en", libraryDir: ws.path("lib"), backupDir: ws.path("backups") },
    env: { KESTREL_EXTRA_PORTS: [sim.ports, other].join(";") },
  });
  context = await ws.browser();
  page = await context.newPage();
  problems = watchProblems(page);
  await page.goto(app.url + "#/device");
  await untilIn(page, ({ S }) => S.server && document.querySelector(".device-page"));
});

after(async () => {
  assert.deepEqual(problems, []);
  await ws?.close();
});

const shot = async (name) => { if (screenshotDir) await page.screenshot({ path: join(screenshotDir, name) }); };
const text = (sel) => page.textContent(sel);
const toastText = () => until(page, () => !document.getElementById("toast").hidden && document.getElementById("toast").textContent);

async function go(hash, ready) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await until(page, ready);
}

test("the USB card shows the Kestrel beside another serial port, and the tiles follow the bridge", async () => {
  await until(page, () => document.querySelector('.usb-card [data-usb-state="green"]'));
  assert.equal(await text(".usb-card .chip"), "Connected");
  assert.equal(await text(".usb-card .usb-line"), `Kestrel Sim · ${sim.pty}`);
  assert.equal(await page.evaluate(() => document.querySelector(".usb-icon").classList.contains("on")), true);
  const tiles = await page.$$eval(".tiles .tile b", (els) => els.map((e) => e.textContent));
  assert.deepEqual(tiles, ["Restore factory firmware", "Install the wireless installer", "Back up firmware", "Backups", "Set up Wi-Fi", "Install local firmware"]);
  // The Wi-Fi tile needs the Bluetooth bridge.
  const wifi = await inPage(page, ({ S, patch, render }) => {
    const was = S.server.ble;
    const tile = (ble) => {
      patch(S.server, { ble });
      render();
      const e = document.querySelector(".tiles .tile:nth-child(5)");
      return [e.tagName, !!e.disabled, e.textContent.includes("Needs Bluetooth")];
    };
    const on = tile(true);
    const off = tile(false);
    patch(S.server, { ble: was });
    render();
    return { on, off };
  });
  assert.deepEqual(wifi, { on: ["A", false, false], off: ["BUTTON", true, true] });
  assert.equal(await text("#my-devices"), "No device has been connected to this computer yet.");

  // Leaving the Device tab stops the listing; coming back starts it again.
  await go("#/settings", () => document.querySelector(".settings"));
  assert.equal(await inPage(page, ({ T }) => T.usbOn), false);
  await go("#/device", () => document.querySelector(".device-page"));
  assert.equal(await inPage(page, ({ T }) => T.usbOn), true);
});

test("the port listing never overlaps a slow answer", async () => {
  // Count listings in flight while each answer takes 4 s, longer than the interval.
  const peak = await page.evaluate(async () => {
    const real = window.fetch;
    let inFlight = 0, most = 0;
    window.fetch = async (url, init) => {
      if (!String(url).endsWith("/api/ports")) return real(url, init);
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 4000));
      try { return await real(url, init); } finally { inFlight--; }
    };
    await new Promise((r) => setTimeout(r, 9000));
    window.fetch = real;
    return most;
  });
  assert.equal(peak, 1);
});

test("the wireless-installer tile says so when the library has no installer play", async () => {
  await untilIn(page, ({ S }) => S.catalog);
  assert.equal(await inPage(page, ({ S }) => S.bySlug.has(S.server.installer)), false);
  await page.click('[data-action="tool-installer"]');
  assert.equal(await toastText(), "The library has no wireless installer. Update the library first.");
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
});

test("with the installer play in the library, its tile opens the install dialog with its warning", async () => {
  const lib = ws.path("installer-lib");
  const installer = makePlay(1, { slug: "community-bc6850b5", title: { zh: "无线安装器", en: "Wireless Installer" }, ready: true });
  writeLibrary(lib, makeIndex("http://127.0.0.1:9", [installer]));
  const other = await ws.app({ settings: { language: "en", libraryDir: lib }, state: "state-installer", origin: "http://127.0.0.1:9" });
  const p = await context.newPage();
  const pageProblems = watchProblems(p);
  await p.goto(other.url + "#/device");
  await untilIn(p, ({ S }) => S.catalog && document.querySelector(".device-page"));
  await p.click('[data-action="tool-installer"]');
  await untilIn(p, ({ S }) => S.modal === "flash" && document.querySelector("#modal-body .target"));
  assert.equal(await p.textContent("#modal-body .target b"), "Wireless Installer");
  assert.match(await p.textContent("#modal-body"), /After installing, the device goes into install mode/);
  await p.click('#modal-body [data-action="close-modal"]');
  assert.deepEqual(pageProblems, []);
  await p.close();
  await other.stop();
});

test("a backup waiting for a device: the waiting view, then Stop", async () => {
  const other = await ws.app({ origin: site.origin, settings: { language: "en" }, state: "state-waiting" });
  const p = await context.newPage();
  const pageProblems = watchProblems(p);
  await p.goto(other.url + "#/tools/backup");
  await until(p, () => document.querySelector('#job-body [data-action="backup-go"]'));
  await p.click('#job-body [data-action="backup-go"]');
  await until(p, () => document.querySelector('#job-body [data-stage="waiting"]') && /Waited [1-9]\d*s/.test(document.getElementById("job-body").textContent));
  const body = await p.textContent("#job-body");
  assert.match(body, /Waiting for the device/);
  assert.match(body, /Waited \d+s \(max 150s\)/);
  assert.match(body, /Do not unplug the device during the backup\./);
  assert.equal(await p.isVisible("#job-body .progress.moving"), true);
  await p.click('#job-body [data-action="restore-cancel"]');
  await until(p, () => document.querySelector('#job-body [data-action="backup-go"]'), null, 30000);
  assert.match(await p.textContent("#job-body"), /^Stopped/);
  assert.deepEqual(pageProblems, []);
  await p.close();
  await other.stop();
});

test("a full backup: running view, done with its file, the device remembered and listed", async () => {
  await go("#/tools/backup", () => document.querySelector('#job-body [data-action="backup-go"]'));
  assert.equal(await page.textContent("#backup-dir"), ws.path("backups"));
  await page.click('#job-body [data-action="backup-go"]');
  await until(page, () => document.querySelector('#job-body [data-action="restore-cancel"]') || /Backup complete/.test(document.getElementById("job-body").textContent), null, 30000);
  await until(page, () => /Backup complete/.test(document.getElementById("job-body").textContent), null, 180000);
  const body = await text("#job-body");
  assert.match(body, /Saved to .*\.bin/);
  assert.match(body, new RegExp(MAC));
  await shot("backup-done-en-1280.png");

  const remembered = await page.evaluate(() => JSON.parse(localStorage.getItem("plays-devices")));
  assert.equal(remembered.length, 1);
  assert.equal(remembered[0].mac, MAC);
  assert.equal(remembered[0].last, null);

  await page.click('a[href="#/tools/backups"]');
  await until(page, () => document.querySelector("#backups-list .backup-row"));
  const row = await text("#backups-list .backup-row");
  assert.match(row, /AA:BB:CC:00:00:0A/);
  assert.match(row, /Firmware backup/);
  assert.match(row, /8\.0 MB/);
});

test("writing a backup back to its device through the install dialog", async () => {
  await go("#/tools/backups", () => document.querySelector('#backups-list [data-action="backup-write"]'));
  await page.click('#backups-list [data-action="backup-write"]');
  await untilIn(page, ({ S }) => S.modal === "flash" && document.querySelector("#modal-body .ports"));
  assert.equal(await text("#modal-title"), "Write backup to device");
  assert.equal(await text("#modal-body .target b"), "Firmware backup · AA:BB:CC:00:00:0A");
  assert.equal(await text("#modal-body .agree span"), "I understand this replaces everything on the device.");
  await page.check(`#modal-body input[value="${sim.pty}"]`);
  await page.check('#modal-body input[data-action="flash-agree"]');
  await page.click('#modal-body [data-action="start-flash"]');
  await until(page, () => /Installed|Install failed/.test(document.getElementById("modal-body").textContent), null, 180000);
  assert.match(await text("#modal-body"), /Installed/, await text("#modal-body"));
  await page.click('#modal-body [data-action="close-modal"]');
  await untilIn(page, ({ S }) => S.modal === "");
});

test("deleting a backup asks first, then the reloaded list no longer holds it", async () => {
  await go("#/tools/backups", () => document.querySelector("#backups-list .backup-row"));
  const before = await page.$$eval("#backups-list .backup-row", (els) => els.length);
  await page.click('#backups-list [data-action="backup-delete"]');
  assert.equal(await text("#backups-list .notice"), "Delete this backup file? The report and identity copies from the same session are kept.");
  await page.click('#backups-list [data-action="backup-delete-cancel"]');
  assert.equal(await page.$$eval("#backups-list .backup-row", (els) => els.length), before);

  await page.click('#backups-list [data-action="backup-delete"]');
  await page.click('#backups-list [data-action="backup-delete"][data-confirmed="1"]');
  assert.equal(await toastText(), "Backup deleted");
  assert.equal(await page.$$eval("#backups-list .backup-row", (els) => els.length), before - 1);
});

test("a factory restore from the confirmation to done; Stop is gone once writing starts", async () => {
  await go("#/tools/restore", () => document.querySelector('#job-body [data-action="restore-confirm"]'));
  await page.uncheck("#r-full");
  await page.click('#job-body [data-action="restore-confirm"]');
  assert.equal(await text("#job-body .notice"), "Confirm only one Kestrel is connected. Do not unplug or quit during restore.");
  await page.click('#job-body [data-action="restore-unconfirm"]');
  assert.equal(await page.isVisible('#job-body [data-action="restore-go"]'), false);
  await page.click('#job-body [data-action="restore-confirm"]');
  // Sample the stage and the Stop button at every redraw.
  await page.evaluate(() => {
    window.__samples = [];
    new MutationObserver(() => {
      const stage = document.querySelector("#job-body [data-stage]");
      if (stage) window.__samples.push([stage.dataset.stage, !!document.querySelector('#job-body [data-action="restore-cancel"]')]);
    }).observe(document.getElementById("app"), { childList: true, subtree: true });
  });
  await page.click('#job-body [data-action="restore-go"]');
  await untilIn(page, ({ S }) => S.server.flash.kind === "restore" && S.server.flash.active);
  assert.equal(await page.isDisabled("#r-full"), true);
  assert.equal(await page.isDisabled("#r-variant"), true);
  await untilIn(page, ({ S }) => !S.server.flash.active, null, 240000);
  const job = await inPage(page, ({ S }) => S.server.flash);
  assert.equal(job.stage, "done", `${job.errorCode}: ${job.error}`);
  await until(page, () => /Restore complete/.test(document.getElementById("job-body").textContent));
  await shot("restore-done-en-1280.png");
  const samples = await page.evaluate(() => window.__samples);
  const fixed = samples.filter(([s]) => ["writing", "verifying", "cardid", "resetting"].includes(s));
  assert.ok(fixed.length > 0, JSON.stringify(samples));
  assert.ok(fixed.every(([, stop]) => !stop), JSON.stringify(samples));
  assert.ok(samples.some(([s, stop]) => !fixed.includes(s) && stop), JSON.stringify(samples));
  assert.equal(await page.isDisabled("#r-full"), false);

  await page.click('#job-body [data-action="restore-reset"]');
  await until(page, () => document.querySelector('#job-body [data-action="restore-confirm"]'));
});

test("installing a local firmware file through the install dialog", async () => {
  const file = ws.path("local play.bin");
  execFileSync(join(process.env.KESTREL_BIN, "kestrel-image"), ["make", "play", file, "--layout", "factory"]);
  await go("#/device", () => document.querySelector(".device-page"));
  await page.click('[data-action="tool-local"]');
  await untilIn(page, ({ S }) => S.modal === "flash" && document.querySelector("#modal-body .ports"));
  assert.equal(await text("#modal-title"), "Install local firmware");
  assert.match(await text("#modal-body .target"), /No file chosen.*merged ESP32-C3 image, written from 0x0, at most 8 MB/s);
  // The other port's product name is shown as text.
  assert.match(await text("#modal-body .ports"), /<b data-action="reload">Serial<\/b>/);
  assert.equal(await page.$$eval('#modal-body [data-action="reload"]', (els) => els.length), 0);
  await page.fill("#file-path", file);
  await page.check(`#modal-body input[value="${sim.pty}"]`);
  await page.check('#modal-body input[data-action="flash-agree"]');
  // The typed path survives redraws of the dialog.
  await page.waitForTimeout(1500);
  assert.equal(await page.inputValue("#file-path"), file);
  await page.click('#modal-body [data-action="start-flash"]');
  await until(page, () => /Installed|Install failed/.test(document.getElementById("modal-body").textContent), null, 120000);
  assert.match(await text("#modal-body"), /Installed/);
  assert.match(await text("#modal-body .target"), /local play\.bin/);
  await page.click('#modal-body [data-action="close-modal"]');
  await untilIn(page, ({ S }) => S.modal === "");
  const remembered = await inPage(page, ({ readDevices }) => readDevices());
  assert.equal(remembered.length, 1, "seen again: still one entry");
});

test("remembered devices: unreadable storage is an empty list, 20 at most, a device seen again moves up", async () => {
  const cases = [
    ["not json", "{oops", []],
    ["not a list", '{"mac":"x"}', []],
    ["malformed entries dropped", JSON.stringify([null, 5, { mac: 7 }, { mac: "m1", flash: 8, last: "x" }]), [{ mac: "m1", flash: "", last: null }]],
  ];
  for (const [name, stored, want] of cases) {
    const got = await inPage(page, ({ readDevices }, v) => { localStorage.setItem("plays-devices", v); return readDevices(); }, stored);
    assert.deepEqual(got.map(({ mac, flash, last }) => ({ mac, flash, last })), want, name);
  }
  await page.evaluate(() => localStorage.setItem("plays-devices", "{oops"));
  await go("#/settings", () => document.querySelector(".settings"));
  await go("#/device", () => document.getElementById("my-devices"));
  assert.equal(await text("#my-devices"), "No device has been connected to this computer yet.");

  const result = await inPage(page, ({ readDevices, rememberJobDevice: rememberDevice }) => {
    const list = [];
    for (let i = 0; i < 20; i++) list.push({ mac: `m${i}`, flash: "8MB", last: i === 5 ? { zh: "旧", en: "Old" } : null, at: "" });
    localStorage.setItem("plays-devices", JSON.stringify(list));
    rememberDevice({ kind: "backup", mac: "m5", flash: "" });
    const again = readDevices();
    rememberDevice({ kind: "restore", mac: "new", flash: "4MB" });
    return { again: again.slice(0, 2), after: readDevices().map((d) => d.mac) };
  });
  assert.deepEqual(result.again.map((d) => [d.mac, d.flash, d.last && d.last.en]), [["m5", "8MB", "Old"], ["m0", "8MB", null]]);
  assert.equal(result.after.length, 20);
  assert.equal(result.after[0], "new");
  assert.equal(result.after.includes("m19"), false);

  // A full store does not break the page.
  const ok = await inPage(page, ({ rememberJobDevice: rememberDevice }) => {
    const real = Storage.prototype.setItem;
    Storage.prototype.setItem = () => { throw new DOMException("full", "QuotaExceededError"); };
    try { rememberDevice({ kind: "backup", mac: "q", flash: "" }); return true; } catch { return false; } finally { Storage.prototype.setItem = real; }
  });
  assert.equal(ok, true);
  await page.click('#my-devices [data-action="forget-device"]');
  assert.equal(await inPage(page, ({ readDevices }) => readDevices().length), 19);
});

test("the batch panel: hidden until shown, then downloads the first screen", async () => {
  // The batch works on a synced library.
  await inPage(page, ({ api }) => api("sync/start", {}));
  await untilIn(page, ({ S }) => S.server.library.hasIndex && !S.server.sync.running, null, 120000);
  await go("#/settings", () => document.querySelector(".settings"));
  assert.equal(await page.isVisible("#batch-panel"), false);
  for (let i = 0; i < 5; i++) await page.click('[data-action="version-tap"]');
  await until(page, () => document.getElementById("batch-panel"));
  const n = await inPage(page, ({ S, batchSlugs }) => batchSlugs(S.catalog, S.byId).length);
  assert.ok(n > 0 && n <= 16);
  assert.match(await text("#batch-panel"), new RegExp(`firmware of the ${n} plays on the first screen`));
  await page.click('[data-action="batch-start"]');
  await until(page, () => /Finished \d+\/\d+/.test(document.getElementById("batch-panel").textContent), null, 120000);
  const b = await inPage(page, ({ S }) => S.server.batch);
  assert.match(await text("#batch-panel .batch-status"), new RegExp(`^Finished ${b.done}/${b.total}`));
  await shot("settings-batch-en-1280.png");
});

test("the backup folder: Saved only when the folder really changed", async () => {
  await go("#/tools/backup", () => document.getElementById("backup-path"));
  const original = ws.path("backups");
  const cases = [[ws.path("other backups"), true], [ws.path("other backups"), false], [original, true]];
  for (const [dir, saved] of cases) {
    await page.evaluate(() => { document.getElementById("toast").hidden = true; });
    await page.fill("#backup-path", dir);
    await page.click('[data-action="choose-backup"]');
    await untilIn(page, ({ S }, d) => S.server.restore.backupDir === d && !S.busy.dir, dir);
    const shown = await page.evaluate(() => !document.getElementById("toast").hidden && document.getElementById("toast").textContent);
    assert.equal(shown, saved ? "Saved" : false, dir);
    assert.equal(await text("#backup-dir"), dir);
  }
});

test("screenshots: the Device tab and its pages in both languages", { skip: !screenshotDir }, async () => {
  await page.evaluate((mac) => {
    localStorage.setItem("plays-devices", JSON.stringify([{ mac, flash: "8MB", last: { zh: "霓虹贪吃蛇", en: "Neon Snake" }, at: new Date().toISOString() }]));
    document.getElementById("toast").hidden = true;
  }, MAC);
  for (const lang of ["en", "zh"]) {
    await inPage(page, ({ api, poll }, l) => api("settings", { language: l }).then(() => poll(true)), lang);
    await until(page, (l) => document.documentElement.lang === l, lang === "zh" ? "zh-CN" : "en");
    for (const [width, height] of [[980, 680], [1280, 860]]) {
      await page.setViewportSize({ width, height });
      for (const [hash, name] of [["#/device", "device"], ["#/tools/restore", "restore"], ["#/tools/backups", "backups"]]) {
        await go(hash, () => document.querySelector('.usb-card [data-usb-state="green"]') || document.querySelector("#backups-list .backup-row, #backups-list p"));
        await page.waitForTimeout(300);
        await shot(`${name}-${lang}-${width}.png`);
      }
    }
  }
  await page.setViewportSize({ width: 1280, height: 860 });
  await inPage(page, ({ api }) => api("settings", { language: "en" }));
});

// From an empty library to a play on a simulated Kestrel, through the page
// only: the substitute community site, two simulated devices on
// pseudo-terminals and the real application, driven in Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Workspace, watchProblems, until, untilIn, inPage, screenshotDir } from "./harness.mjs";

let ws, site, good, wrong, app, context, page, problems;
// Two names for one port: the application reports a conflict.
const CONFLICT = "/dev/ttyKESTRELCONFLICT=303a:1001:C1:Twin A;/dev/ttyKESTRELCONFLICT=1a86:7523:C2:Twin B";

before(async () => {
  ws = new Workspace("kestrel-install-");
  site = await ws.devsite(["-plays", "12"]);
  good = await ws.sim(["--mac", "aa:bb:cc:00:00:01"], "good");
  // A chip that is not an ESP32-C3.
  wrong = await ws.sim(["--chip-id", "9", "--mac", "aa:bb:cc:00:00:02"], "wrong");
  app = await ws.app({
    origin: site.origin,
    settings: { language: "en" },
    env: { KESTREL_EXTRA_PORTS: [good.ports, wrong.ports, CONFLICT].join(";") },
  });
  context = await ws.browser();
  page = await context.newPage();
  problems = watchProblems(page);
  await page.goto(app.url);
  await untilIn(page, ({ S }) => S.server && document.getElementById("app").children.length);
});

after(async () => {
  assert.deepEqual(problems, []);
  await ws?.close();
});

const shot = async (name) => { if (screenshotDir) await page.screenshot({ path: join(screenshotDir, name) }); };

test("sync from an empty library: online grid, folder, pill, then the sync dialog", async () => {
  // Without a library the catalog comes from the site.
  await until(page, () => document.querySelectorAll("#grid .card").length > 0);
  assert.equal(await page.isVisible('.page-head [data-action="refresh-catalog"]'), true);

  await page.evaluate(() => { location.hash = "#/settings"; });
  await until(page, () => document.getElementById("lib-path"));
  assert.equal(await page.textContent(".settings .kv dd"), "Online (default)");
  await page.fill("#lib-path", ws.path("lib"));
  await page.click('[data-action="choose-dir"]');
  await until(page, () => document.getElementById("toast").textContent === "Library folder updated");
  await untilIn(page, ({ S }) => S.server.library.configured);

  await page.click('.settings [data-action="start-sync"]');
  // No index yet: the pill shows the progress, no dialog opens.
  await until(page, () => document.querySelector("#topright .pill"));
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
  await untilIn(page, ({ S }) => S.server.library.hasIndex && !S.server.sync.running, null, 90000);
  await until(page, () => !document.querySelector("#topright .pill"));

  // An update with an index opens the dialog; Stop ends it stopped, with
  // Continue to start again.
  await site.control({ latencyMs: 400 });
  await page.click('.settings [data-action="start-sync"]');
  await untilIn(page, ({ S }) => S.modal === "sync" && document.querySelector('#modal-body [data-action="cancel-sync"]'));
  assert.equal(await page.textContent("#modal-title"), "Updating…");
  await page.click('#modal-body [data-action="cancel-sync"]');
  await until(page, () => document.getElementById("modal-title").textContent === "Update stopped", null, 30000);
  await site.control({ latencyMs: 0 });
  await page.click('#modal-body [data-action="start-sync"]');
  await until(page, () => document.getElementById("modal-title").textContent === "Update complete", null, 90000);
  assert.match(await page.textContent("#modal-body"), /0 added · 0 updated/);
  await page.click('#modal-body [data-action="close-modal"]');
  assert.equal(await inPage(page, ({ S }) => S.modal), "");

  await page.evaluate(() => { location.hash = "#/"; });
  await until(page, () => document.querySelectorAll("#grid .card").length > 0);
  assert.equal(await page.isVisible('.page-head [data-action="refresh-catalog"]'), false);
});

function installable() {
  return inPage(page, ({ S }) => S.catalog.plays.find((p) => p.downloadable && !p.removed && !p.ready
    && p.firmware && p.firmware.format === "esp-merged-0x0").slug);
}

test("install a play: firmware fetch, port choice, agreement, progress and done", async () => {
  const slug = await installable();
  await page.evaluate((s) => { location.hash = "#/play/" + encodeURIComponent(s); }, slug);
  await until(page, () => document.querySelector(".dialog.detail"));
  const button = `.dialog.detail [data-install-slug="${slug}"]`;
  assert.equal(await page.textContent(button), "Install via USB");
  assert.equal(await page.getAttribute(button, "title"), "Not downloaded");
  await page.click(button);
  await untilIn(page, ({ S }) => S.modal === "flash");
  // The fetch finishes on its own; the port step follows with a scan.
  await until(page, () => document.querySelector("#modal-body .ports"), null, 60000);
  assert.equal(await inPage(page, ({ S }, s) => S.bySlug.get(s).ready, slug), true);

  const rows = await page.$$eval("#modal-body .port", (els) => els.map((e) => ({
    text: e.textContent.replace(/\s+/g, " ").trim(),
    disabled: e.querySelector("input").disabled,
    checked: e.querySelector("input").checked,
  })));
  assert.equal(rows.length, 3);
  const conflict = rows.find((r) => r.text.includes("ttyKESTRELCONFLICT"));
  assert.equal(conflict.disabled, true, JSON.stringify(rows));
  assert.match(conflict.text, /^Port conflict/);
  assert.match(await page.textContent("#modal-body"), /Several devices share one port name/);
  // Two recommended devices: nothing chosen for the user.
  assert.equal(rows.filter((r) => r.checked).length, 0);
  assert.ok(rows.filter((r) => !r.disabled).every((r) => /303a:1001.*ESP32-C3/.test(r.text)), JSON.stringify(rows));
  const install = '#modal-body [data-action="start-flash"]';
  assert.equal(await page.isDisabled(install), true);

  await page.check(`#modal-body input[value="${good.pty}"]`);
  assert.equal(await page.isDisabled(install), true, "not agreed yet");
  await page.check('#modal-body input[data-action="flash-agree"]');
  assert.equal(await page.isDisabled(install), false);
  await page.click(install);
  // Until a poll shows the job, the dialog holds on its own.
  await page.keyboard.press("Escape");
  assert.equal(await inPage(page, ({ S }) => S.modal), "flash");

  // While the job runs the dialog stays, whatever the user presses.
  await untilIn(page, ({ S }) => S.server.flash.active || S.server.flash.stage === "done");
  await page.keyboard.press("Escape");
  if (await inPage(page, ({ S }) => S.server.flash.active)) {
    assert.equal(await page.isVisible(".dialog .dialog-head .close"), false);
  }
  assert.equal(await inPage(page, ({ S }) => S.modal), "flash");
  await until(page, () => /Installed/.test(document.getElementById("modal-body").textContent), null, 120000);
  assert.equal(await inPage(page, ({ S }) => S.server.flash.slug), slug);
  await shot("install-done-en-1280.png");

  // The device now holds the play's image.
  const firmware = readFileSync(ws.path("lib", "plays", slug, "firmware.bin"));
  const flash = readFileSync(good.flashFile);
  assert.ok(flash.subarray(0x10000, firmware.length).equals(firmware.subarray(0x10000)), "app region differs");

  await page.click('#modal-body [data-action="close-modal"]');
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
  // Closing reset the job on the server.
  await untilIn(page, async ({ api }) => (await api("state")).flash.stage === "idle");
  return slug;
});

test("a device that is not a Kestrel is refused with its text, and Retry goes back to the ports", async () => {
  const slug = await inPage(page, ({ S }) => S.catalog.plays.find((p) => p.ready).slug);
  await page.evaluate((s) => { location.hash = "#/play/" + encodeURIComponent(s); }, slug);
  await until(page, () => document.querySelector(".dialog.detail"));
  await page.click(`.dialog.detail [data-install-slug="${slug}"]`);
  // Ready firmware: straight to the ports.
  await until(page, () => document.querySelector("#modal-body .ports"));
  await page.check(`#modal-body input[value="${wrong.pty}"]`);
  await page.check('#modal-body input[data-action="flash-agree"]');
  await page.click('#modal-body [data-action="start-flash"]');
  await until(page, () => /Install failed/.test(document.getElementById("modal-body").textContent), null, 60000);
  assert.match(await page.textContent("#modal-body .error-text"), /^Detected chip is not ESP32-C3 \(not an Kestrel\)\.$/);
  await page.click('#modal-body [data-action="flash-retry"]');
  await until(page, () => document.querySelector("#modal-body .ports"));
  await page.click('#modal-body [data-action="close-modal"]');
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
});

test("a throttled firmware server: the fetch step shows the wait with its countdown", async () => {
  const slug = await installable();
  await site.control({ faults: [{ pattern: "/files/", kind: "status", status: 429, retryAfter: "4", times: 100 }] });
  await page.evaluate((s) => { location.hash = "#/play/" + encodeURIComponent(s); }, slug);
  await until(page, () => document.querySelector(".dialog.detail"));
  await page.click(`.dialog.detail [data-install-slug="${slug}"]`);
  await until(page, () => document.querySelector('#modal-body [data-action="fetch-retry"]'), null, 60000);
  const text = () => page.textContent("#modal-body .error-text");
  const first = await text();
  assert.match(first, /^Firmware server busy\. Try again in \d+:\d\d\.$/);
  // The countdown runs down with the polls.
  await until(page, (f) => document.querySelector("#modal-body .error-text").textContent !== f, first, 5000);
  await site.control({ clearFaults: true });
  await page.click('#modal-body [data-action="close-modal"]');
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
});

test("another device job running: the install is refused with the busy text", async () => {
  // A backup with no device attached waits for one.
  const other = await ws.app({ origin: site.origin, settings: { language: "en", libraryDir: ws.path("lib") }, state: "state-busy" });
  const p = await context.newPage();
  const pageProblems = watchProblems(p);
  await p.goto(other.url);
  await untilIn(p, ({ S }) => S.server && document.querySelector("#grid .card"));
  await inPage(p, ({ api }) => api("firmware-backup/start", {}));
  await untilIn(p, ({ S }) => S.server.flash.active);
  await p.click('#grid .card [data-action="flash"]');
  await until(p, () => !document.getElementById("toast").hidden);
  assert.equal(await p.textContent("#toast"), "Another task is running. Try again later.");
  assert.equal(await inPage(p, ({ S }) => S.modal), "");
  await inPage(p, ({ api }) => api("restore/cancel", {}));
  assert.deepEqual(pageProblems, []);
  await p.close();
  await other.stop();
});

test("screenshots: the Plays page, a play and the install dialog in both languages and sizes", { skip: !screenshotDir }, async () => {
  const slug = await inPage(page, ({ S }) => S.catalog.plays.find((p) => p.ready).slug);
  for (const lang of ["en", "zh"]) {
    await inPage(page, ({ api, poll }, l) => api("settings", { language: l }).then(() => poll(true)), lang);
    await until(page, (l) => document.documentElement.lang === l, lang === "zh" ? "zh-CN" : "en");
    for (const [width, height] of [[980, 680], [1280, 860]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => { location.hash = "#/"; });
      await untilIn(page, ({ S }) => !S.detail.slug && document.querySelector("#grid .card"));
      await page.waitForTimeout(300);
      await shot(`plays-${lang}-${width}.png`);
      await page.evaluate((s) => { location.hash = "#/play/" + encodeURIComponent(s); }, slug);
      await until(page, () => document.querySelector(".dialog.detail"));
      await shot(`detail-${lang}-${width}.png`);
      await page.click(`.dialog.detail [data-install-slug="${slug}"]`);
      await until(page, () => document.querySelector("#modal-body .ports"));
      await page.check(`#modal-body input[value="${good.pty}"]`);
      await shot(`install-${lang}-${width}.png`);
      await page.click('#modal-body [data-action="close-modal"]');
      await untilIn(page, ({ S }) => S.modal === "");
    }
  }
  await page.setViewportSize({ width: 1280, height: 860 });
  await inPage(page, ({ api }) => api("settings", { language: "en" }));
});

// The Bluetooth pages in Chromium against the real application, its
// simulated Kestrels (steered through their control file) and the
// substitute community site over HTTPS, whose test authority the
// application and, through it, the simulated installer trust.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { deflateSync } from "node:zlib";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Workspace, watchProblems, until, untilIn, inPage, screenshotDir } from "./harness.mjs";

// A route removed while its answer is on the way is already settled; the
// late fulfil has nothing left to do.
const settled = () => undefined;

let ws, site, simDir, app, context, page, problems;
// The site's play whose app is too large for a wireless install.
const LARGE_APP = 1011;

// The simulated devices read this file at every connection.
function control(doc) {
  writeFileSync(join(simDir, "sim-ble.json"), JSON.stringify(doc));
}
const BASE = { timing: { connect: 50, wifiScan: 100, wifiJoin: 200, verify: 100, restart: 600 } };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function deviceFile(name) {
  const f = join(simDir, name + ".json");
  return existsSync(f) ? JSON.parse(readFileSync(f, "utf8")) : {};
}

before(async () => {
  ws = new Workspace("kestrel-ble-page-");
  const ca = ws.path("site-ca.pem");
  site = await ws.devsite(["-plays", "12", "-tls-ca", ca, "-large-app", String(LARGE_APP)]);
  simDir = ws.path("sim");
  mkdirSync(simDir);
  control(BASE);
  mkdirSync(ws.path("lib"));
  app = await ws.app({
    origin: site.origin,
    settings: { language: "en", libraryDir: ws.path("lib") },
    env: { KESTREL_SIM_BLE: simDir, KESTREL_EXTRA_CA: ca },
  });
  context = await ws.browser();
  page = await context.newPage();
  problems = watchProblems(page);
  await page.goto(app.url + "#/device");
  await untilIn(page, ({ S }) => S.server && window.KL);
});

after(async () => {
  assert.deepEqual(problems, []);
  await ws?.close();
});

const shot = async (name) => {
  if (!screenshotDir) return;
  await page.evaluate(() => { document.getElementById("toast").hidden = true; });
  await page.screenshot({ path: join(screenshotDir, name) });
};
const go = (hash) => page.evaluate((h) => { location.hash = h; }, hash);
const bodyText = (sel = "#app") => page.evaluate((s) => document.querySelector(s).textContent.replace(/\s+/g, " "), sel);

async function leaveDevices() {
  await inPage(page, ({ dropLink }) => dropLink());
  await go("#/settings");
}

test("nearby devices: labels, modes and serials; scanning stops when the tab is left", async () => {
  await go("#/device");
  await until(page, () => document.querySelectorAll("#ble-panel .ble-row").length === 3);
  const rows = await page.$$eval("#ble-panel .ble-row", (els) => els.map((e) => e.textContent.replace(/\s+/g, " ").trim()));
  for (const want of [/^Kestrel A1B2C3D4E5F6 SN A1B2C3D4E5F6 · -\d+ dBm Install mode$/,
    /^Vela Card_A1B2C3D4E5F6 SN A1B2C3D4E5F6 · -\d+ dBm Work card$/, /^Tavrin Kestrel -\d+ dBm Wi-Fi setup$/]) {
    assert.equal(rows.filter((r) => want.test(r)).length, 1, `${want} in ${JSON.stringify(rows)}`);
  }
  await shot("ble-nearby-en-1280.png");
  assert.equal(await inPage(page, ({ BLE }) => !!BLE.scanTimer), true);

  // The bridge stops scanning as soon as the page leaves the tab.
  await go("#/settings");
  assert.equal(await inPage(page, ({ BLE }) => BLE.scanTimer), 0);
  await until(page, async () => !(await KL.bridge.state()).scanning);
  await go("#/device");
  await until(page, async () => (await KL.bridge.state()).scanning);
});

test("the Wireless install button: only with Bluetooth, never for the installer play, removed or unobtainable plays", async () => {
  const shown = await inPage(page, ({ S, patch, wirelessButtonHtml }) => {
    const base = { slug: "some-play", ready: false, downloadable: true, removed: false };
    const cases = {
      downloadable: base, ready: { ...base, downloadable: false, ready: true }, installer: { ...base, slug: S.server.installer },
      removed: { ...base, removed: true }, unobtainable: { ...base, downloadable: false },
    };
    const out = {};
    for (const [k, p] of Object.entries(cases)) out[k] = wirelessButtonHtml(p) !== "";
    const ble = S.server.ble;
    patch(S.server, { ble: false });
    out.noBluetooth = wirelessButtonHtml(base) !== "";
    patch(S.server, { ble });
    return out;
  });
  assert.deepEqual(shown, { downloadable: true, ready: true, installer: false, removed: false, unobtainable: false, noBluetooth: false });
});

test("outside text is shown as text: an advertised name and an SSID with markup", async () => {
  const evil = '<img src=x id=pwned>';
  // An advertiser with markup in its name, beside the real list.
  await page.route("**/api/ble/devices", async (route) => {
    const res = await route.fetch().catch(settled);
    if (!res) return;
    const body = await res.json();
    body.devices.push({ id: "66:66:66:66:66:66", name: evil, rssi: -70, services: ["0000fff0-0000-1000-8000-00805f9b34fb"] });
    await route.fulfill({ response: res, json: body }).catch(settled);
  });
  await go("#/device");
  await until(page, () => document.querySelectorAll("#ble-panel .ble-row").length === 4);
  assert.equal(await page.$("#pwned"), null);
  assert.ok((await bodyText("#ble-panel")).includes(evil));
  await page.unroute("**/api/ble/devices");

  control({ ...BASE, networks: [{ ssid: "<b id=ssid-pwned>Lab</b>", password: "pw-123456", rssi: -40, auth: 3 }] });
  await go("#/device/installer?id=" + encodeURIComponent("5A:1E:00:00:00:01"));
  await untilIn(page, ({ BLE }) => BLE.rec && BLE.rec.connected);
  await page.click('[data-action="wifi-scan"]');
  await until(page, () => document.querySelector(".wifi-row"));
  assert.equal(await page.$("#ssid-pwned"), null);
  assert.equal(await page.textContent(".wifi-row .wifi-ssid"), "<b id=ssid-pwned>Lab</b>");
  control(BASE);
  await leaveDevices();
});

test("install mode: device line, joining Wi-Fi (wrong password, then right), remembered without the password", async () => {
  await go("#/device/installer?id=" + encodeURIComponent("5A:1E:00:00:00:01"));
  await untilIn(page, ({ BLE }) => BLE.rec && BLE.rec.connected);
  assert.match(await bodyText(".ble-facts"), /SN A1B2C3D4E5F6 · Installer v\d+\.\d+ · Protocol 4 · Flash 8 MiB/);
  await page.click('[data-action="wifi-scan"]');
  await until(page, () => document.querySelectorAll(".wifi-row").length >= 3);
  const ssids = await page.$$eval(".wifi-row .wifi-ssid", (els) => els.map((e) => e.textContent));
  assert.equal(ssids[0], "Kestrel Lab", "strongest first and picked");
  assert.equal(ssids.filter((s) => s === "Kestrel Lab").length, 1);
  assert.match(await bodyText(".wifi-list"), /Corner Café -\d+ dBm · Open network/);

  await page.fill("#wifi-pass", "wrong-password");
  await page.click('[data-action="wifi-join"][data-kind="rec"]');
  await until(page, () => document.querySelector(".wifi-picker .error-text"), null, 40000);
  assert.equal(await page.inputValue("#wifi-pass"), "", "the password is not kept after a try");

  await page.fill("#wifi-pass", "kestrel-lab");
  await page.click('[data-action="wifi-join"][data-kind="rec"]');
  await untilIn(page, ({ BLE }) => BLE.rec.status && BLE.rec.status.state === 6, null, 40000);
  await until(page, () => /Connected to Kestrel Lab/.test(document.getElementById("ble-page").textContent));
  assert.equal(await page.isVisible("text=Go to community"), true);

  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("plays-ble-devices")));
  assert.equal(stored[0].id, "5A:1E:00:00:00:01");
  assert.equal(stored[0].wifi, "Kestrel Lab");
  assert.equal(stored[0].mode, "installer");
  const everything = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(!everything.includes("kestrel-lab") && !everything.includes("wrong-password"), everything);
  assert.deepEqual(deviceFile("installer").installer.wifi, { ssid: "Kestrel Lab", password: "kestrel-lab", joined: true });
  await leaveDevices();
});

test("Wi-Fi setup tool: steps, a wrong password with its text, a retry on the same link, remembered network only", async () => {
  await go("#/tools/blufi");
  await until(page, () => document.querySelector('#bf-body [data-action="ble-open"]'));
  assert.match(await bodyText("#bf-body"), /The device is on and shows the Wi-Fi setup screen/);
  await page.click('#bf-body [data-action="ble-open"]');
  await untilIn(page, ({ BLE }) => BLE.blufi.stage === "wifi" && BLE.picker.list, null, 40000);
  assert.equal(await inPage(page, ({ BLE }) => BLE.link.conn.mtu <= 128), true);
  await page.click('.wifi-row:has-text("Home 2.4G")');
  await page.fill("#wifi-pass", "not the password");
  await page.click('[data-action="wifi-join"][data-kind="blufi"]');
  await untilIn(page, ({ BLE }) => BLE.blufi.stage === "failure", null, 60000);
  const failure = await bodyText("#bf-body");
  assert.match(failure, /Wi-Fi setup failed/);
  assert.ok(await page.isVisible('[data-action="bf-retry"]'), failure);

  await page.click('[data-action="bf-retry"]');
  await page.fill("#wifi-pass", "correct horse");
  await page.click('[data-action="wifi-join"][data-kind="blufi"]');
  await untilIn(page, ({ BLE }) => BLE.blufi.stage === "success", null, 60000);
  assert.match(await bodyText("#bf-body"), /The device joined Home 2\.4G\./);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("plays-ble-devices")));
  assert.equal(stored[0].mode, "blufi");
  assert.equal(stored[0].wifi, "Home 2.4G");
  const everything = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(!everything.includes("correct horse") && !everything.includes("not the password"));
  assert.equal(await inPage(page, ({ BLE }) => BLE.picker.password), "");
  await leaveDevices();
});

test("remembered devices: rows with their facts; one not nearby is refused by name; damaged storage is an empty list", async () => {
  await page.evaluate(() => {
    localStorage.setItem("plays-ble-devices", JSON.stringify([
      { id: "77:77:77:77:77:77", name: "Old <i>Kestrel</i>", sn: "a1a1a1a1a1a1", mode: "installer", at: 1 },
      { id: 5, mode: "installer" }, "junk", null,
      { id: "5A:1E:00:00:00:02", name: "Tavrin Kestrel", sn: "", mode: "blufi", at: 2, wifi: "Home 2.4G", play: "Snake" },
    ]));
  });
  await go("#/device");
  await untilIn(page, ({ BLE }) => document.querySelectorAll(".ble-remembered-row").length === 2 && BLE.devices.length === 3);
  await until(page, () => /Nearby/.test(document.querySelector('.ble-remembered-row[data-id="5A:1E:00:00:00:02"]').textContent));
  assert.match(await bodyText('.ble-remembered-row[data-id="5A:1E:00:00:00:02"]'), /Wi-Fi setup · Wi-Fi Home 2\.4G · Last play Snake/);
  await page.click('.ble-remembered-row[data-id="77:77:77:77:77:77"] [data-action="ble-remembered-connect"]');
  assert.equal(await page.textContent("#toast"),
    "Old <i>Kestrel</i> is not nearby. Turn it off, then hold power + Up to enter install mode.");
  assert.equal(await page.evaluate(() => location.hash), "#/device");
  await page.click('.ble-remembered-row[data-id="77:77:77:77:77:77"] [data-action="ble-remembered-remove"]');
  await until(page, () => document.querySelectorAll(".ble-remembered-row").length === 1);

  for (const damaged of ["{not json", "42", '{"id":"x"}']) {
    await page.evaluate((v) => localStorage.setItem("plays-ble-devices", v), damaged);
    await go("#/settings");
    await go("#/device");
    await until(page, () => document.querySelector("#ble-panel"));
    assert.equal(await page.$$eval(".ble-remembered-row", (els) => els.length), 0, damaged);
  }
  await page.evaluate(() => localStorage.removeItem("plays-ble-devices"));
});

const CARD = "5A:1E:00:00:00:03";
const AVATAR_FILE = join(process.env.KESTREL_SOURCE, "web", "kestrel", "vela-avatars", "avatar-03.png");

async function openEditor() {
  await go("#/device/kestrel?id=" + encodeURIComponent(CARD));
  await untilIn(page, ({ BLE }) => BLE.editor && BLE.editor.stage === "ready" && BLE.charset !== undefined, null, 40000);
}

// Chooses a file in the cropper until `taken` holds in the page. A poll that
// redraws the dialog between choosing the file and its change event loses
// the choice now and then; choose again then.
async function chooseFile(file, taken) {
  for (let i = 0; ; i++) {
    await page.setInputFiles("#crop-file", file);
    try {
      await untilIn(page, taken, null, 10000);
      return;
    } catch (e) {
      if (i === 2) throw e;
    }
  }
}

async function crop(target) {
  await page.click(`[data-action="crop-open"][data-target="${target}"]`);
  await untilIn(page, ({ S }) => S.modal === "crop" && document.getElementById("crop-file"));
  await chooseFile(AVATAR_FILE, ({ BLE }) => BLE.crop && BLE.crop.bitmap);
  await page.click('[data-action="crop-use"]');
  await untilIn(page, ({ S }) => S.modal === "");
}

test("profile editor: defaults, refusals that never reach the device, undo", async () => {
  await openEditor();
  const values = await page.evaluate(() => ["ed-name", "ed-job", "ed-intro", "ed-tune", "ed-sleep", "ed-volume"]
    .map((id) => document.getElementById(id).value));
  assert.deepEqual(values, ["Tavrin", "", "探索 AI 的无限可能", "kestrel:d=4,o=5,b=120:c,e,g,c6", "5", "50"]);

  const before = JSON.stringify(deviceFile("workcard"));
  const cases = [
    [{ "ed-volume": "101" }, "ed-settings-send", "Volume must be a whole number from 0 to 100."],
    [{ "ed-volume": "50", "ed-sleep": "1.5" }, "ed-settings-send", "Sleep time must be a whole number of at least 0."],
    [{ "ed-job": "" }, "ed-preview", "Enter a title."],
    [{ "ed-job": "Maker", "ed-name": "x".repeat(48) }, "ed-preview", "The name can be at most 47 bytes."],
    [{ "ed-name": "Tavrin", "ed-intro": "一二三四五六七八九十一二三四五六" }, "ed-preview", "The intro can be at most 15 characters and 45 bytes."],
    [{ "ed-intro": "Hi，there☃" }, "ed-preview", /Intro has characters the device font lacks: “，” “☃”.*use ","/],
    [{ "ed-tune": "   " }, "ed-tune-send", "The tune is empty."],
  ];
  for (const [fields, action, want] of cases) {
    for (const [id, v] of Object.entries(fields)) await page.fill("#" + id, v);
    await page.click(`[data-action="${action}"]`);
    const shown = await page.textContent("#ble-page .error-text");
    if (want instanceof RegExp) assert.match(shown, want);
    else assert.equal(shown, want);
    assert.equal(await inPage(page, ({ BLE }) => BLE.editor.draft.dirty.profile), false);
  }
  assert.equal(JSON.stringify(deviceFile("workcard")), before, "nothing reached the device");

  await page.fill("#ed-intro", "Hello");
  await page.click('[data-action="ed-preview"]');
  assert.equal(await page.textContent(".card-preview .card-title"), "Maker");
  assert.equal(await inPage(page, ({ BLE }) => BLE.editor.draft.dirty.profile), true);
  await page.click('[data-action="ed-undo"]');
  assert.equal(await inPage(page, ({ BLE }) => [BLE.editor.draft.title, BLE.editor.draft.dirty.profile].join("|")), "|false");
  assert.equal(await page.inputValue("#ed-job"), "");
  await leaveDevices();
});

// A PNG whose header claims 10000 × 6000 pixels; the page must refuse it
// before making a bitmap of it.
function hugePng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4); head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const tail = Buffer.alloc(4); tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(10000, 0); ihdr.writeUInt32BE(6000, 4); ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.alloc(30001))), chunk("IEND", Buffer.alloc(0))]);
}

test("the cropper refuses a picture over 50 megapixels", async () => {
  await openEditor();
  await page.click('[data-action="crop-open"][data-target="full"]');
  await untilIn(page, ({ S }) => S.modal === "crop" && document.getElementById("crop-file"));
  await chooseFile({ name: "huge.png", mimeType: "image/png", buffer: hugePng() }, () => document.querySelector("#modal-body .error-text"));
  assert.equal(await page.textContent("#modal-body .error-text"), "This picture is too large (over 50 megapixels). Choose another.");
  assert.equal(await inPage(page, ({ BLE }) => BLE.crop.bitmap), null);
  await inPage(page, ({ closeModal }) => closeModal());
  await leaveDevices();
});

test("profile sync: an avatar failure after the profile keeps avatar and picture pending and stores the profile", async () => {
  // Images end with status 0x17 on the device.
  control({ ...BASE, workcard: { status: { 2: 0x17 } } });
  await openEditor();
  await page.fill("#ed-name", "Ada");
  await page.fill("#ed-job", "Maker");
  await page.fill("#ed-intro", "Hello there");
  await page.click('[data-action="ed-preview"]');
  await crop("avatar");
  await crop("full");
  const full = await inPage(page, ({ BLE }) => Array.from(BLE.editor.draft.full.subarray(0, 4)).concat(BLE.editor.draft.full.length));
  assert.deepEqual(full.slice(0, 2), [0xff, 0xd8]);
  assert.ok(full[4] <= 124 * 1024);
  await shot("ble-editor-en-1280.png");

  await page.click('[data-action="ed-sync"]');
  await untilIn(page, ({ BLE }) => !BLE.editor.busy && (BLE.editor.error || BLE.editor.message), null, 60000);
  assert.match(await page.textContent("#ble-page .error-text"), /couldn't decode the image/);
  assert.deepEqual(await inPage(page, ({ BLE }) => BLE.editor.draft.dirty), { profile: false, avatar: true, picture: true });
  const sn = await inPage(page, ({ BLE }) => BLE.editor.sn);
  await untilIn(page, async ({ api }, s) => ((await api("kestrel/load", { sn: s })).record || {}).title === "Maker", sn);
  const stored = await inPage(page, ({ api }, s) => api("kestrel/load", { sn: s }), sn);
  assert.equal(stored.record.name, "Ada");
  assert.equal(stored.record.avatar, undefined);

  // On a new connection the stored profile comes back; the pictures are
  // chosen again and go through.
  control(BASE);
  await leaveDevices();
  await openEditor();
  assert.deepEqual(await page.evaluate(() => ["ed-name", "ed-job", "ed-intro"].map((id) => document.getElementById(id).value)),
    ["Ada", "Maker", "Hello there"]);
  await crop("avatar");
  await crop("full");
  await page.click('[data-action="ed-sync"]');
  await untilIn(page, ({ BLE }) => !BLE.editor.busy && BLE.editor.message, null, 60000);
  assert.deepEqual(await inPage(page, ({ BLE }) => BLE.editor.draft.dirty), { profile: false, avatar: false, picture: false });
  const jpeg = readFileSync(join(simDir, "workcard-fullscreen.jpg"));
  assert.ok(jpeg.length <= 124 * 1024 && jpeg[0] === 0xff && jpeg[1] === 0xd8);
  assert.ok(readFileSync(join(simDir, "workcard-avatar.png")).length === 45152);
  await untilIn(page, async ({ api }, s) => !!((await api("kestrel/load", { sn: s })).record || {}).fullscreen, sn);

  // Settings and tune go through once they are valid.
  await page.fill("#ed-sleep", "10");
  await page.fill("#ed-volume", "80");
  await page.click('[data-action="ed-settings-send"]');
  await untilIn(page, ({ BLE }) => BLE.editor.message === "Settings saved", null, 30000);
  await page.fill("#ed-tune", "  tune:d=4,o=5,b=100:c,d  ");
  await page.click('[data-action="ed-tune-send"]');
  await untilIn(page, ({ BLE }) => BLE.editor.message === "Tune sent", null, 30000);
  assert.equal(readFileSync(join(simDir, "workcard-score.txt"), "utf8"), "tune:d=4,o=5,b=100:c,d");
  await page.click('[data-action="ed-tune-clear"]');
  await untilIn(page, ({ BLE }) => BLE.editor.message === "Tune cleared", null, 30000);
  assert.equal(readFileSync(join(simDir, "workcard-score.txt"), "utf8"), "");
  const record = (await inPage(page, ({ api }, s) => api("kestrel/load", { sn: s }), sn)).record;
  assert.deepEqual([record.sleepMin, record.volume, record.score], ["10", "80", ""]);
  await leaveDevices();
});

const INSTALLER = "5A:1E:00:00:00:01";

// A download address that accepts the device's connection and holds it
// until the test lets go; the device then reports a failed download.
async function holdingServer() {
  const sockets = new Set();
  const server = createServer((sock) => { sockets.add(sock); sock.unref(); });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  // A failed test must not keep the run alive through this server.
  server.unref();
  return {
    url: `https://127.0.0.1:${server.address().port}/firmware.bin`,
    release: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

// A play the site offers for a wireless install that is not downloaded yet.
function installablePlay() {
  return inPage(page, ({ S }, large) => S.catalog.plays.find((p) => p.downloadable && !p.removed && !p.ready
    && p.firmware && p.firmware.format === "esp-merged-0x0" && p.slug !== S.server.installer && p.id !== large).slug, LARGE_APP);
}

async function openWireless(slug) {
  await go("#/");
  await go("#/play/" + encodeURIComponent(slug));
  await until(page, () => document.querySelector('.dialog.detail [data-action="wl-open"]'));
  await page.click('.dialog.detail [data-action="wl-open"]');
  await untilIn(page, ({ S }) => S.modal === "wireless");
}

async function connectInstallerInDialog() {
  if (await inPage(page, ({ BLE }) => BLE.rec && BLE.rec.connected)) return;
  await until(page, (id) => document.querySelector(`#modal-body [data-action="wl-connect"][data-id="${id}"]`), INSTALLER);
  await page.click(`#modal-body [data-action="wl-connect"][data-id="${INSTALLER}"]`);
  await untilIn(page, ({ BLE }) => BLE.rec && BLE.rec.connected && BLE.rec.status, null, 30000);
  // An installer connected in the dialog needs no scan.
  assert.equal(await inPage(page, ({ BLE }) => BLE.scanTimer), 0);
  if (!(await inPage(page, ({ BLE }) => BLE.rec.status.state === 6))) {
    await page.click('#modal-body [data-action="wifi-scan"]');
    await until(page, () => document.querySelector("#modal-body .wifi-row"), null, 30000);
    await page.fill("#wifi-pass", "kestrel-lab");
    await page.click('#modal-body [data-action="wifi-join"]');
    await untilIn(page, ({ BLE }) => BLE.rec.status.state === 6, null, 40000);
  }
}

test("wireless install from a play: firmware fetch, plan with the installer's flags, a held dialog, a failed download", async () => {
  await go("#/");
  await untilIn(page, ({ S }) => S.catalog && S.catalog.plays.length);
  const slug = await installablePlay();
  const held = await holdingServer();
  const asked = [];
  // The plan names an address that holds the device's download until the
  // test lets go, so the install is caught while it runs.
  await page.route("**/api/wireless/plan", async (route) => {
    asked.push(route.request().postDataJSON());
    const size = readFileSync(ws.path("lib", "plays", slug, "firmware.bin")).length;
    await route.fulfill({ json: { url: held.url, size, sha256: "ab".repeat(32), appOffset: 0x10000 } });
  });

  await openWireless(slug);
  await connectInstallerInDialog();
  await until(page, () => document.querySelector('#modal-body [data-action="wl-start"]'), null, 60000);
  assert.equal(await inPage(page, ({ S }, s) => S.bySlug.get(s).ready, slug), true, "downloaded first");
  assert.deepEqual(Object.keys(asked[0]).sort(), ["allowIdVault", "allowRelocatorV2", "slug"]);
  assert.equal(asked[0].slug, slug);

  await page.click('#modal-body [data-action="wl-start"]');
  await page.click('#modal-body [data-action="wl-start"]', { timeout: 500 }).catch(() => {});
  await untilIn(page, ({ BLE }) => BLE.wireless.phase === "installing" || BLE.wireless.phase === "sending", null, 30000);
  // Running, the dialog cannot be closed and the device cannot be left.
  assert.deepEqual(await inPage(page, ({ BLE, modalClosable }) => [BLE.wireless.running, modalClosable()]), [true, false]);
  await page.keyboard.press("Escape");
  assert.equal(await inPage(page, ({ S }) => S.modal), "wireless");
  assert.equal(await page.isVisible(".dialog .dialog-head .close"), false);
  await inPage(page, ({ actions }) => actions["ble-disconnect"]());
  assert.equal(await page.textContent("#toast"), "A wireless install is running. Wait for it to finish.");
  assert.equal(await inPage(page, ({ BLE }) => BLE.rec && BLE.rec.connected), true);

  held.release();
  await untilIn(page, ({ BLE }) => BLE.wireless.phase === "failed", null, 60000);
  const text = await bodyText("#modal-body");
  assert.match(text, /Install failed/);
  assert.ok(await page.isVisible('#modal-body [data-action="wl-retry"]'));
  assert.ok(await page.isVisible('#modal-body [data-action="wl-usb"]'));
  const installs = deviceFile("installer").installer.installs || [];
  assert.equal(installs.filter((i) => i.url === held.url).length, 1, "one install order for two presses");
  await page.unroute("**/api/wireless/plan");
  await page.click(".dialog .dialog-head .close");
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
});

test("wireless install from the detail dialog to done: the play's app in the device's flash, its title remembered", async () => {
  const slug = await installablePlay();
  await openWireless(slug);
  await connectInstallerInDialog();
  await until(page, () => document.querySelector('#modal-body [data-action="wl-start"]'), null, 60000);
  const plan = await inPage(page, ({ BLE }) => BLE.wireless.plan);
  assert.ok(plan.url.startsWith(site.origin + "/"), plan.url);
  const reboots = deviceFile("installer").installer.reboots || 0;
  await page.click('#modal-body [data-action="wl-start"]');
  await untilIn(page, ({ BLE }) => BLE.wireless.phase === "done" || BLE.wireless.phase === "failed", null, 120000);
  assert.equal(await inPage(page, ({ BLE }) => BLE.wireless.installError || BLE.wireless.phase), "done");
  assert.match(await bodyText("#modal-body"), /Installed ?The device restarts into the new play\./);
  // Done leaves the device, which restarts into the play.
  assert.equal(await inPage(page, ({ BLE }) => BLE.rec), null);

  const file = readFileSync(ws.path("lib", "plays", slug, "firmware.bin"));
  assert.equal(plan.size, file.length);
  const app = file.subarray(plan.appOffset);
  const flash = readFileSync(join(simDir, "installer-flash.bin"));
  assert.ok(flash.subarray(plan.appOffset, plan.appOffset + app.length).equals(app), "the flash holds the play's app");
  const order = deviceFile("installer").installer.installs.at(-1);
  assert.deepEqual([order.url, order.sha256, order.result], [plan.url, plan.sha256.toLowerCase(), "installed"]);

  const title = await inPage(page, ({ S, pick }, s) => pick(S.bySlug.get(s).title), slug);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("plays-ble-devices")));
  assert.equal(stored[0].id, INSTALLER);
  assert.equal(stored[0].play, title);
  await page.click('#modal-body [data-action="close-modal"]');
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
  // The next test finds the device back in install mode.
  for (let i = 0; i < 100 && (deviceFile("installer").installer.reboots || 0) <= reboots; i++) await sleep(100);
  await sleep(800);
});

test("a play too large for the installer is refused by the plan with its text and offered over USB", async () => {
  const slug = await inPage(page, ({ S }, id) => S.catalog.plays.find((p) => p.id === id).slug, LARGE_APP);
  const plans = [];
  const seen = (r) => { if (r.url().endsWith("/api/wireless/plan")) plans.push(r); };
  page.on("response", seen);
  await openWireless(slug);
  await connectInstallerInDialog();
  await until(page, () => document.querySelector("#modal-body .error-text"), null, 60000);
  assert.equal(await page.textContent("#modal-body .error-text"),
    "This app exceeds 6.64 MB—too large for Wireless Installer. Install with USB-C.");
  assert.equal(plans.length, 1);
  assert.equal((await plans[0].json()).code, "wireless_app_big");
  page.off("response", seen);
  assert.equal(await page.isVisible('#modal-body [data-action="wl-start"]'), false);
  await page.click('#modal-body [data-action="wl-usb"]');
  await untilIn(page, ({ S }) => S.modal === "flash");
  await inPage(page, ({ closeModal }) => closeModal());
  await inPage(page, ({ dropLink }) => dropLink());
});

// Hides the given devices from the page's device lists.
async function hideDevices(target, ids) {
  await target.route("**/api/ble/devices", async (route) => {
    const res = await route.fetch().catch(settled);
    if (!res) return;
    const body = await res.json();
    body.devices = body.devices.filter((d) => !ids(d));
    await route.fulfill({ response: res, json: body }).catch(settled);
  });
}

test("switching a work card that refuses install mode (status 0x18) shows its text", async () => {
  const slug = await inPage(page, ({ S, playReady }) => S.catalog.plays.find((p) => playReady(p.slug)).slug);
  control({ ...BASE, workcard: { status: { 7: 0x18 } } });
  await openWireless(slug);
  await until(page, (id) => document.querySelector(`#modal-body [data-action="wl-switch"][data-id="${id}"]`), CARD, 40000);
  await page.click(`#modal-body [data-action="wl-switch"][data-id="${CARD}"]`);
  await until(page, () => document.querySelector("#modal-body .error-text"), null, 40000);
  assert.equal(await page.textContent("#modal-body .error-text"),
    "This firmware doesn't support remote install mode yet. Turn it off and hold power + Up to enter install mode.");
  await inPage(page, ({ closeModal }) => closeModal());
  control(BASE);
});

test("switching a work card to install mode: the page finds it again by its serial and connects", async () => {
  const slug = await inPage(page, ({ S, playReady }) => S.catalog.plays.find((p) => playReady(p.slug)).slug);
  await hideDevices(page, (d) => d.id === INSTALLER);
  control({ ...BASE, timing: { ...BASE.timing, restart: 300 } });
  await openWireless(slug);
  await until(page, (id) => document.querySelector(`#modal-body [data-action="wl-switch"][data-id="${id}"]`), CARD);
  await page.click(`#modal-body [data-action="wl-switch"][data-id="${CARD}"]`);
  await untilIn(page, ({ BLE }) => BLE.rec && BLE.rec.connected, null, 40000);
  assert.equal(await inPage(page, ({ BLE }) => BLE.rec.id), CARD);
  assert.equal(await inPage(page, ({ BLE }) => BLE.link.mode), "installer");
  await inPage(page, ({ BLE }) => BLE.rec.client.reboot());
  await inPage(page, ({ closeModal, dropLink }) => { dropLink(); closeModal(); });
  await page.unroute("**/api/ble/devices");
  control(BASE);
});

test("switching times out after 18 s without an installer of that serial", async () => {
  const clockPage = await context.newPage();
  const more = watchProblems(clockPage);
  await clockPage.clock.install();
  // Once a card has been an installer, the bridge keeps listing the
  // installer's service for it beside its own; the card's own name says
  // what it is now.
  await clockPage.route("**/api/ble/devices", async (route) => {
    const res = await route.fetch().catch(settled);
    if (!res) return;
    const body = await res.json();
    body.devices = body.devices.filter((d) => !/^KESTREL-OTA-/.test(d.name)).map((d) =>
      (/^Vela Card_/.test(d.name) ? { ...d, services: d.services.filter((u) => !u.startsWith("0000fff0")) } : d));
    await route.fulfill({ response: res, json: body }).catch(settled);
  });
  await clockPage.goto(app.url + "#/");
  await untilIn(clockPage, ({ S }) => typeof S === "object" && S.catalog && S.catalog.plays.length && window.KL);
  const slug = await inPage(clockPage, ({ S }) => S.catalog.plays.find((p) => p.downloadable && !p.removed && p.slug !== S.server.installer).slug);
  await clockPage.evaluate((s) => { location.hash = "#/play/" + s; }, slug);
  await until(clockPage, () => document.querySelector('.dialog.detail [data-action="wl-open"]'));
  await clockPage.click('.dialog.detail [data-action="wl-open"]');
  await until(clockPage, (id) => document.querySelector(`#modal-body [data-action="wl-switch"][data-id="${id}"]`), CARD, 40000);
  await clockPage.click(`#modal-body [data-action="wl-switch"][data-id="${CARD}"]`);
  await untilIn(clockPage, ({ BLE }) => BLE.wireless.switching && BLE.wireless.switching.waiting, null, 40000);
  const looking = clockPage.waitForRequest("**/api/ble/devices");
  await clockPage.clock.fastForward(2000);
  await looking;
  await clockPage.clock.fastForward(19000);
  await until(clockPage, () => document.querySelector("#modal-body .error-text"), null, 10000);
  assert.equal(await clockPage.textContent("#modal-body .error-text"),
    "Timed out waiting for install mode. Make sure the install screen is shown and try again.");
  await clockPage.close();
  assert.deepEqual(more, []);
});

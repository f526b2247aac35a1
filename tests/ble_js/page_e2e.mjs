// The Bluetooth modules in Chromium, loaded from the real application with
// its simulated radio, talking to the simulated devices through the bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { OFFSITE_PICTURE, Workspace } from "../web/harness.mjs";

let ws, app, sim, context, page;
const problems = [];

before(async () => {
  ws = new Workspace("kestrel-ble-page-");
  sim = ws.path("sim");
  mkdirSync(sim);
  control({});
  // The substitute site over HTTPS with its own test authority, trusted by
  // the application and, through it, by the simulated installer.
  const ca = ws.path("site-ca.pem");
  const site = await ws.devsite(["-plays", "8", "-tls-ca", ca]);
  app = await ws.app({ origin: site.origin, env: { KESTREL_SIM_BLE: sim, KESTREL_EXTRA_CA: ca } });
  context = await ws.browser();
  page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(app.url);
  // The page publishes the modules and announces them with "kl-ready".
  const ready = await page.evaluate(() => window.KL ? true
    : new Promise((resolve) => window.addEventListener("kl-ready", () => resolve(!!window.KL), { once: true })));
  assert.equal(ready, true);
  await installHelper();
});

after(async () => {
  if (!process.env.KEEP_SIM) return ws?.close();
  for (const c of ws?.contexts || []) await c.close();
  for (const c of ws?.children || []) await ws.stop(c);
});

// Sets the simulated devices' switches; they read them at every connection.
function control(switches) {
  const timing = { connect: 50, advertEvery: 200, wifiScan: 100, wifiJoin: 200, verify: 100, rebootAfterInstall: 100, restart: 300 };
  writeFileSync(join(sim, "sim-ble.json"), JSON.stringify({ timing, ...switches }));
}

function result(device) {
  const file = join(sim, `${device}.json`);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

// Installs window.withDevice(mode, fn): runs fn(KL, conn, device) with a
// fresh connection to the nearby device of `mode` and answers what it
// answers, or {error, code} when it throws.
async function installHelper() {
  await page.evaluate(() => {
    window.withDevice = async (mode, fn) => {
      const KL = window.KL;
      KL.setLanguage("en");
      await KL.bridge.scan(10);
      let device = null;
      for (let i = 0; i < 100 && !device; i++) {
        const list = (await KL.bridge.devices()).devices;
        device = list.find((d) => KL.classify(d.name, d.services) === mode);
        if (!device) await new Promise((r) => setTimeout(r, 100));
      }
      if (!device) return { error: "no " + mode + " nearby" };
      const conn = await KL.bridge.connect(device.id);
      try {
        return await fn(KL, conn, device);
      } catch (e) {
        return { error: e.message, code: e.code };
      } finally {
        await conn.close();
      }
    };
  });
}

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
  // The substitute site keeps one picture on another host on purpose; the
  // policy refuses that one and nothing else.
  assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused/.test(p) && !OFFSITE_PICTURE.test(p)), []);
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

test("Wi-Fi setup: the device decrypts exactly the typed network name and password", async () => {
  // At MTU 23 both sides split every packet into fragments.
  for (const mtu of [128, 23]) {
    control({ blufi: { mtu } });
    const r = await page.evaluate(() => window.withDevice("blufi", async (KL, conn) => {
      conn.mtu = Math.min(conn.mtu, 128);
      const client = new KL.BlufiClient(conn);
      await client.connect();
      const networks = await client.scanWifi();
      const steps = [];
      await client.provision("客厅的无线网络", "一二三四五六七八", (s) => steps.push(s));
      return { mtu: conn.mtu, networks: networks.map((n) => n.ssid), steps };
    }));
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.mtu, mtu);
    // Wi-Fi setup drops only empty names (the installer also blank ones).
    assert.deepEqual([...r.networks].sort(), ["   ", "Corner Café", "Home 2.4G", "Kestrel Lab", "客厅的无线网络"]);
    assert.deepEqual(r.steps, ["mode", "ssid", "password", "connecting"]);
    const got = result("blufi").blufi;
    assert.equal(got.publishedGroup, true);
    assert.equal(got.ssid, "客厅的无线网络");
    assert.equal(got.password, "一二三四五六七八");
    assert.equal(got.connected, true);
  }
});

test("the installer: info, networks and joining", async () => {
  control({});
  const r = await page.evaluate(() => window.withDevice("installer", async (KL, conn) => {
    const client = new KL.RecoveryClient(conn);
    const info = await client.connect();
    const networks = await client.scanWifi();
    let wrong = null;
    try {
      await client.joinWifi("Kestrel Lab", "not-the-password");
    } catch (e) {
      wrong = e.message;
    }
    const joined = await client.joinWifi("Kestrel Lab", "kestrel-lab");
    return { info, networks: networks.map((n) => n.ssid), wrong, state: joined.state };
  }));
  assert.equal(r.error, undefined, r.error);
  assert.equal(r.info.protocol, 4);
  assert.equal(r.info.serial.toLowerCase(), "a1b2c3d4e5f6");
  assert.deepEqual([...r.networks].sort(), ["Corner Café", "Home 2.4G", "Kestrel Lab", "客厅的无线网络"]);
  assert.match(r.wrong, /couldn't connect to this Wi-Fi/);
  assert.equal(r.state, 6);
  assert.deepEqual(result("installer").installer.wifi, { ssid: "Kestrel Lab", password: "kestrel-lab", joined: true });
});

test("the work card: identity, profile, avatar, picture and tune", async () => {
  control({});
  const r = await page.evaluate(() => window.withDevice("workcard", async (KL, conn) => {
    const client = new KL.WorkCardClient(conn);
    const identity = await client.connect();
    await client.sendConfig({ nickname: "Ada", title: "Engineer", intro: "探索 AI 的无限可能" });
    const canvas = document.createElement("canvas");
    canvas.width = 96;
    canvas.height = 156;
    const g = canvas.getContext("2d");
    g.fillStyle = "#3a6";
    g.fillRect(0, 0, 96, 156);
    const png = KL.encodeAvatarPng(g.getImageData(0, 0, 96, 156).data);
    await client.sendAvatar(png);
    canvas.width = 240;
    canvas.height = 320;
    g.fillStyle = "#a36";
    g.fillRect(0, 0, 240, 320);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.68));
    const jpeg = new Uint8Array(await blob.arrayBuffer());
    await client.sendFullscreen(jpeg, false);
    await client.sendScore("kestrel:d=4,o=5,b=120:c,e,g,c6");
    await client.sendConfig({ sleep_min: 5, volume: 50 });
    return { identity, time: client.timeSyncSupported, jpeg: jpeg.length };
  }));
  assert.equal(r.error, undefined, r.error);
  assert.equal(r.identity.sn, "A1B2C3D4E5F6");
  assert.equal(r.time, true);
  const got = result("workcard").workcard;
  assert.equal(got.config.nickname, "Ada");
  assert.equal(got.config.intro, "探索 AI 的无限可能");
  assert.equal(got.config.sleep_min, 5);
  assert.equal(got.avatar.size, 45152);
  assert.equal(got.fullscreen.size, r.jpeg);
  assert.equal(got.score, "kestrel:d=4,o=5,b=120:c,e,g,c6");
});

test("each fault of the simulated devices gives its text", async () => {
  const cases = [
    ["installer", { installer: { shortInfo: true } }, "info", "This device has no installer info that can be verified"],
    ["installer", { installer: { badMagic: true } }, "info", "This device has no installer info that can be verified"],
    ["installer", { installer: { protocol: 3 } }, "info", /out of date/],
    ["installer", { installer: { flags: 0x08 } }, "info", /incomplete/],
    ["installer", { installer: { flashSize: 4194304 } }, "info", "Device flash is smaller than 8 MB"],
    ["installer", { installer: { recoveryOffset: 0x700000 } }, "info", "Installer partition layout isn't supported"],
    ["installer", { installer: { dropAt: "transfer" } }, "install", "Bluetooth disconnected"],
    ["installer", {}, "install", "Install failed on the device: Download or write failed. Make sure the device is online and try again."],
    ["blufi", { blufi: { publicKey: "zero" } }, "key", "The device didn't send its public key"],
    ["blufi", { blufi: { publicKey: "one" } }, "key", "The device didn't send its public key"],
    ["blufi", { blufi: { publicKey: "pMinus1" } }, "key", "The device didn't send its public key"],
    ["blufi", { blufi: { errorOn: "scan", errorCode: 11 } }, "scan", "The device couldn't scan for Wi-Fi"],
    ["blufi", { blufi: { errorOn: "scan", errorCode: -1 } }, "scan", "The device reported a Wi-Fi setup error (0x-1)"],
    ["blufi", { blufi: { errorOn: "ssid", errorCode: 2 } }, "join", "The device couldn't decrypt the Wi-Fi setup data"],
    ["blufi", { blufi: { badChecksum: true } }, "scan", "The data from the device failed its check"],
    ["blufi", {}, "wrongPassword", /couldn't join this Wi-Fi/],
    ["workcard", { workcard: { status: { 2: 23 } } }, "avatar", "Image failed: couldn't decode the image"],
    ["workcard", { workcard: { status: { 1: 24 } } }, "profile", "Profile sync failed: device doesn't support this|replaced|clock:false"],
    ["workcard", { workcard: { noReply: [7] } }, "installMode", "Timed out waiting for the device to confirm"],
    ["workcard", { workcard: { identity: "short" } }, "identity", "A1B2C3D4E5F6|provisioned:false"],
    ["workcard", { workcard: { advertSerialOnly: true } }, "identity", "A1B2C3D4E5F6|provisioned:true"],
    ["workcard", { workcard: { vela: true } }, "vela", "avatar-03"],
    // Already on Wi-Fi and ignoring the new credentials: the old "ready" is not this join's.
    ["installer", { installer: { wifiReady: true, join: "ignore" } }, "join", "Timed out waiting for the device to connect to Wi-Fi"],
  ];
  for (const [mode, switches, step, want] of cases) {
    control(switches);
    const r = await page.evaluate(([mode, step]) => window.withDevice(mode, async (KL, conn) => {
      if (mode === "installer") {
        const client = new KL.RecoveryClient(conn);
        await client.connect();
        if (step === "info") return "connected";
        if (step === "join") {
          await client.joinWifi("Kestrel Lab", "kestrel-lab");
          return "joined";
        }
        await client.joinWifi("Kestrel Lab", "kestrel-lab");
        await client.install("https://127.0.0.1:1/play.bin", 4096, "ab".repeat(32), 0x10000);
        return "installed";
      }
      if (mode === "blufi") {
        conn.mtu = Math.min(conn.mtu, 128);
        const client = new KL.BlufiClient(conn);
        await client.connect();
        if (step === "key") return "negotiated";
        if (step === "scan") return (await client.scanWifi()).length;
        await client.provision("Kestrel Lab", step === "wrongPassword" ? "wrong" : "kestrel-lab");
        return "joined";
      }
      const client = new KL.WorkCardClient(conn);
      const id = await client.connect();
      if (step === "identity") return `${id.sn}|provisioned:${id.provisioned}`;
      if (step === "vela") {
        await client.sendVelaAvatar("avatar-03");
        return "avatar-03";
      }
      if (step === "avatar") {
        await client.sendAvatar(KL.encodeAvatarPng(new Uint8Array(96 * 156 * 4)));
        return "sent";
      }
      if (step === "profile") {
        try {
          await client.sendConfig({ nickname: "Ada" });
          return "sent";
        } catch (e) {
          return `${e.message}|${e.workspaceUnavailable ? "replaced" : ""}|clock:${client.timeSyncSupported}`;
        }
      }
      await client.requestEnterInstaller();
      return "requested";
    }), [mode, step]);
    const got = typeof r === "object" && r ? r.error : r;
    if (step === "vela") assert.equal(result("workcard").workcard.config.avatar_name, "avatar-03");
    if (want instanceof RegExp) assert.match(String(got), want, `${mode} ${JSON.stringify(switches)}`);
    else assert.equal(got, want, `${mode} ${JSON.stringify(switches)}`);
  }
});

test("a work card asked for install mode comes back as an installer with the same serial", async () => {
  control({});
  const r = await page.evaluate(async () => {
    const first = await window.withDevice("workcard", async (KL, conn) => {
      const client = new KL.WorkCardClient(conn);
      const id = await client.connect();
      await client.requestEnterInstaller();
      return id.sn;
    });
    await new Promise((r) => setTimeout(r, 1500));
    const then = await window.withDevice("installer", async (KL, conn, device) => {
      const client = new KL.RecoveryClient(conn);
      const info = await client.connect();
      await client.reboot();
      return KL.snOf(device.name, "installer") || info.serial;
    });
    return { first, then };
  });
  assert.equal(r.first, "A1B2C3D4E5F6");
  assert.equal(String(r.then).toUpperCase(), "A1B2C3D4E5F6");
});

// Calls the application's API from the page, as the page does.
function api(path, body) {
  return page.evaluate(async ([path, body]) => {
    const init = { headers: { "X-Plays-Token": document.querySelector('meta[name="plays-token"]').content } };
    if (body !== undefined) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch("/api/" + path, init);
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }, [path, body]);
}

async function waitFor(what, check, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const got = await check();
    if (got) return got;
  }
  assert.fail("timed out waiting for " + what);
}

// The installer's last install order once the device has finished it.
function settledInstall(count) {
  return waitFor("the device to finish its install", () => {
    const installs = result("installer")?.installer?.installs || [];
    const last = installs[count];
    return last && last.result !== "downloading" ? last : null;
  });
}

function installsSoFar() {
  return (result("installer")?.installer?.installs || []).length;
}

test("a wireless install downloads the play over HTTPS into the device's flash", async () => {
  const lib = ws.path("library");
  assert.equal((await api("library/set", { dir: lib })).status, 200);
  assert.equal((await api("sync/start", {})).status, 200);
  const sync = await waitFor("the sync", async () => {
    const s = (await api("state")).body.sync;
    return s.running ? null : s;
  });
  assert.equal(sync.phase, "done", JSON.stringify(sync));
  const slugs = (await api("catalog")).body.plays
    .filter((p) => p.downloadable && p.firmware && p.firmware.format === "esp-merged-0x0")
    .map((p) => p.slug)
    .slice(0, 2);
  assert.equal(slugs.length, 2);
  const plans = {};
  for (const slug of slugs) {
    assert.equal((await api("firmware/fetch", { slug })).status, 200);
    await waitFor("the firmware of " + slug, async () => (await api("ready")).body.slugs.includes(slug));
    const plan = await api("wireless/plan", { slug });
    assert.equal(plan.status, 200, JSON.stringify(plan.body));
    assert.ok(plan.body.url.startsWith("https://"), plan.body.url);
    plans[slug] = { ...plan.body, file: readFileSync(join(lib, "plays", slug, "firmware.bin")) };
  }
  const [first, second] = slugs.map((s) => plans[s]);
  const flashHolds = (plan) => {
    const flash = readFileSync(join(sim, "installer-flash.bin"));
    const want = plan.file.subarray(plan.appOffset);
    return flash.subarray(plan.appOffset, plan.appOffset + want.length).equals(want);
  };

  // Each case joins Wi-Fi and installs one play; the device carries on with
  // the install when the link drops.
  const cases = [
    { name: "a whole install", plan: first, switches: {}, want: { ok: true } },
    {
      name: "the link dropped early in the download",
      plan: second,
      switches: { installer: { dropAt: "download", dropPercent: 3 } },
      want: { error: "Bluetooth disconnected before the device finished downloading. Check the device: if it didn't restart into the play, install again." },
    },
    { name: "the link dropped while verifying", plan: first, switches: { installer: { dropAt: "verify" } }, want: { ok: true } },
  ];
  for (const c of cases) {
    control(c.switches);
    const count = installsSoFar();
    const reboots = result("installer")?.installer?.reboots || 0;
    assert.ok(!existsSync(join(sim, "installer-flash.bin")) || !flashHolds(c.plan), `${c.name}: the play is not there yet`);
    const r = await page.evaluate((plan) => window.withDevice("installer", async (KL, conn) => {
      const client = new KL.RecoveryClient(conn);
      await client.connect();
      await client.joinWifi("Kestrel Lab", "kestrel-lab");
      const shown = [];
      const ok = await client.install(plan.url, plan.size, plan.sha256, plan.appOffset, (p) => shown.push(p));
      return { ok, shown };
    }), { url: c.plan.url, size: c.plan.size, sha256: c.plan.sha256, appOffset: c.plan.appOffset });
    if (c.want.ok) {
      assert.equal(r.error, undefined, `${c.name}: ${r.error}`);
      assert.equal(r.ok, true, c.name);
      assert.equal(r.shown.at(-1), 100, c.name);
    } else {
      assert.equal(r.error, c.want.error, c.name);
      assert.equal(r.code, "disconnected", c.name);
    }
    const order = await settledInstall(count);
    assert.deepEqual(order, {
      url: c.plan.url, size: c.plan.size, sha256: c.plan.sha256.toLowerCase(), appOffset: c.plan.appOffset, result: "installed",
    }, c.name);
    assert.ok(flashHolds(c.plan), `${c.name}: the flash holds the play's app`);
    // After an install the device restarts (into the installer again here);
    // the next case starts once it is back.
    await waitFor("the device's restart", () => (result("installer")?.installer?.reboots || 0) > reboots);
    await new Promise((r) => setTimeout(r, 800));
  }
});

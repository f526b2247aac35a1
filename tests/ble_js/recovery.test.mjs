// The installer client against a fake installer.
import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import { RecoveryClient, installPayload, transferWrites, parseStatus } from "../../web/kestrel-ble/recovery.js";
import { setLanguage } from "../../web/kestrel-ble/util.js";
import { FakeConn, FakeInstaller, installerInfo, statusBytes, tick, base, until, within } from "./fakes.mjs";

const SHA = "ab".repeat(32);
const URL = "https://plays.example/fw/x.bin";

beforeEach(() => setLanguage("en"));

async function connected(opts = {}) {
  const dev = new FakeInstaller(opts);
  const conn = new FakeConn(dev, { name: "KESTREL-OTA-A1B2C3D4E5F6" });
  const client = new RecoveryClient(conn);
  const info = await client.connect();
  return { dev, conn, client, info };
}

test("connect reads the info record and the first status", async () => {
  const { client, info } = await connected({ status: statusBytes(6) });
  assert.deepEqual(
    { ...info },
    { protocol: 4, flags: 0x3a, version: "2.1", flashSize: 8 << 20, netcfgOffset: 0x6bc000, recoveryOffset: 0x6c0000,
      serial: "a1b2c3d4e5f6", supportsIdVault: true, supportsRelocatorV2: true },
  );
  assert.equal(client.status.state, 6);
});

test("connect refuses devices it cannot use", async () => {
  const cases = [
    [{ services: [] }, "This device isn't in install mode", undefined],
    [{ info: installerInfo({ length: 39 }) }, "This device has no installer info that can be verified", undefined],
    [{ info: installerInfo({ magic: "KRCX" }) }, "This device has no installer info that can be verified", undefined],
    [{ info: installerInfo({ protocol: 3 }) }, /out of date/, "installer_old"],
    [{ info: installerInfo({ flags: 0x02 }) }, /out of date/, "installer_old"],
    [{ info: installerInfo({ flash: 4 << 20 }) }, "Device flash is smaller than 8 MB", undefined],
    [{ info: installerInfo({ netcfg: 0x6b8000 }) }, "Installer partition layout isn't supported", undefined],
    [{ info: installerInfo({ recovery: 0x700000 }) }, "Installer partition layout isn't supported", undefined],
    [{ info: installerInfo({ flags: 0x08 }) }, /incomplete/, "installer_old"],
  ];
  for (const [opts, message, code] of cases) {
    const dev = new FakeInstaller(opts);
    if (opts.services) dev.services = opts.services;
    const client = new RecoveryClient(new FakeConn(dev));
    await assert.rejects(client.connect(), (e) => (message instanceof RegExp ? message.test(e.message) : e.message === message) && e.code === code, String(message));
  }
  // Verified and layout OK are enough.
  const usable = new RecoveryClient(new FakeConn(new FakeInstaller({ info: installerInfo({ flags: 0x0a }) })));
  const info = await usable.connect();
  assert.equal(info.supportsIdVault, false);
});

test("status records: percentage and labels", () => {
  const cases = [[0, 0, 0], [3, 1, 33], [5, 0, 0], [10, 5, 50], [10, 12, 100]];
  for (const [total, received, percent] of cases) assert.equal(parseStatus(statusBytes(7, 0, received, total)).percent, percent);
  assert.equal(parseStatus(new Uint8Array(11)), null);
});

test("transfers: chunks of 45 bytes at their offsets, payloads of 1 to 552 bytes", () => {
  const cases = [[1, 1], [45, 1], [46, 2], [552, 13]];
  for (const [size, chunks] of cases) {
    const writes = transferWrites(2, new Uint8Array(size).fill(7));
    assert.equal(writes.length, chunks + 2);
    assert.deepEqual([...writes[0]], [0x0a, 2, size & 0xff, size >> 8]);
    writes.slice(1, -1).forEach((w, i) => {
      assert.equal(w[0], 0x0b);
      assert.equal(w[1] | (w[2] << 8), i * 45);
      assert.ok(w.length <= 48);
    });
    assert.deepEqual([...writes.at(-1)], [0x0c]);
  }
  for (const size of [0, 553]) assert.throws(() => transferWrites(2, new Uint8Array(size)), { message: "Invalid transfer data length" });
});

test("install parameters are checked", () => {
  const cases = [
    [URL, 0x18000, SHA, "Invalid install offset"],
    [URL, 0x8000, SHA, "Invalid install offset"],
    [URL, 0, SHA, null],
    [URL, 0x20000, SHA, null],
    ["http://plays.example/x.bin", 0x10000, SHA, "Install address must be HTTPS"],
    ["https://" + "a".repeat(504), 0x10000, SHA, null],
    ["https://" + "a".repeat(505), 0x10000, SHA, "Install address is too long"],
    [URL, 0x10000, "ab".repeat(31), "Missing SHA-256"],
    [URL, 0x10000, "zz".repeat(32), "Missing SHA-256"],
    [URL, 0x10000, SHA.toUpperCase(), null],
  ];
  for (const [url, offset, sha, message] of cases) {
    if (message) assert.throws(() => installPayload(url, 1000, sha, offset), { message }, `${offset} ${url.length}`);
    else assert.doesNotThrow(() => installPayload(url, 1000, sha, offset));
  }
  const p = installPayload(URL, 0x123456, SHA, 0x20000);
  assert.deepEqual([...p.subarray(0, 8)], [0, 0, 2, 0, 0x56, 0x34, 0x12, 0]);
  assert.equal(Buffer.from(p.subarray(8, 40)).toString("hex"), SHA);
  assert.equal(Buffer.from(p.subarray(40)).toString(), URL);
});

test("the Wi-Fi list is deduplicated, cleaned and sorted", async () => {
  const aps = [
    { ssid: "Home", rssi: -70 }, { ssid: "Cafe", rssi: -60, auth: 0 }, { ssid: "Home", rssi: -50 }, { ssid: "   ", rssi: -10 },
  ];
  const { client } = await connected({ aps });
  const list = await client.scanWifi();
  assert.deepEqual(list.map((a) => [a.ssid, a.rssi, a.open]), [["Home", -50, false], ["Cafe", -60, true]]);
});

test("joining Wi-Fi sends the credentials and waits for the device's verdict", async () => {
  const { dev, client } = await connected();
  const ok = await client.joinWifi("Home", "secret");
  assert.equal(ok.state, 6);
  assert.deepEqual(dev.joined, { ssid: "Home", pw: "secret" });
  await assert.rejects(client.joinWifi("Home", "wrong"), { message: /couldn't connect to this Wi-Fi/ });
  // Byte lengths are checked before anything is written.
  const before = dev.commands.length;
  await assert.rejects(client.joinWifi("网".repeat(11), "x"), { message: "Wi-Fi name must be 1–32 bytes" });
  await assert.rejects(client.joinWifi("Home", "密".repeat(22)), { message: "Wi-Fi password can be at most 64 bytes" });
  assert.equal(dev.commands.length, before);
});

test("a stale Wi-Fi ready read after a silent join is not success", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const { dev, client } = await connected({ status: statusBytes(6) });
    dev.silentJoin = true;
    const join = client.joinWifi("Home", "secret");
    const outcome = join.then(() => "ok", (e) => e.message);
    for (let i = 0; i < 10; i++) await tick();
    mock.timers.tick(25000);
    for (let i = 0; i < 10; i++) await tick();
    assert.equal(await outcome, "Timed out waiting for the device to connect to Wi-Fi");
    assert.equal(dev.received.length, 1);
  } finally {
    mock.timers.reset();
  }
});

test("install succeeds through downloading, verifying and ready, reporting progress", async () => {
  // An error with code 0 is left over from before: read at the start, and
  // published once more as the install order arrives.
  const leftover = (d) => {
    d.setStatus(statusBytes(4, 0));
    d.installOk();
  };
  for (const onInstall of [undefined, leftover]) {
    const { dev, conn, client } = await connected({ status: statusBytes(4, 0), onInstall });
    const progress = [];
    await within(client.install(URL, 1000, SHA, 0x10000, (p) => progress.push(p)), "the install");
    conn.drop();
    assert.deepEqual(progress, [0, 50, 100, 100]);
    const t = dev.received.at(-1);
    assert.equal(t.type, 2);
    assert.equal(Buffer.from(t.data.subarray(40)).toString(), URL);
  }
});

test("install refuses a device that is not online and reports device errors", async () => {
  const offline = await connected({ status: statusBytes(0) });
  await assert.rejects(offline.client.install(URL, 1000, SHA, 0x10000), { message: "The device isn't connected to Wi-Fi yet" });
  assert.equal(offline.dev.received.length, 0);

  const cases = [
    [(d) => { d.setStatus(statusBytes(7, 0, 10, 1000)); d.setStatus(statusBytes(4, 5)); }, "Verification failed"],
    [(d) => d.setStatus(statusBytes(4, 6)), "Invalid image"],
    [(d) => { d.setStatus(statusBytes(7, 0, 10, 1000)); d.setStatus(statusBytes(4, 0)); }, "Download or write failed"],
    [(d) => { d.setStatus(statusBytes(7, 0, 10, 1000)); d.setStatus(statusBytes(4, 42)); }, "error 42"],
  ];
  for (const [onInstall, label] of cases) {
    const { client, conn } = await connected({ status: statusBytes(6), onInstall });
    try {
      await assert.rejects(within(client.install(URL, 1000, SHA, 0x10000), label),
        { message: `Install failed on the device: ${label}. Make sure the device is online and try again.` });
    } finally {
      conn.drop(); // ends an install that missed its outcome
    }
  }
});

test("a dropped link counts as success only once the device had the whole file", async () => {
  const cases = [
    [[], "Bluetooth disconnected. The install didn't start."],
    [[statusBytes(7, 0, 30, 1000)], /before the device finished downloading/],
    [[statusBytes(7, 0, 1000, 1000)], null],
    [[statusBytes(7, 0, 990, 1000), statusBytes(2, 0, 1000, 1000)], null],
  ];
  for (const [statuses, failure] of cases) {
    const { client, conn } = await connected({
      status: statusBytes(6),
      onInstall: (d) => {
        statuses.forEach((s) => d.setStatus(s));
        setImmediate(() => conn.drop()); // after the statuses, which go out the same way
      },
    });
    const progress = [];
    const run = client.install(URL, 1000, SHA, 0x10000, (p) => progress.push(p));
    if (failure) await assert.rejects(run, { message: failure, code: "disconnected" });
    else {
      await run;
      assert.equal(progress.at(-1), 100);
    }
  }
});

test("reboot writes the control command and ignores failures", async () => {
  const { dev, conn, client } = await connected();
  await client.reboot();
  assert.deepEqual(dev.commands.at(-1), ["control", 0x04]);
  conn.drop();
  await client.reboot();
});

test("status listeners can be removed", async () => {
  const { dev, client } = await connected();
  const seen = [];
  const off = client.onStatus((s) => seen.push(s.state));
  dev.setStatus(statusBytes(5));
  await tick(); await tick();
  off();
  dev.setStatus(statusBytes(6));
  dev.conn.notify(base(0xfff3), [1, 2, 3]); // short: ignored
  await tick(); await tick();
  assert.deepEqual(seen, [5]);
  assert.equal(client.status.state, 6);
});

test("after a silent join, a read counts when it differs from before the credentials or the device was seen connecting", async () => {
  const timeout = "Timed out waiting for the device to connect to Wi-Fi";
  const cases = [
    // status before, notifications after the credentials, status read after 25 s, outcome
    [statusBytes(4, 1), [], statusBytes(4, 1), timeout],
    [statusBytes(6), [], statusBytes(6), timeout],
    [statusBytes(6), [statusBytes(5)], statusBytes(6), "ready"],
    [statusBytes(0), [statusBytes(5)], statusBytes(0), timeout],
    // A device whose notifications never arrive joins all the same.
    [statusBytes(0), [], statusBytes(6), "ready"],
    [statusBytes(4, 1), [], statusBytes(6), "ready"],
    [statusBytes(0), [], statusBytes(4, 1), /couldn't connect to this Wi-Fi/],
  ];
  for (const [before, notified, read, want] of cases) {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const { dev, client } = await connected({ status: before });
      dev.silentJoin = true;
      const join = client.joinWifi("Home", "secret").then((s) => (s.state === 6 ? "ready" : s.state), (e) => e.message);
      await until(() => dev.received.length === 1, "the credentials");
      notified.forEach((s) => dev.conn.notify(base(0xfff3), s));
      dev.status = read;
      for (let i = 0; i < 10; i++) await tick();
      mock.timers.tick(25000);
      const got = await within(join, "the join");
      if (want instanceof RegExp) assert.match(got, want);
      else assert.equal(got, want, `${[...before]} then ${[...read]}`);
    } finally {
      mock.timers.reset();
    }
  }
});

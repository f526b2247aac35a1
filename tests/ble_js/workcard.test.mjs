// The work-card client against a fake work card, and the picture forms.
import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import zlib from "node:zlib";
import {
  WorkCardClient, WorkCardStatusError, encodeAvatarPng, isAvatarPng, jpegInfo, isFullscreenJpeg, splitWrites, frame,
  deviceTime,
} from "../../web/kestrel-ble/workcard.js";
import { BleError, setLanguage } from "../../web/kestrel-ble/util.js";
import { FakeConn, FakeWorkCard, identityRecord, tick, within } from "./fakes.mjs";

beforeEach(() => setLanguage("en"));

// A JPEG skeleton: SOI, APP0, a frame header of the given marker, SOS, EOI.
function jpeg(width, height, marker = 0xc0, pad = 0) {
  const app0 = [0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0];
  const sof = [0xff, marker, 0, 17, 8, height >> 8, height & 0xff, width >> 8, width & 0xff, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1];
  const sos = [0xff, 0xda, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0];
  return Uint8Array.from([0xff, 0xd8, ...app0, ...sof, ...sos, ...new Array(pad).fill(0x55), 0xff, 0xd9]);
}

const avatar = () => encodeAvatarPng(new Uint8Array(96 * 156 * 4).map((_, i) => (i % 4 === 3 ? 255 : i & 0xff)));

async function connected(opts = {}, connOpts = {}) {
  const dev = new FakeWorkCard(opts);
  const conn = new FakeConn(dev, { name: "VELA-CARD-A1B2C3D4E5F6", mtu: 247, ...connOpts });
  const client = new WorkCardClient(conn);
  const identity = await client.connect(connOpts.advertised);
  return { dev, conn, client, identity };
}

test("the avatar PNG is the stored form the firmware reads", () => {
  const rgba = new Uint8Array(96 * 156 * 4);
  rgba.set([10, 20, 30, 255], 0); // opaque
  rgba.set([0, 0, 0, 0], 4); // transparent: white
  rgba.set([0, 100, 200, 128], 8); // half over white
  const png = encodeAvatarPng(rgba);
  assert.equal(png.length, 45152);
  assert.ok(isAvatarPng(png));
  const b = Buffer.from(png);
  const chunks = [];
  for (let at = 8; at < b.length;) {
    const len = b.readUInt32BE(at);
    const kind = b.subarray(at + 4, at + 8).toString();
    assert.equal(b.readUInt32BE(at + 8 + len), zlib.crc32(b.subarray(at + 4, at + 8 + len)), kind);
    chunks.push([kind, b.subarray(at + 8, at + 8 + len)]);
    at += 12 + len;
  }
  assert.deepEqual(chunks.map((c) => c[0]), ["IHDR", "IDAT", "IEND"]);
  const idat = chunks[1][1];
  assert.equal(idat.length, 45095);
  assert.deepEqual([...idat.subarray(0, 7)], [0x78, 0x01, 0x01, 0x1c, 0xb0, 0xe3, 0x4f]);
  const rows = zlib.inflateSync(idat); // also checks the Adler-32
  assert.equal(rows.length, 45084);
  assert.deepEqual([...rows.subarray(0, 10)], [0, 10, 20, 30, 255, 255, 255, 127, 177, 227]);
  for (let y = 0; y < 156; y++) assert.equal(rows[y * 289], 0);
});

test("picture checks", () => {
  const cases = [
    [jpeg(240, 320), { baseline: true, width: 240, height: 320 }, true],
    [jpeg(240, 320, 0xc2), { baseline: false, width: 240, height: 320 }, false],
    [jpeg(320, 240), { baseline: true, width: 320, height: 240 }, false],
    [jpeg(240, 320, 0xc0, 126976), { baseline: true, width: 240, height: 320 }, false],
    [Uint8Array.of(0x89, 0x50), null, false],
  ];
  for (const [bytes, info, ok] of cases) {
    assert.deepEqual(jpegInfo(bytes), info);
    assert.equal(isFullscreenJpeg(bytes), ok);
  }
  const png = avatar();
  assert.ok(isAvatarPng(png));
  const wide = Uint8Array.from(png);
  wide[19] = 97;
  assert.ok(!isAvatarPng(wide));
});

test("frames split into writes the MTU allows, never spanning two frames", () => {
  const config = frame(1, new Uint8Array(256));
  assert.equal(config.length, 260);
  const cases = [[247, [config], [240, 20]], [23, [config], new Array(13).fill(20)], [0, [frame(1, new Uint8Array(1))], [5]],
    [512, [frame(1, new Uint8Array(1)), frame(2, new Uint8Array(2))], [5, 6]]];
  for (const [mtu, frames, sizes] of cases) assert.deepEqual(splitWrites(frames, mtu).map((w) => w.length), sizes, `mtu ${mtu}`);
  assert.throws(() => frame(1, new Uint8Array(257)), { message: "A frame can't be over 256 bytes" });
});

test("connect reads the identity and sets the clock", async () => {
  const { dev, client, identity } = await connected({ identity: identityRecord({ sn: "a1:b2:c3:d4:e5:f6", hw: " V2 " }) });
  assert.deepEqual(identity, { provisioned: true, sn: "A1B2C3D4E5F6", hardware: "V2" });
  assert.equal(client.timeSyncSupported, true);
  const [{ type, body }] = dev.messages;
  assert.equal(type, 1);
  assert.ok(Math.abs(body.time - deviceTime()) <= 2);
  assert.equal(deviceTime(new Date(1000000)) , 1000 - new Date(1000000).getTimezoneOffset() * 60);
});

test("connect falls back to the advertised name's serial", async () => {
  const cases = [
    [{ identity: identityRecord({ length: 71 }) }, {}, "A1B2C3D4E5F6"],
    [{ identity: identityRecord({ version: 2 }) }, {}, "A1B2C3D4E5F6"],
    [{ identity: identityRecord({ sn: "A1B2C3" }) }, {}, "A1B2C3D4E5F6"],
    [{ identity: null }, { advertised: "sn-0a0b0c0d0e0f" }, "0A0B0C0D0E0F"],
  ];
  for (const [opts, connOpts, sn] of cases) {
    const { identity } = await connected(opts, connOpts);
    assert.deepEqual(identity, { provisioned: false, sn, hardware: "" });
  }
  await assert.rejects(connected({ identity: null }, { name: "Work card" }), { message: "Couldn't read the device SN. Please reconnect." });
  const dev = new FakeWorkCard();
  dev.services = [];
  await assert.rejects(new WorkCardClient(new FakeConn(dev)).connect(), { code: "workcard_missing", message: "Kestrel features not found on this device" });
});

test("a clock refusal is tolerated only for firmware without the field", async () => {
  for (const status of [0x13, 0x14, 0x18]) {
    const { client } = await connected({ reply: () => [[-1, status]] });
    assert.equal(client.timeSyncSupported, false);
  }
  await assert.rejects(connected({ reply: () => [[-1, 0x16]] }), { message: "Profile sync failed: device couldn't save" });
});

test("replies: acknowledged keeps waiting, other types are skipped, errors name what failed", async () => {
  const cases = [
    [[[0x01, 0x00], [0x02, 0x17], [0x01, 0x01]], null],
    [[[0x00, 0x00], [-1, 0x01]], null],
    [[[0x01, 0x18]], "Profile sync failed: device doesn't support this"],
    [[[0x00, 0x11]], "Transfer failed: transfer timed out"],
    [[[0x01, 0x42]], "Profile sync failed: status 0x42"],
  ];
  for (const [replies, message] of cases) {
    let first = true;
    const { client } = await connected({ reply: () => (first ? ((first = false), [[-1, 1]]) : replies) });
    const run = client.sendConfig({ nickname: "Ada" });
    if (message) await assert.rejects(run, (e) => e instanceof WorkCardStatusError && e.message === message);
    else await run;
  }
  let first = true;
  const { client } = await connected({ reply: () => (first ? ((first = false), [[-1, 1]]) : [[-1, 0x18]]) });
  const e = await client.sendConfig({ nickname: "Ada" }).catch((x) => x);
  assert.equal(e.workspaceUnavailable, true);
  assert.equal(e.code, "workcard_status");
  assert.deepEqual([e.type, e.status], [1, 0x18]);
});

test("the avatar goes as its mode, then one BEGIN, 206 DATA and one END frame", async () => {
  const { dev, conn, client } = await connected();
  const png = avatar();
  const progress = [];
  await client.sendAvatar(png, (f) => progress.push(f));
  const [mode, image] = dev.messages.slice(1);
  assert.deepEqual(mode.body, { img_mode: "avatar" });
  assert.equal(image.type, 2);
  assert.equal(image.body.declared, 45152);
  assert.equal(image.body.dataFrames, 206);
  assert.deepEqual(image.body.data, Buffer.from(png));
  assert.equal(progress[0], 0);
  assert.equal(progress.at(-1), 1);
  assert.ok(progress.every((p, i) => i === 0 || p > progress[i - 1]));
  // 208 frames in 208 writes, in batches of four.
  assert.deepEqual(conn.batches.slice(-52), new Array(52).fill(4));
});

test("the error reply of an image names it", async () => {
  const { client } = await connected({ reply: (type) => (type === 2 ? [[0x02, 0x17]] : [[-1, 1]]) });
  await assert.rejects(client.sendAvatar(avatar()), { message: "Image failed: couldn't decode the image" });
});

test("full-screen pictures: mode unless vela firmware, and only baseline 240 x 320", async () => {
  const { dev, client } = await connected();
  await client.sendFullscreen(jpeg(240, 320), false);
  await client.sendFullscreen(jpeg(240, 320), true);
  assert.deepEqual(dev.messages.slice(1).map((m) => m.type), [1, 2, 2]);
  assert.deepEqual(dev.messages[1].body, { img_mode: "fullscreen" });
  const count = dev.messages.length;
  await assert.rejects(client.sendFullscreen(jpeg(240, 320, 0xc2), false), { message: /baseline JPEG/ });
  await assert.rejects(client.sendAvatar(jpeg(96, 156)), { message: /96 × 156/ });
  assert.equal(dev.messages.length, count);
});

test("tunes: trimmed, cleared with a:, and refused over 65535 bytes before anything is written", async () => {
  const { dev, conn, client } = await connected();
  await client.sendScore("  kestrel:d=4,o=5,b=120:c,e,g,c6 \n");
  await client.sendScore("a:");
  const [tune, clear] = dev.messages.slice(1);
  assert.equal(tune.body.data.toString(), "kestrel:d=4,o=5,b=120:c,e,g,c6");
  assert.equal(tune.body.declared, 30);
  assert.equal(clear.body.data.toString(), "a:");
  const writes = conn.writes.length;
  await assert.rejects(client.sendScore("x".repeat(65536)), { message: "File is over 65535 bytes" });
  assert.equal(conn.writes.length, writes);
});

test("configuration and avatar name limits", async () => {
  const { conn, client } = await connected();
  const writes = conn.writes.length;
  await assert.rejects(client.sendConfig({ intro: "探".repeat(82) }), { message: "Text settings are over 256 bytes" });
  for (const name of ["", "Avatar-01", "avatar 01", "a".repeat(16)]) {
    await assert.rejects(client.sendVelaAvatar(name), { message: "Please choose a valid avatar" }, name);
  }
  assert.equal(conn.writes.length, writes);
  await client.sendVelaAvatar("avatar-08");
});

test("exchanges run one at a time, whatever the outcome of the previous one", async () => {
  let n = 0;
  const { dev, client } = await connected({ reply: () => (n++ === 1 ? [[-1, 0x1b]] : [[-1, 0x00], [-1, 0x01]]) });
  const a = client.sendConfig({ a: 1 });
  const b = client.sendConfig({ b: 2 });
  const c = client.sendScore("a:");
  await assert.rejects(a, { message: "Profile sync failed: device busy, please try again later" });
  await b;
  await c;
  assert.deepEqual(dev.messages.slice(1).map((m) => m.type), [1, 1, 3]);
});

test("device control times out after 6 s, and a dropped link ends a wait at once", async () => {
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
  try {
    const { dev, client, conn } = await (async () => {
      const r = connected({ reply: (type) => (type === 7 ? [] : [[-1, 1]]) });
      for (let i = 0; i < 20; i++) await tick();
      return r;
    })();
    let result = null;
    client.requestEnterInstaller().catch((e) => (result = e.message));
    for (let ms = 0; ms < 7000 && result === null; ms += 250) {
      mock.timers.tick(250);
      for (let i = 0; i < 4; i++) await tick();
    }
    assert.equal(result, "Timed out waiting for the device to confirm");
    assert.deepEqual([...dev.messages.at(-1).body], [0x01]);
    result = null;
    client.requestEnterInstaller().catch((e) => (result = e.message));
    for (let i = 0; i < 6; i++) await tick();
    conn.drop();
    mock.timers.tick(600);
    for (let i = 0; i < 4; i++) await tick();
    assert.equal(result, "Bluetooth disconnected");
  } finally {
    mock.timers.reset();
  }
});

test("an exchange cut off with the link gives the transport's reason", async () => {
  const { client, conn } = await connected({ reply: (type) => (type === 7 ? [] : [[-1, 1]]) });
  const run = client.requestEnterInstaller();
  for (let i = 0; i < 6; i++) await tick();
  const lost = "Messages from the device were lost. Connect to it again.";
  conn.drop(new BleError(lost, "disconnected"));
  await assert.rejects(within(run, "the exchange"), { message: lost, code: "disconnected" });
});

// Wi-Fi setup: the framer on its own, and the client against a fake device
// that does its cryptography with Node's.
import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import nodeCrypto from "node:crypto";
import { BlufiClient, BlufiFramer, parseWifiList, MAX_PACKET } from "../../web/kestrel-ble/blufi.js";
import { DH_P, bigIntToBytes, crc16 } from "../../web/kestrel-ble/crypto.js";
import { setLanguage } from "../../web/kestrel-ble/util.js";
import { FakeBlufi, FakeConn, tick, within } from "./fakes.mjs";

const KEY = Buffer.from("00112233445566778899aabbccddeeff", "hex");

beforeEach(() => setLanguage("en"));

function framer(mtu, key = KEY) {
  const f = new BlufiFramer();
  f.mtu = mtu;
  f.key = key;
  return f;
}

// Decrypts and checks one frame the way a device would.
function open(frame, key = KEY) {
  const n = frame[3];
  let data = Buffer.from(frame.subarray(4, 4 + n));
  if (frame[1] & 1) {
    const iv = Buffer.alloc(16);
    iv[0] = frame[2];
    data = nodeCrypto.createDecipheriv("aes-128-cfb", key, iv).update(data);
    assert.equal(crc16(Uint8Array.from([frame[2], n, ...data])), frame[4 + n] | (frame[5 + n] << 8));
  }
  return { flags: frame[1], seq: frame[2], data };
}

test("frames split at the MTU's limit, with the remaining length in each fragment", () => {
  const cases = [
    // mtu, secure, payload size, data lengths of the frames
    [128, true, 119, [119]],
    [128, true, 120, [119, 3]],
    [128, false, 121, [121]],
    [23, false, 16, [16]],
    [23, false, 17, [16, 3]],
    [23, true, 14, [14]],
    [23, true, 15, [14, 3]],
    [23, false, 40, [16, 16, 12]], // every fragment tells what remains
    [23, true, 40, [14, 14, 14, 4]],
    [10, false, 9, [8, 3]], // never below 8
    [517, true, 300, [255, 47]], // one length byte, whatever the MTU
    [128, true, 0, [0]],
  ];
  for (const [mtu, secure, size, lengths] of cases) {
    const payload = nodeCrypto.randomBytes(size);
    const frames = framer(mtu).frames(1, 2, payload, secure);
    const opened = frames.map((f) => open(f));
    assert.deepEqual(opened.map((o) => o.data.length), lengths, `${mtu} ${secure} ${size}`);
    let remaining = size;
    const joined = [];
    opened.forEach((o, i) => {
      const last = i === opened.length - 1;
      assert.equal((o.flags & 0x10) !== 0, !last);
      assert.equal(o.flags & 0x03, secure ? 3 : 0);
      if (!last) {
        assert.equal(o.data.readUInt16LE(0), remaining);
        joined.push(...o.data.subarray(2));
        remaining -= o.data.length - 2;
      } else joined.push(...o.data);
    });
    assert.deepEqual(Buffer.from(joined), payload);
  }
  assert.throws(() => new BlufiFramer().frames(1, 2, Uint8Array.of(1), true), { message: "The secure channel isn't ready yet" });
});

test("sequence numbers run across frames and wrap from 255 to 0", () => {
  const f = framer(128);
  const seqs = [];
  for (let i = 0; i < 257; i++) seqs.push(f.frames(0, 9, new Uint8Array(0), false)[0][2]);
  assert.equal(seqs[0], 0);
  assert.equal(seqs[255], 255);
  assert.equal(seqs[256], 0);
  const sec = f.securityModeFrame();
  assert.deepEqual([...sec.subarray(0, 5)], [0x04, 0x02, 1, 1, 0x03]);
  assert.equal(sec[5] | (sec[6] << 8), crc16(Uint8Array.of(1, 1, 3)));
});

// Frames as a device sends them.
function deviceFrame(seq, type, subtype, data, { key = KEY, fragment = false, sum = true, encrypt = true, badSum = false } = {}) {
  let body = Buffer.from(data);
  const flags = (fragment ? 0x10 : 0) | (encrypt ? 1 : 0) | (sum ? 2 : 0);
  const c = crc16(Uint8Array.from([seq, body.length, ...body])) ^ (badSum ? 0x100 : 0);
  if (encrypt) {
    const iv = Buffer.alloc(16);
    iv[0] = seq;
    body = nodeCrypto.createCipheriv("aes-128-cfb", key, iv).update(body);
  }
  return Uint8Array.from([(subtype << 2) | type, flags, seq, body.length, ...body, ...(sum ? [c & 0xff, c >> 8] : [])]);
}

test("receiving: decryption, checks and reassembly", () => {
  const f = framer(128);
  assert.equal(f.receive(Uint8Array.of(1, 0, 0)), null);
  assert.equal(f.receive(Uint8Array.of(0x45, 0, 0, 5, 1, 2)), null); // shorter than its length
  assert.deepEqual(f.receive(deviceFrame(7, 1, 0x0f, [1, 0, 0])), { type: 1, subtype: 0x0f, data: Uint8Array.of(1, 0, 0) });
  assert.throws(() => f.receive(deviceFrame(8, 1, 0x0f, [1, 0, 0], { badSum: true })), { message: "The data from the device failed its check" });
  assert.throws(() => new BlufiFramer().receive(deviceFrame(1, 1, 0x11, [1])), { message: "Got encrypted data before the secure channel was ready" });

  // A Wi-Fi list in two fragments, with a negotiation packet in between.
  assert.equal(f.receive(deviceFrame(1, 1, 0x11, [3, 0, 4, 5], { fragment: true })), null);
  assert.equal(f.receive(deviceFrame(2, 1, 0x11, [4, 0, 6], { fragment: true })), null);
  assert.deepEqual(f.receive(deviceFrame(3, 1, 0x00, [9, 9], { encrypt: false, sum: false })).data, Uint8Array.of(9, 9));
  assert.deepEqual(f.receive(deviceFrame(4, 1, 0x11, [7])).data, Uint8Array.of(4, 5, 6, 7));
});

test("reassembly stops at 16 KiB", () => {
  const f = framer(517);
  const piece = new Uint8Array(253).fill(1);
  let failure = null;
  let frames = 0;
  try {
    for (; frames < 100; frames++) f.receive(deviceFrame(frames & 0xff, 1, 0x11, [0xff, 0xff, ...piece], { fragment: true }));
  } catch (e) {
    failure = e;
  }
  assert.equal(failure?.message, "Couldn't read the Wi-Fi setup data");
  assert.equal(frames, Math.floor(MAX_PACKET / 253));
  // The buffer is dropped: the next packet stands alone.
  assert.deepEqual(f.receive(deviceFrame(1, 1, 0x11, [1, 2])).data, Uint8Array.of(1, 2));
});

test("Wi-Fi list packets", () => {
  const rec = (ssid, rssi) => [Buffer.byteLength(ssid) + 1, rssi & 0xff, ...Buffer.from(ssid)];
  const data = Uint8Array.from([...rec("Home", -70), ...rec("Cafe", -40), ...rec("Home", -50), ...rec("", -10), ...rec("家", -60), 0, ...rec("After", -1)]);
  assert.deepEqual(parseWifiList(data), [{ ssid: "Cafe", rssi: -40 }, { ssid: "Home", rssi: -50 }, { ssid: "家", rssi: -60 }]);
  assert.deepEqual(parseWifiList(Uint8Array.from([...rec("A", -1), 9, 1])), [{ ssid: "A", rssi: -1 }]);
});

async function connected(opts = {}, mtu = 128) {
  const dev = new FakeBlufi(opts);
  const conn = new FakeConn(dev, { name: "BLUFI_Kitchen", mtu });
  const client = new BlufiClient(conn);
  await client.connect();
  return { dev, conn, client };
}

test("the key exchange gives both sides the same key, then the secure mode frame", async () => {
  const { dev, client } = await connected();
  assert.deepEqual(Buffer.from(client.framer.key), dev.key);
  const [len, params] = dev.packets;
  assert.equal(len.data[0], 0x00);
  assert.equal(len.data.readUInt16BE(1), params.data.length - 1);
  assert.deepEqual(params.data.subarray(3, 131), Buffer.from(bigIntToBytes(DH_P)));
  assert.deepEqual([...params.data.subarray(131, 134)], [0, 1, 2]);
  const sec = dev.frames.at(-1);
  assert.deepEqual([...sec.subarray(0, 5)], [0x04, 0x02, dev.frames.length - 1, 1, 0x03]);
});

test("the key digests the shared secret's minimal bytes, also when they start below 128", async () => {
  // These two private keys give a secret whose first of 128 bytes is zero.
  const h = nodeCrypto.createHash("sha512").update("kestrel 67").digest();
  const ours = Buffer.concat([h, h]);
  mock.method(globalThis.crypto, "getRandomValues", (a) => {
    a.set(ours.subarray(0, a.length));
    return a;
  });
  try {
    const { dev, client } = await connected({ privateKey: Buffer.alloc(128, 7) });
    assert.equal(dev.secret.length, 127);
    assert.deepEqual(Buffer.from(client.framer.key), nodeCrypto.createHash("md5").update(dev.secret).digest());
    await within(client.provision("Home", "secret"), "provisioning");
    assert.equal(dev.password, "secret");
  } finally {
    mock.restoreAll();
  }
});

test("a device public key of 0, 1, p-1, p or nothing is refused", async () => {
  const p = bigIntToBytes(DH_P);
  const pMinus1 = Buffer.from(p);
  pMinus1[pMinus1.length - 1] -= 1;
  for (const key of [Buffer.from([0]), Buffer.from([1]), Buffer.from([0, 1]), pMinus1, Buffer.from(p), Buffer.alloc(0)]) {
    const dev = new FakeBlufi({ publicKey: key });
    const client = new BlufiClient(new FakeConn(dev, { mtu: 128 }));
    await assert.rejects(client.connect(), { message: "The device didn't send its public key" }, key.toString("hex"));
    assert.equal(client.framer.key, null);
  }
  const noService = new FakeBlufi();
  noService.services = [];
  await assert.rejects(new BlufiClient(new FakeConn(noService)).connect(), { message: "This device doesn't support Bluetooth Wi-Fi setup" });
});

test("scanning lists the device's networks, also when fragmented", async () => {
  const list = [{ ssid: "Home", rssi: -70 }, { ssid: "Cafe", rssi: -40 }, { ssid: "Home", rssi: -50 }];
  for (const opts of [{}, { fragmentList: true }, { fragmentList: true, interleave: true }]) {
    const { client } = await connected({ list, ...opts });
    assert.deepEqual(await client.scanWifi(), [{ ssid: "Cafe", rssi: -40 }, { ssid: "Home", rssi: -50 }]);
  }
});

test("the fake device refuses what the firmware refuses", async () => {
  const { dev, conn, client } = await connected();
  const f = client.framer;
  // A plain frame with the next sequence number; `sum` adds the checksum.
  const raw = (type, subtype, flags, data, sum = false) => {
    const seq = f.nextSequence();
    const c = crc16(Uint8Array.of(seq, data.length, ...data));
    return Uint8Array.of((subtype << 2) | type, flags | (sum ? 2 : 0), seq, data.length, ...data, ...(sum ? [c & 0xff, c >> 8] : []));
  };
  const cases = [
    ["a sequence number used twice", () => [raw(0, 9, 0, []), (() => { f.sequence--; return raw(0, 9, 0, []); })()], [0]],
    ["an encrypted control frame", () => f.frames(0, 9, new Uint8Array(0), true), [2]],
    ["a security mode without its checksum", () => [raw(0, 1, 0, [3])], [1]],
    ["credentials in the clear", () => f.frames(1, 2, Uint8Array.of(65), false), [2]],
    ["a fragment of one byte", () => [raw(0, 9, 0x10, [5])], [9]],
    ["a later fragment carrying the total", () => [raw(0, 9, 0x10, [10, 0, 1, 2, 3, 4]), raw(0, 9, 0x10, [10, 0, 5, 6])], [9]],
    ["a last frame shorter than announced", () => [raw(0, 9, 0x10, [6, 0, 1, 2]), raw(0, 9, 0, [3])], [9]],
    ["a well-formed fragmented request", () => [raw(0, 9, 0x10, [6, 0, 1, 2]), raw(0, 9, 0x10, [4, 0, 3, 4]), raw(0, 9, 0, [5, 6])], []],
  ];
  for (const [name, frames, refused] of cases) {
    dev.refused = [];
    for (const frame of frames()) await conn.write(0, 0, frame);
    assert.deepEqual(dev.refused, refused, name);
  }
  await assert.rejects(conn.write(0, 0, new Uint8Array(126)), /invalid attribute value length/);
});

test("device errors fail the pending wait with their text", async () => {
  const cases = [[2, "The device couldn't decrypt the Wi-Fi setup data"], [11, "The device couldn't scan for Wi-Fi"], [0x2a, "The device reported a Wi-Fi setup error (0x2a)"]];
  for (const [code, message] of cases) {
    const { client } = await connected({ scanError: code });
    await assert.rejects(client.scanWifi(), { message });
  }
});

test("provisioning sends exactly the typed credentials, encrypted, and reports each step", async () => {
  const ssid = "咖啡馆 Wi-Fi";
  const password = "pässwörd 密码 ".repeat(3);
  const { dev, client } = await connected({ networks: { [ssid]: password }, statusAfter: [2, 2] }, 23);
  const steps = [];
  await client.provision(ssid, password, (s) => steps.push(s));
  assert.deepEqual(steps, ["mode", "ssid", "password", "connecting"]);
  assert.equal(dev.ssid, ssid);
  assert.equal(dev.password, password);
  const creds = dev.packets.filter((p) => p.type === 1 && (p.subtype === 2 || p.subtype === 3));
  assert.ok(creds.every((p) => p.encrypted));
  // The password's bytes never travel in the clear.
  const wire = Buffer.concat(dev.frames.map((f) => Buffer.from(f)));
  assert.equal(wire.indexOf(Buffer.from("pässwörd")), -1);
  const mode = dev.packets.find((p) => p.type === 0 && p.subtype === 2);
  assert.deepEqual([...mode.data], [1]);
});

test("provisioning failures", async () => {
  const wrong = await connected({ networks: { Home: "secret" } });
  await assert.rejects(wrong.client.provision("Home", "nope"), { message: /couldn't join this Wi-Fi/ });

  const long = await connected();
  const before = long.dev.frames.length;
  await assert.rejects(long.client.provision("网".repeat(11), "x"), { message: "Wi-Fi name must be 1–32 bytes" });
  await assert.rejects(long.client.provision("Home", "密".repeat(22)), { message: "Wi-Fi password can be at most 64 bytes" });
  assert.equal(long.dev.frames.length, before);
});

test("a status that never settles ends after 45 s, asking about once a second", async () => {
  const { dev, client } = await connected({ statusAfter: new Array(100).fill(2) });
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
  try {
    const outcome = client.provision("Home", "secret").then(() => "ok", (e) => e.message);
    let done = null;
    outcome.then((m) => (done = m));
    for (let ms = 0; ms < 60000 && done === null; ms += 50) {
      mock.timers.tick(50);
      for (let i = 0; i < 4; i++) await tick();
    }
    assert.equal(done, "The device took too long to get an IP address. Check that the router signal is good.");
    const asked = dev.packets.filter((p) => p.type === 0 && p.subtype === 5).length;
    assert.ok(asked >= 30 && asked <= 46, `${asked} status requests`);
  } finally {
    mock.timers.reset();
  }
});

test("close fails every pending wait", async () => {
  const { dev, client } = await connected();
  dev.opts.scanError = undefined;
  dev.list = [];
  dev.handle = () => {};
  const scan = client.scanWifi();
  await tick();
  client.close();
  await assert.rejects(scan, { message: "Disconnected" });
});

test("a device error sent while nothing waits fails the next wait", async () => {
  const { dev, client } = await connected();
  const handle = dev.handle.bind(dev);
  dev.handle = (type, subtype, data) => {
    if (type === 1 && subtype === 2) return dev.send(1, 0x12, [2]);
    handle(type, subtype, data);
  };
  await assert.rejects(client.provision("Home", "secret"), { message: "The device couldn't decrypt the Wi-Fi setup data" });
});

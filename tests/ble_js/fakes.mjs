// A fake connection of the transport contract and, behind it, fake devices
// of the three protocols written from the device's side. The Wi-Fi setup
// device does its cryptography with Node's own, so the page's primitives are
// checked against an independent implementation.
import assert from "node:assert/strict";
import nodeCrypto from "node:crypto";
import { crc16 } from "../../web/kestrel-ble/crypto.js";

export const base = (id) => "0000" + id.toString(16).padStart(4, "0") + "-0000-1000-8000-00805f9b34fb";
const norm = (u) => String(u).toLowerCase();

export const tick = () => new Promise((r) => setImmediate(r));

// The real timers, also while a test mocks the global ones.
const realSetTimeout = globalThis.setTimeout;
const realClearTimeout = globalThis.clearTimeout;

// Waits for `check` to hold, turn by turn of the event loop, and fails with
// `what` when it does not within a generous number of turns.
export async function until(check, what, turns = 2000) {
  for (let i = 0; i < turns; i++) {
    if (check()) return;
    await tick();
  }
  assert.fail("timed out waiting for " + what);
}

// `promise`, or a failure naming `what` once `ms` of real time have passed:
// a client that misses its cue fails the test instead of running into its
// own far longer limit.
export async function within(promise, what, ms = 5000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = realSetTimeout(() => reject(new assert.AssertionError({ message: `${what}: nothing after ${ms} ms` })), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    realClearTimeout(timer);
  }
}

export class FakeConn {
  // device: {services, read(char), write(char, bytes, conn)}
  constructor(device, { name = "", mtu = 247 } = {}) {
    this.device = device;
    this.name = name;
    this.mtu = mtu;
    // The MTU the link negotiated; a client may lower `mtu` for itself.
    this.linkMtu = mtu > 0 ? mtu : 23;
    this.connected = true;
    this.onDisconnect = null;
    this.subs = new Map();
    this.writes = [];
    this.batches = [];
    device.conn = this;
  }

  hasService(uuid) {
    return this.device.services.map(norm).includes(norm(uuid));
  }

  check() {
    if (!this.connected) throw new Error("GATT Server is disconnected");
  }

  async read(service, chr) {
    await tick();
    this.check();
    const v = this.device.read(norm(chr));
    if (v instanceof Error) throw v;
    return Uint8Array.from(v);
  }

  async write(service, chr, bytes) {
    await this.writeMany(service, chr, [bytes]);
  }

  async writeMany(service, chr, list) {
    await tick();
    this.check();
    this.batches.push(list.length);
    for (const bytes of list) {
      // As GATT does: a write must fit one ATT packet.
      if (bytes.length > this.linkMtu - 3) throw new Error(`invalid attribute value length: ${bytes.length} bytes at MTU ${this.linkMtu}`);
      const copy = Uint8Array.from(bytes);
      this.writes.push({ char: norm(chr), bytes: copy });
      const r = this.device.write(norm(chr), copy);
      if (r instanceof Error) throw r;
    }
  }

  async subscribe(service, chr, fn) {
    await tick();
    this.check();
    const k = norm(chr);
    if (!this.subs.has(k)) this.subs.set(k, []);
    this.subs.get(k).push(fn);
  }

  // Sends a notification, after the current write has answered.
  notify(chr, bytes) {
    setImmediate(() => {
      if (!this.connected) return;
      for (const fn of this.subs.get(norm(chr)) || []) fn(Uint8Array.from(bytes));
    });
  }

  // Ends the link from the device's side; `reason` is what the transport
  // then knows of why.
  drop(reason = null) {
    if (!this.connected) return;
    this.connected = false;
    this.failure = reason;
    if (this.onDisconnect) this.onDisconnect();
  }

  async close() {
    this.connected = false;
  }
}

// ---- Installer ----

const le32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];

export function installerInfo({ magic = "KRCV", protocol = 4, flags = 0x3a, flash = 8 << 20, netcfg = 0x6bc000,
  recovery = 0x6c0000, serial = "a1b2c3d4e5f6", length = 40 } = {}) {
  const b = new Uint8Array(Math.max(length, 37));
  b.set(Buffer.from(magic).subarray(0, 4), 0);
  b[4] = protocol;
  b[5] = flags;
  b[6] = 1;
  b[7] = 2;
  b.set(le32(flash), 8);
  b.set(le32(netcfg), 12);
  b.set(le32(recovery), 16);
  b.set(Buffer.from(serial).subarray(0, 13), 24);
  return b.subarray(0, length);
}

export function statusBytes(state, error = 0, received = 0, total = 0) {
  return Uint8Array.from([state, error, 0, 0, ...le32(received), ...le32(total)]);
}

export class FakeInstaller {
  constructor(opts = {}) {
    this.services = [base(0xfff0)];
    this.info = opts.info || installerInfo();
    this.status = opts.status || statusBytes(0);
    this.networks = opts.networks || { Home: "secret" };
    this.aps = opts.aps || [];
    this.onInstall = opts.onInstall || ((d) => d.installOk());
    this.transfer = null;
    this.received = [];
    this.commands = [];
  }

  read(chr) {
    if (chr === base(0xfff4)) return this.info;
    if (chr === base(0xfff3)) return this.status;
    return new Error("no such characteristic");
  }

  setStatus(bytes) {
    this.status = bytes;
    this.conn.notify(base(0xfff3), bytes);
  }

  write(chr, b) {
    if (chr === base(0xfff1)) {
      this.commands.push(["control", b[0]]);
      return;
    }
    if (b.length > 48) throw new Error("write over 48 bytes");
    this.commands.push(["command", b[0]]);
    if (b[0] === 0x09) {
      for (const ap of this.aps) {
        const ssid = Buffer.from(ap.ssid);
        this.conn.notify(base(0xfff5), [ap.auth ?? 3, ap.rssi & 0xff, ssid.length, ...ssid]);
      }
      if (!this.silentScan) this.conn.notify(base(0xfff5), [0xff]);
    } else if (b[0] === 0x0a) {
      this.transfer = { type: b[1], length: b[2] | (b[3] << 8), data: new Uint8Array(b[2] | (b[3] << 8)) };
    } else if (b[0] === 0x0b) {
      const off = b[1] | (b[2] << 8);
      this.transfer.data.set(b.subarray(3), off);
    } else if (b[0] === 0x0c) {
      const t = this.transfer;
      this.received.push(t);
      if (t.type === 1) this.join(t.data);
      else this.onInstall(this, t.data);
    }
  }

  join(d) {
    const ssid = Buffer.from(d.subarray(2, 2 + d[0])).toString();
    const pw = Buffer.from(d.subarray(2 + d[0], 2 + d[0] + d[1])).toString();
    this.joined = { ssid, pw };
    if (this.silentJoin) return;
    this.setStatus(statusBytes(5));
    this.setStatus(this.networks[ssid] === pw ? statusBytes(6) : statusBytes(4, 1));
  }

  installOk() {
    this.setStatus(statusBytes(7, 0, 0, 1000));
    this.setStatus(statusBytes(7, 0, 500, 1000));
    this.setStatus(statusBytes(7, 0, 1000, 1000));
    this.setStatus(statusBytes(2, 0, 1000, 1000));
    this.setStatus(statusBytes(3, 0, 1000, 1000));
  }
}

// ---- Wi-Fi setup ----

function devFrame(dev, type, subtype, data, { encrypt = false, fragment = false, corrupt = false } = {}) {
  const seq = dev.seq++ & 0xff;
  let flags = fragment ? 0x10 : 0;
  let body = Buffer.from(data);
  let tail = [];
  if (encrypt) {
    flags |= 0x03;
    const sum = crc16(Uint8Array.from([seq, body.length, ...body])) ^ (corrupt ? 1 : 0);
    tail = [sum & 0xff, sum >> 8];
    const iv = Buffer.alloc(16);
    iv[0] = seq;
    body = nodeCrypto.createCipheriv("aes-128-cfb", dev.key, iv).update(body);
  }
  return Uint8Array.from([(subtype << 2) | type, flags, seq, body.length, ...body, ...tail]);
}

export class FakeBlufi {
  constructor(opts = {}) {
    this.services = [base(0xffff)];
    this.networks = opts.networks || { Home: "secret" };
    this.list = opts.list || [];
    this.statusAfter = opts.statusAfter || [];
    this.opts = opts;
    this.seq = 0;
    this.expectSeq = 0;
    this.refused = [];
    this.key = null;
    this.secure = false;
    this.packets = [];
    this.frames = [];
    this.partial = null;
  }

  read() {
    return new Error("not readable");
  }

  send(type, subtype, data, options) {
    this.conn.notify(base(0xff02), devFrame(this, type, subtype, data, options));
  }

  sendSecure(subtype, data) {
    this.send(1, subtype, data, { encrypt: true });
  }

  // Frames are checked as the firmware checks them; a refused frame is
  // answered with the device's error packet.
  write(chr, b) {
    this.frames.push(b);
    const refuse = (code) => {
      this.refused.push(code);
      this.send(1, 0x12, [code]);
    };
    if (b.length < 4) return;
    if (b[2] !== (this.expectSeq & 0xff)) return refuse(0);
    this.expectSeq++;
    const type = b[0] & 3, subtype = b[0] >> 2, flags = b[1], n = b[3];
    if (b.length < 4 + n + (flags & 0x02 ? 2 : 0)) return;
    let data = Buffer.from(b.subarray(4, 4 + n));
    if (flags & 0x01) {
      // Control frames travel in the clear.
      if (type === 0 || !this.key) return refuse(2);
      const iv = Buffer.alloc(16);
      iv[0] = b[2];
      data = nodeCrypto.createDecipheriv("aes-128-cfb", this.key, iv).update(data);
    }
    if (flags & 0x02) {
      const sum = b[4 + n] | (b[5 + n] << 8);
      if (crc16(Uint8Array.from([b[2], n, ...data])) !== sum) return refuse(1);
    } else if (type === 0 && subtype === 1) {
      return refuse(1); // the security mode always carries its checksum
    }
    if (this.partial && (this.partial.type !== type || this.partial.subtype !== subtype)) this.partial = null;
    if (flags & 0x10) {
      // Each fragment starts with what remains of the packet, this one's
      // content included; more must follow.
      const remaining = data.length >= 2 ? data.readUInt16LE(0) : -1;
      const expected = this.partial ? this.partial.remaining : remaining;
      if (data.length < 2 || remaining !== expected || remaining <= data.length - 2) {
        this.partial = null;
        return refuse(9);
      }
      this.partial = {
        type, subtype, remaining: remaining - (data.length - 2),
        data: Buffer.concat([this.partial ? this.partial.data : Buffer.alloc(0), data.subarray(2)]),
      };
      return;
    }
    if (this.partial) {
      const { remaining, data: head } = this.partial;
      this.partial = null;
      if (data.length !== remaining) return refuse(9);
      data = Buffer.concat([head, data]);
    }
    const secured = (flags & 0x03) === 0x03;
    this.packets.push({ type, subtype, data, encrypted: (flags & 1) !== 0 });
    // Credentials travel only on the secure channel.
    if (type === 1 && (subtype === 2 || subtype === 3) && !(this.secure && secured)) return refuse(2);
    if (type === 0 && subtype === 1) this.secure = (data[0] & 0x03) === 0x03;
    this.handle(type, subtype, data);
  }

  handle(type, subtype, data) {
    const o = this.opts;
    if (type === 1 && subtype === 0 && data[0] === 0x01) {
      let at = 1;
      const pLen = data.readUInt16BE(at); at += 2;
      const p = data.subarray(at, at + pLen); at += pLen;
      const gLen = data.readUInt16BE(at); at += 2;
      const g = data.subarray(at, at + gLen); at += gLen;
      const kLen = data.readUInt16BE(at); at += 2;
      this.clientPublic = data.subarray(at, at + kLen);
      const dh = nodeCrypto.createDiffieHellman(p, g);
      if (o.privateKey) dh.setPrivateKey(o.privateKey);
      dh.generateKeys();
      let secret = dh.computeSecret(this.clientPublic);
      let i = 0;
      while (i < secret.length - 1 && secret[i] === 0) i++;
      // The key is the digest of the secret's minimal big-endian bytes.
      this.secret = secret = secret.subarray(i);
      this.key = nodeCrypto.createHash("md5").update(secret).digest();
      if (o.noKey) return;
      this.send(1, 0, o.publicKey || dh.getPublicKey());
    } else if (type === 0 && subtype === 9) {
      if (o.scanError !== undefined) return this.send(1, 0x12, [o.scanError]);
      const rec = Buffer.concat(this.list.map((n) => Buffer.from([Buffer.byteLength(n.ssid) + 1, n.rssi & 0xff, ...Buffer.from(n.ssid)])));
      if (o.fragmentList) {
        const half = Math.ceil(rec.length / 2);
        const remaining = rec.length;
        this.send(1, 0x11, Buffer.concat([Buffer.from([remaining & 0xff, remaining >> 8]), rec.subarray(0, half)]), { encrypt: true, fragment: true });
        if (o.interleave) this.send(1, 0x00, [1, 2, 3]);
        this.send(1, 0x11, rec.subarray(half), { encrypt: true });
      } else this.sendSecure(0x11, rec);
    } else if (type === 1 && subtype === 2) {
      this.ssid = data.toString();
    } else if (type === 1 && subtype === 3) {
      this.password = data.toString();
    } else if (type === 0 && (subtype === 3 || subtype === 5)) {
      if (subtype === 3) this.joinStarted = true;
      const next = this.statusAfter.length ? this.statusAfter.shift() : this.networks[this.ssid] === this.password ? 0 : 1;
      if (next !== null) this.sendSecure(0x0f, [1, next, 0]);
    }
  }
}

// ---- Work card ----

export function identityRecord({ version = 1, provisioned = 1, sn = "A1B2C3D4E5F6", hw = "HW1.2", length = 72 } = {}) {
  const b = new Uint8Array(Math.max(length, 72));
  b[0] = version;
  b[1] = provisioned;
  b.set(Buffer.from(sn).subarray(0, 24), 2);
  b.set(Buffer.from(hw).subarray(0, 8), 58);
  return b.subarray(0, length);
}

export const WC = {
  service: "56454c41-4341-5244-0000-000000000000",
  command: "56454c41-4341-5244-0000-000000000010",
  notify: "56454c41-4341-5244-0000-000000000011",
  identity: "56454c41-4341-5244-0000-000000000012",
};

export class FakeWorkCard {
  // reply(type, frames) answers the list of reply pairs for a finished
  // message; by default every message is acknowledged and done.
  constructor(opts = {}) {
    this.services = [WC.service];
    this.identity = "identity" in opts ? opts.identity : identityRecord();
    this.reply = opts.reply || (() => [[0x00, 0x00], [-1, 0x01]]);
    this.buffer = Buffer.alloc(0);
    this.messages = [];
    this.stream = null;
  }

  read(chr) {
    if (chr === WC.identity && this.identity) return this.identity;
    return new Error("no such characteristic");
  }

  // A frame starts at a write and may go on in the next writes, but a write
  // never carries the end of one frame and the start of the next.
  write(chr, b) {
    this.buffer = Buffer.concat([this.buffer, b]);
    if (this.buffer.length < 4) return;
    const len = this.buffer.readUInt16LE(2);
    if (this.buffer[0] !== 0x01 || this.buffer.length > 4 + len) {
      this.buffer = Buffer.alloc(0);
      return this.notify(0x00, 0x10);
    }
    if (this.buffer.length < 4 + len) return;
    const type = this.buffer[1];
    const payload = this.buffer.subarray(4);
    this.buffer = Buffer.alloc(0);
    this.frame(type, payload);
  }

  notify(type, status) {
    this.conn.notify(WC.notify, [type, status]);
  }

  // Stream steps are acknowledged one by one; a picture's start also reports
  // the configuration in force, a reply of another type in between.
  frame(type, payload) {
    if (type === 0x02 || type === 0x03) {
      if (payload[0] === 0x00) {
        const width = type === 2 ? 4 : 2;
        if (payload.length !== 1 + width) return this.notify(type, 0x10);
        this.stream = { type, declared: payload.readUIntLE(1, width), chunks: [] };
        this.notify(type, 0x00);
        if (type === 2) this.notify(0x01, 0x01);
        return;
      }
      if (!this.stream || this.stream.type !== type) return this.notify(type, 0x12);
      if (payload[0] === 0x01) {
        this.stream.chunks.push(Buffer.from(payload.subarray(1)));
        return this.notify(type, 0x00);
      }
      const s = this.stream;
      this.stream = null;
      this.finish(type, { declared: s.declared, data: Buffer.concat(s.chunks), dataFrames: s.chunks.length });
      return;
    }
    this.finish(type, type === 0x01 ? JSON.parse(payload.toString()) : Buffer.from(payload));
  }

  finish(type, body) {
    this.messages.push({ type, body });
    for (const [t, status] of this.reply(type, body)) this.conn.notify(WC.notify, [t === -1 ? type : t, status]);
  }
}

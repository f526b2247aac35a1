// Wi-Fi setup over the secure BluFi protocol: a Diffie-Hellman exchange
// gives the key, data frames are encrypted with AES-128-CFB and carry a
// CRC-16. BlufiFramer builds and reassembles frames; BlufiClient negotiates
// the key, lists networks and provisions station credentials.
import { DH_G, DH_P, aesCfbDecrypt, aesCfbEncrypt, bigIntToBytes, bytesToBigInt, crc16, md5, modPow, randomBytes } from "./crypto.js";
import {
  BleError, concat, deferred, err, gattError, sleep, tr, utf8Decode, uuid16, wifiCredentials,
} from "./util.js";

export const BLUFI_SERVICE = uuid16(0xffff);
export const BLUFI_CHARS = Object.freeze({ write: uuid16(0xff01), notify: uuid16(0xff02) });

export const FrameType = Object.freeze({ control: 0, data: 1 });
export const Control = Object.freeze({ security: 1, wifiMode: 2, connect: 3, getStatus: 5, getList: 9 });
export const Data = Object.freeze({ negotiation: 0x00, ssid: 0x02, password: 0x03, status: 0x0f, list: 0x11, error: 0x12 });
export const Flag = Object.freeze({ encrypted: 0x01, checksum: 0x02, fragment: 0x10 });
export const Step = Object.freeze({ mode: "mode", ssid: "ssid", password: "password", connecting: "connecting" });

// One length byte per frame, whatever the MTU.
export const MAX_FRAME_DATA = 255;
// A packet reassembled from fragments never grows past this.
export const MAX_PACKET = 16 * 1024;

const SUBSCRIBE_SETTLE_MS = 180;
const FRAME_GAP_MS = 32;
const KEY_MS = 20000;
const SCAN_MS = 22000;
const FIRST_STATUS_MS = 6000;
const NEXT_STATUS_MS = 5000;
const JOIN_MS = 45000;
// A device answers a status request at once; ask at most this often.
const MIN_ROUND_MS = 1000;

export const TEXTS = {
  notReady: { en: "The secure channel isn't ready yet", zh: "加密通道还没有建立" },
  early: { en: "Got encrypted data before the secure channel was ready", zh: "加密通道建立前收到了加密数据" },
  badCheck: { en: "The data from the device failed its check", zh: "设备发来的数据校验失败" },
  unreadable: { en: "Couldn't read the Wi-Fi setup data", zh: "无法读取 Wi-Fi 配网数据" },
  noService: { en: "This device doesn't support Bluetooth Wi-Fi setup", zh: "这台设备不支持蓝牙配网" },
  noKey: { en: "The device didn't send its public key", zh: "设备没有发送公钥" },
  scanTimeout: { en: "The device took too long to scan for Wi-Fi", zh: "设备扫描 Wi-Fi 用时太长" },
  joinFailed: {
    en: "The device couldn't join this Wi-Fi. Check the password and make sure it's a 2.4 GHz network.",
    zh: "设备无法加入这个 Wi-Fi。请检查密码，并确认是 2.4 GHz 网络。",
  },
  noIp: {
    en: "The device took too long to get an IP address. Check that the router signal is good.",
    zh: "设备获取 IP 地址用时太长。请检查路由器信号是否良好。",
  },
  closed: { en: "Disconnected", zh: "已断开" },
};

const DEVICE_ERRORS = [
  { en: "The device saw an out-of-order Wi-Fi setup message", zh: "设备收到了顺序错乱的配网消息" },
  { en: "The device found a data check error", zh: "设备发现数据校验错误" },
  { en: "The device couldn't decrypt the Wi-Fi setup data", zh: "设备无法解密配网数据" },
  { en: "The device couldn't encrypt the Wi-Fi setup data", zh: "设备无法加密配网数据" },
  { en: "The device couldn't start the secure channel", zh: "设备无法建立加密通道" },
  { en: "The device ran out of memory for the secure channel", zh: "设备建立加密通道时内存不足" },
  { en: "The device rejected the DH security settings", zh: "设备拒绝了 DH 安全参数" },
  { en: "The device couldn't read the DH security settings", zh: "设备无法读取 DH 安全参数" },
  { en: "The device couldn't create a public key", zh: "设备无法生成公钥" },
  { en: "The device got Wi-Fi setup data it doesn't support", zh: "设备收到了不支持的配网数据" },
  { en: "The device couldn't work out the security key", zh: "设备无法计算安全密钥" },
  { en: "The device couldn't scan for Wi-Fi", zh: "设备无法扫描 Wi-Fi" },
];

export function deviceErrorMessage(code) {
  const known = DEVICE_ERRORS[code];
  if (known) return tr(known);
  return tr({ en: "The device reported a Wi-Fi setup error (0x", zh: "设备报告了配网错误（0x" }) +
    code.toString(16) + tr({ en: ")", zh: "）" });
}

function ivFor(sequence) {
  const iv = new Uint8Array(16);
  iv[0] = sequence;
  return iv;
}

function u16be(v) {
  return Uint8Array.of((v >>> 8) & 0xff, v & 0xff);
}

export class BlufiFramer {
  constructor() {
    this.reset();
  }

  reset() {
    this.mtu = 23;
    this.key = null;
    this.sequence = -1;
    this.buffer = null;
    this.bufferType = -1;
    this.bufferSubtype = -1;
  }

  maxData(secure) {
    const mtu = this.mtu > 0 ? this.mtu : 23;
    return Math.min(MAX_FRAME_DATA, Math.max(8, mtu - 3 - 4 - (secure ? 2 : 0)));
  }

  nextSequence() {
    this.sequence = (this.sequence + 1) & 0xff;
    return this.sequence;
  }

  frame(type, subtype, flags, data) {
    const seq = this.nextSequence();
    const secure = (flags & Flag.encrypted) !== 0;
    const head = Uint8Array.of((subtype << 2) | type, flags, seq, data.length);
    if (!secure) return concat(head, data);
    const sum = crc16(concat(Uint8Array.of(seq, data.length), data));
    const body = aesCfbEncrypt(this.key, ivFor(seq), data);
    return concat(head, body, Uint8Array.of(sum & 0xff, sum >>> 8));
  }

  // The frames that carry one packet, in the order to write them.
  frames(type, subtype, payload, secure) {
    if (secure && !this.key) throw err(TEXTS.notReady);
    const largest = this.maxData(secure);
    const flags = secure ? Flag.encrypted | Flag.checksum : 0;
    const out = [];
    let at = 0;
    do {
      const remaining = payload.length - at;
      let data;
      if (remaining > largest) {
        data = concat(Uint8Array.of(remaining & 0xff, remaining >>> 8), payload.subarray(at, at + largest - 2));
        at += largest - 2;
        out.push(this.frame(type, subtype, flags | Flag.fragment, data));
      } else {
        data = Uint8Array.from(payload.subarray(at));
        at = payload.length;
        out.push(this.frame(type, subtype, flags, data));
      }
      if (secure) data.fill(0);
    } while (at < payload.length);
    return out;
  }

  securityModeFrame() {
    const seq = this.nextSequence();
    const sum = crc16(Uint8Array.of(seq, 1, 0x03));
    return Uint8Array.of((Control.security << 2) | FrameType.control, Flag.checksum, seq, 1, 0x03, sum & 0xff, sum >>> 8);
  }

  dropBuffer() {
    this.buffer = null;
    this.bufferType = -1;
    this.bufferSubtype = -1;
  }

  // A complete packet {type, subtype, data}, or null while fragments arrive
  // or for a frame too short to read. Throws a BleError for a frame that
  // cannot be trusted.
  receive(frame) {
    if (frame.length < 4) return null;
    const flags = frame[1];
    const n = frame[3];
    const hasSum = (flags & Flag.checksum) !== 0;
    if (frame.length < 4 + n + (hasSum ? 2 : 0)) return null;
    const type = frame[0] & 0x03;
    const subtype = frame[0] >> 2;
    const seq = frame[2];
    let data = frame.slice(4, 4 + n);
    if (flags & Flag.encrypted) {
      if (!this.key) throw err(TEXTS.early);
      data = aesCfbDecrypt(this.key, ivFor(seq), data);
    }
    if (hasSum) {
      const want = frame[4 + n] | (frame[5 + n] << 8);
      if (crc16(concat(Uint8Array.of(seq, n), data)) !== want) throw err(TEXTS.badCheck);
    }
    if (flags & Flag.fragment) {
      if (data.length < 2) {
        this.dropBuffer();
        throw err(TEXTS.unreadable);
      }
      if (!this.buffer || this.bufferType !== type || this.bufferSubtype !== subtype) {
        this.buffer = new Uint8Array(0);
        this.bufferType = type;
        this.bufferSubtype = subtype;
      }
      if (this.buffer.length + data.length - 2 > MAX_PACKET) {
        this.dropBuffer();
        throw err(TEXTS.unreadable);
      }
      this.buffer = concat(this.buffer, data.subarray(2));
      return null;
    }
    if (this.buffer && this.bufferType === type && this.bufferSubtype === subtype) {
      const whole = concat(this.buffer, data);
      this.dropBuffer();
      if (whole.length > MAX_PACKET) throw err(TEXTS.unreadable);
      return { type, subtype, data: whole };
    }
    return { type, subtype, data };
  }
}

// The networks of a Wi-Fi list packet: strongest per SSID, strongest first.
export function parseWifiList(data) {
  const best = new Map();
  let at = 0;
  while (at < data.length) {
    const len = data[at];
    if (len === 0 || at + 1 + len > data.length) break;
    const rssi = data[at + 1] > 127 ? data[at + 1] - 256 : data[at + 1];
    const ssid = utf8Decode(data.subarray(at + 2, at + 1 + len));
    at += 1 + len;
    if (!ssid) continue;
    const old = best.get(ssid);
    if (old === undefined || rssi > old) best.set(ssid, rssi);
  }
  return [...best].map(([ssid, rssi]) => ({ ssid, rssi })).sort((a, b) => b.rssi - a.rssi);
}

class RoundTimeout extends Error {}

export class BlufiClient {
  constructor(conn) {
    this.conn = conn;
    this.framer = new BlufiFramer();
    this.waits = new Map();
    this.subscribed = false;
    // A device error reported while nothing waited: it fails the next wait.
    this.unclaimed = null;
  }

  async connect() {
    const conn = this.conn;
    this.framer.reset();
    this.unclaimed = null;
    this.framer.mtu = conn.mtu > 0 ? conn.mtu : 23;
    if (!conn.hasService(BLUFI_SERVICE)) throw err(TEXTS.noService);
    if (!this.subscribed) {
      try {
        await conn.subscribe(BLUFI_SERVICE, BLUFI_CHARS.notify, (bytes) => this.onFrame(bytes));
      } catch (e) {
        throw gattError(e);
      }
      this.subscribed = true;
    }
    await sleep(SUBSCRIBE_SETTLE_MS);

    const secretBytes = randomBytes(128);
    secretBytes[127] |= 1;
    const privateKey = bytesToBigInt(secretBytes);
    secretBytes.fill(0);
    const publicKey = bigIntToBytes(modPow(DH_G, privateKey, DH_P));
    const p = bigIntToBytes(DH_P);
    const params = concat(u16be(p.length), p, u16be(1), Uint8Array.of(Number(DH_G)), u16be(publicKey.length), publicKey);

    await this.send(FrameType.data, Data.negotiation, concat(Uint8Array.of(0x00), u16be(params.length)), false);
    const reply = this.waitFor(Data.negotiation, KEY_MS, () => err(TEXTS.noKey, "timeout"));
    await this.send(FrameType.data, Data.negotiation, concat(Uint8Array.of(0x01), params), false);
    const theirs = await reply;
    const y = theirs.length ? bytesToBigInt(theirs) : 0n;
    // 0, 1 and p-1 would force a secret anyone can guess.
    if (!(y > 1n && y < DH_P - 1n)) throw err(TEXTS.noKey);
    const shared = bigIntToBytes(modPow(y, privateKey, DH_P));
    this.framer.key = md5(shared);
    shared.fill(0);
    await this.writeFrames([this.framer.securityModeFrame()]);
  }

  // Waits for the next data packet of `subtype`; a newer wait replaces an
  // older one for the same subtype.
  waitFor(subtype, ms, onTimeout) {
    if (this.unclaimed) {
      const e = this.unclaimed;
      this.unclaimed = null;
      const failed = Promise.reject(e);
      failed.catch(() => {});
      return failed;
    }
    const d = deferred();
    const old = this.waits.get(subtype);
    if (old) old.cancel();
    const timer = setTimeout(() => {
      if (this.waits.get(subtype) === entry) this.waits.delete(subtype);
      d.reject(onTimeout());
    }, ms);
    const entry = {
      resolve: (v) => { clearTimeout(timer); d.resolve(v); },
      reject: (e) => { clearTimeout(timer); d.reject(e); },
      cancel: () => { clearTimeout(timer); d.reject(new RoundTimeout()); },
    };
    this.waits.set(subtype, entry);
    d.promise.catch(() => {});
    return d.promise;
  }

  failAll(e) {
    const waits = [...this.waits.values()];
    this.waits.clear();
    for (const w of waits) w.reject(e);
  }

  onFrame(bytes) {
    let packet;
    try {
      packet = this.framer.receive(bytes);
    } catch (e) {
      this.failAll(e instanceof BleError ? e : err(TEXTS.unreadable));
      return;
    }
    if (!packet || packet.type !== FrameType.data) return;
    if (packet.subtype === Data.error) {
      const e = new BleError(deviceErrorMessage(packet.data.length ? packet.data[0] : -1), "blufi_device");
      if (this.waits.size) this.failAll(e);
      else this.unclaimed = e;
      return;
    }
    const w = this.waits.get(packet.subtype);
    if (!w) return;
    this.waits.delete(packet.subtype);
    w.resolve(packet.data);
  }

  async writeFrames(frames) {
    try {
      for (let i = 0; i < frames.length; i++) {
        if (i > 0) await sleep(FRAME_GAP_MS);
        await this.conn.write(BLUFI_SERVICE, BLUFI_CHARS.write, frames[i]);
      }
    } catch (e) {
      throw gattError(e);
    }
  }

  send(type, subtype, payload, secure) {
    return this.writeFrames(this.framer.frames(type, subtype, payload, secure));
  }

  async scanWifi() {
    const list = this.waitFor(Data.list, SCAN_MS, () => err(TEXTS.scanTimeout, "timeout"));
    await this.send(FrameType.control, Control.getList, new Uint8Array(0), false);
    return parseWifiList(await list);
  }

  async provision(ssid, password, onStep) {
    const creds = wifiCredentials(ssid, password);
    const step = (name) => {
      if (typeof onStep === "function") {
        try {
          onStep(name);
        } catch {
          // The caller's display must not break provisioning.
        }
      }
    };
    try {
      step(Step.mode);
      await this.send(FrameType.control, Control.wifiMode, Uint8Array.of(0x01), false);
      step(Step.ssid);
      await this.send(FrameType.data, Data.ssid, creds.ssid, true);
      step(Step.password);
      await this.send(FrameType.data, Data.password, creds.password, true);
    } finally {
      creds.password.fill(0);
    }
    step(Step.connecting);
    const started = Date.now();
    let wait = this.waitFor(Data.status, FIRST_STATUS_MS, () => new RoundTimeout());
    await this.send(FrameType.control, Control.connect, new Uint8Array(0), false);
    for (;;) {
      const roundStart = Date.now();
      let status = null;
      try {
        status = await wait;
      } catch (e) {
        if (!(e instanceof RoundTimeout)) throw e;
      }
      if (status && status.length >= 2 && status[1] === 0) return true;
      if (status && status.length >= 2 && status[1] === 1) throw err(TEXTS.joinFailed, "wifi_join");
      if (status) await sleep(Math.max(0, roundStart + MIN_ROUND_MS - Date.now()));
      const left = JOIN_MS - (Date.now() - started);
      if (left <= 0) throw err(TEXTS.noIp, "timeout");
      wait = this.waitFor(Data.status, Math.min(NEXT_STATUS_MS, left), () => new RoundTimeout());
      await this.send(FrameType.control, Control.getStatus, new Uint8Array(0), false);
    }
  }

  close() {
    this.failAll(err(TEXTS.closed, "disconnected"));
  }
}

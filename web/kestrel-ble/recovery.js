// Client of the resident wireless installer (protocol version 4): reads what
// the device is, joins it to a Wi-Fi network and has it download and install
// a play by itself.
import {
  concat, deferred, err, fromHex, gattError, readU16, readU32, sleep, tr, u16le, u32le,
  utf8Decode, utf8Encode, uuid16, wifiCredentials, withTimeout,
} from "./util.js";

export const RECOVERY_SERVICE = uuid16(0xfff0);
export const RECOVERY_CHARS = Object.freeze({
  control: uuid16(0xfff1),
  status: uuid16(0xfff3),
  info: uuid16(0xfff4),
  wifiList: uuid16(0xfff5),
  command: uuid16(0xfff6),
});

export const Command = Object.freeze({
  abort: 0x03, reboot: 0x04, status: 0x05, scanWifi: 0x09, begin: 0x0a, chunk: 0x0b, commit: 0x0c,
});
export const Transfer = Object.freeze({ wifi: 1, install: 2 });
export const State = Object.freeze({
  idle: 0, receiving: 1, verifying: 2, ready: 3, error: 4, connecting: 5, wifiReady: 6, downloading: 7,
});
export const Flags = Object.freeze({
  identity: 0x01, layoutOk: 0x02, protected: 0x04, verified: 0x08, idVault: 0x10, relocatorV2: 0x20,
});

export const MAX_WRITE = 48;
export const MAX_CHUNK = 45;
export const MAX_PAYLOAD = 552;
export const MAX_URL = 512;
const NETCFG_OFFSET = 0x6bc000;
const RECOVERY_OFFSET = 0x6c0000;
const MIN_FLASH = 8 * 1024 * 1024;

const SCAN_MS = 35000;
const JOIN_MS = 25000;
const INSTALL_MS = 10 * 60 * 1000;
const CHECK_MS = 200;

const STATE_LABELS = [
  { en: "Idle", zh: "空闲" },
  { en: "Receiving", zh: "接收中" },
  { en: "Verifying", zh: "校验中" },
  { en: "Installed", zh: "已安装" },
  { en: "Error", zh: "出错" },
  { en: "Connecting to Wi-Fi", zh: "正在连接 Wi-Fi" },
  { en: "Wi-Fi connected", zh: "Wi-Fi 已连接" },
  { en: "Downloading and installing", zh: "正在下载并安装" },
];
const UNKNOWN_STATE = { en: "Unknown", zh: "未知" };

const ERROR_LABELS = [
  { en: "None", zh: "无" },
  { en: "Command or Wi-Fi failed", zh: "命令或 Wi-Fi 失败" },
  { en: "Wrong size", zh: "大小不对" },
  { en: "Wrong offset", zh: "偏移不对" },
  { en: "Download or write failed", zh: "下载或写入失败" },
  { en: "Verification failed", zh: "校验失败" },
  { en: "Invalid image", zh: "固件无效" },
];

export const TEXTS = {
  notInstaller: { en: "This device isn't in install mode", zh: "这台设备不在安装模式" },
  noInfo: { en: "This device has no installer info that can be verified", zh: "这台设备没有可校验的安装器信息" },
  old: {
    en: "The installer on this device is out of date. Install the latest Wireless Installer with a USB-C cable first.",
    zh: "设备上的安装器版本过旧。请先用 USB-C 线安装最新的无线安装器。",
  },
  smallFlash: { en: "Device flash is smaller than 8 MB", zh: "设备闪存小于 8 MB" },
  layout: { en: "Installer partition layout isn't supported", zh: "不支持这种安装器分区布局" },
  incomplete: {
    en: "The installer on the device is incomplete. Reinstall Wireless Installer with a USB-C cable.",
    zh: "设备上的安装器不完整。请用 USB-C 线重新安装无线安装器。",
  },
  scanTimeout: { en: "Device timed out scanning for Wi-Fi", zh: "设备扫描 Wi-Fi 超时" },
  joinFailed: {
    en: "The device couldn't connect to this Wi-Fi. Check the password and make sure it's a 2.4 GHz network.",
    zh: "设备无法连接这个 Wi-Fi。请检查密码，并确认是 2.4 GHz 网络。",
  },
  joinTimeout: { en: "Timed out waiting for the device to connect to Wi-Fi", zh: "等待设备连接 Wi-Fi 超时" },
  badOffset: { en: "Invalid install offset", zh: "安装偏移无效" },
  notHttps: { en: "Install address must be HTTPS", zh: "安装地址必须是 HTTPS" },
  urlLong: { en: "Install address is too long", zh: "安装地址太长" },
  noSha: { en: "Missing SHA-256", zh: "缺少 SHA-256" },
  badLength: { en: "Invalid transfer data length", zh: "传输数据长度无效" },
  offline: { en: "The device isn't connected to Wi-Fi yet", zh: "设备还没有连接 Wi-Fi" },
  notStarted: { en: "Bluetooth disconnected. The install didn't start.", zh: "蓝牙已断开，安装没有开始。" },
  droppedEarly: {
    en: "Bluetooth disconnected before the device finished downloading. Check the device: if it didn't restart into the play, install again.",
    zh: "设备下载完成前蓝牙已断开。请查看设备：如果它没有重启进入这个玩法，请重新安装。",
  },
  installTimeout: { en: "Timed out waiting for the device to install", zh: "等待设备安装超时" },
  installFailed: { en: "Install failed on the device: ", zh: "设备安装失败：" },
  installFailedTail: { en: ". Make sure the device is online and try again.", zh: "。请确认设备已联网后重试。" },
};

export function stateLabel(state) {
  return tr(STATE_LABELS[state] || UNKNOWN_STATE);
}

export function errorLabel(code) {
  const label = ERROR_LABELS[code];
  return label ? tr(label) : tr({ en: "error ", zh: "错误 " }) + code;
}

// The info record, or null when it is short or carries the wrong magic.
export function parseInfo(bytes) {
  if (bytes.length < 40) return null;
  if (utf8Decode(bytes.subarray(0, 4)) !== "KRCV") return null;
  const flags = bytes[5];
  let end = 24;
  while (end < 37 && bytes[end] !== 0) end++;
  const version = readU16(bytes, 6);
  return {
    protocol: bytes[4],
    flags,
    version: `${version >> 8}.${version & 0xff}`,
    flashSize: readU32(bytes, 8),
    netcfgOffset: readU32(bytes, 12),
    recoveryOffset: readU32(bytes, 16),
    serial: String.fromCharCode(...bytes.subarray(24, end)),
    supportsIdVault: (flags & Flags.idVault) !== 0,
    supportsRelocatorV2: (flags & Flags.relocatorV2) !== 0,
  };
}

// A status record, or null when it is shorter than 12 bytes.
export function parseStatus(bytes) {
  if (bytes.length < 12) return null;
  const received = readU32(bytes, 4);
  const total = readU32(bytes, 8);
  const percent = total === 0 ? 0 : Math.max(0, Math.min(100, Math.floor((received * 100) / total)));
  return { state: bytes[0], error: bytes[1], received, total, percent };
}

// One access point of the Wi-Fi list, {end: true} for the end marker, or
// null for a notification to ignore.
export function parseAccessPoint(bytes) {
  if (bytes.length === 0 || bytes[0] === 0xff) return { end: true };
  if (bytes.length < 3) return null;
  const len = Math.min(bytes[2], bytes.length - 3);
  return {
    auth: bytes[0],
    open: bytes[0] === 0,
    rssi: bytes[1] > 127 ? bytes[1] - 256 : bytes[1],
    ssid: utf8Decode(bytes.subarray(3, 3 + len)),
  };
}

// Drops blank SSIDs, keeps the strongest entry per SSID, strongest first.
export function dedupeAccessPoints(list) {
  const best = new Map();
  for (const ap of list) {
    if (!ap.ssid.trim()) continue;
    const old = best.get(ap.ssid);
    if (!old || ap.rssi > old.rssi) best.set(ap.ssid, ap);
  }
  return [...best.values()].sort((a, b) => b.rssi - a.rssi);
}

// The writes of one transfer: begin, chunks, commit.
export function transferWrites(type, payload) {
  if (payload.length < 1 || payload.length > MAX_PAYLOAD) throw err(TEXTS.badLength);
  const writes = [concat(Uint8Array.of(Command.begin, type), u16le(payload.length))];
  for (let off = 0; off < payload.length; off += MAX_CHUNK) {
    writes.push(concat(Uint8Array.of(Command.chunk), u16le(off), payload.subarray(off, off + MAX_CHUNK)));
  }
  writes.push(Uint8Array.of(Command.commit));
  return writes;
}

// Checks the byte lengths before anything is built or sent.
export function wifiPayload(ssid, password) {
  const { ssid: s, password: p } = wifiCredentials(ssid, password);
  const out = concat(Uint8Array.of(s.length, p.length), s, p);
  p.fill(0);
  return out;
}

export function installPayload(url, size, sha256Hex, appOffset) {
  if (!(appOffset === 0 || (appOffset >= 0x10000 && appOffset % 0x10000 === 0 && appOffset <= 0xffffffff))) {
    throw err(TEXTS.badOffset);
  }
  const text = String(url || "");
  if (!text.startsWith("https://")) throw err(TEXTS.notHttps);
  const u = utf8Encode(text);
  if (u.length > MAX_URL) throw err(TEXTS.urlLong);
  let digest;
  try {
    digest = fromHex(String(sha256Hex || ""));
  } catch {
    digest = null;
  }
  if (!digest || digest.length !== 32) throw err(TEXTS.noSha);
  return concat(u32le(appOffset), u32le(size >>> 0), digest, u);
}

export class RecoveryClient {
  constructor(conn) {
    this.conn = conn;
    this.info = null;
    this.status = null;
    this.listeners = new Set();
    this.scanList = [];
    this.scanDone = null;
  }

  async connect() {
    const conn = this.conn;
    if (!conn.hasService(RECOVERY_SERVICE)) throw err(TEXTS.notInstaller);
    let raw;
    try {
      raw = await conn.read(RECOVERY_SERVICE, RECOVERY_CHARS.info);
    } catch (e) {
      throw gattError(e);
    }
    const info = parseInfo(raw);
    if (!info) throw err(TEXTS.noInfo);
    if (info.protocol < 4 || !(info.flags & Flags.verified)) throw err(TEXTS.old, "installer_old");
    if (info.flashSize < MIN_FLASH) throw err(TEXTS.smallFlash);
    if (info.netcfgOffset !== NETCFG_OFFSET || info.recoveryOffset !== RECOVERY_OFFSET) throw err(TEXTS.layout);
    if (!(info.flags & Flags.layoutOk)) throw err(TEXTS.incomplete, "installer_old");
    this.info = info;
    try {
      await conn.subscribe(RECOVERY_SERVICE, RECOVERY_CHARS.status, (bytes) => this.publish(parseStatus(bytes)));
      await conn.subscribe(RECOVERY_SERVICE, RECOVERY_CHARS.wifiList, (bytes) => this.onAccessPoint(bytes));
    } catch (e) {
      throw gattError(e);
    }
    await this.refreshStatus();
    return info;
  }

  onStatus(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  publish(status) {
    if (!status) return;
    this.status = status;
    for (const fn of [...this.listeners]) {
      try {
        fn(status);
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  async refreshStatus() {
    let raw;
    try {
      raw = await this.conn.read(RECOVERY_SERVICE, RECOVERY_CHARS.status);
    } catch (e) {
      throw gattError(e);
    }
    const status = parseStatus(raw);
    this.publish(status);
    return status;
  }

  onAccessPoint(bytes) {
    const ap = parseAccessPoint(bytes);
    if (!ap) return;
    if (ap.end) {
      if (this.scanDone) this.scanDone.resolve();
      return;
    }
    this.scanList.push(ap);
  }

  async writeCommands(writes) {
    try {
      for (const w of writes) await this.conn.write(RECOVERY_SERVICE, RECOVERY_CHARS.command, w);
    } catch (e) {
      throw gattError(e);
    }
  }

  async scanWifi() {
    this.scanList = [];
    const done = deferred();
    this.scanDone = done;
    try {
      await this.writeCommands([Uint8Array.of(Command.scanWifi)]);
      await withTimeout(done.promise, SCAN_MS, tr(TEXTS.scanTimeout));
    } finally {
      if (this.scanDone === done) this.scanDone = null;
    }
    return dedupeAccessPoints(this.scanList);
  }

  async joinWifi(ssid, password) {
    const payload = wifiPayload(ssid, password);
    const writes = transferWrites(Transfer.wifi, payload);
    payload.fill(0);
    let before;
    try {
      before = await this.refreshStatus();
    } catch (e) {
      for (const w of writes) w.fill(0);
      throw e;
    }
    let sending = false;
    let connectingSeen = false;
    const settled = deferred();
    const off = this.onStatus((s) => {
      if (sending && s.state === State.connecting) connectingSeen = true;
      if (s.state === State.wifiReady || s.state === State.error) settled.resolve(s);
    });
    let status = null;
    try {
      const waited = withTimeout(settled.promise, JOIN_MS, "").catch(() => null);
      sending = true;
      try {
        await this.writeCommands(writes);
      } finally {
        for (const w of writes) w.fill(0);
      }
      status = await waited;
      if (!status) {
        // No report in time: ask. The state the device was in before the
        // credentials (a "Wi-Fi ready" or error left over) counts only when
        // this join was seen connecting; a new state is this join's.
        status = await this.refreshStatus();
        if (status && before && status.state === before.state && !connectingSeen) status = null;
      }
    } finally {
      off();
      settled.resolve(null);
    }
    if (status && status.state === State.wifiReady) return status;
    if (status && status.state === State.error) throw err(TEXTS.joinFailed);
    throw err(TEXTS.joinTimeout, "timeout");
  }

  async install(url, size, sha256Hex, appOffset, onProgress) {
    const payload = installPayload(url, size, sha256Hex, appOffset);
    const writes = transferWrites(Transfer.install, payload);
    const before = await this.refreshStatus();
    if (!before || ![State.wifiReady, State.ready, State.error].includes(before.state)) throw err(TEXTS.offline);
    const progress = (p) => {
      if (typeof onProgress === "function") {
        try {
          onProgress(p);
        } catch {
          // The caller's progress display must not break the install.
        }
      }
    };
    let started = false;
    let safe = false; // the device has the whole file: a dropped link is its reboot
    let outcome = null;
    const off = this.onStatus((s) => {
      if (outcome) return;
      if (s.state === State.downloading) {
        started = true;
        if (s.total > 0 && s.received >= s.total) safe = true;
        progress(s.percent);
      } else if (s.state === State.verifying) {
        started = true;
        safe = true;
      } else if (s.state === State.ready) {
        outcome = { ok: true };
      } else if (s.state === State.error) {
        if (started || s.error !== 0) outcome = { ok: false, error: s.error };
      }
    });
    try {
      await this.writeCommands(writes);
      const deadline = Date.now() + INSTALL_MS;
      for (;;) {
        if (outcome) break;
        if (!this.conn.connected) {
          if (safe) outcome = { ok: true };
          else if (started) throw err(TEXTS.droppedEarly, "disconnected");
          else throw err(TEXTS.notStarted, "disconnected");
          break;
        }
        if (Date.now() >= deadline) throw err(TEXTS.installTimeout, "timeout");
        await sleep(CHECK_MS);
      }
    } finally {
      off();
    }
    if (!outcome.ok) {
      const code = outcome.error || 4;
      throw err(TEXTS.installFailed, undefined, errorLabel(code) + tr(TEXTS.installFailedTail));
    }
    progress(100);
    return true;
  }

  async reboot() {
    try {
      await this.conn.write(RECOVERY_SERVICE, RECOVERY_CHARS.control, Uint8Array.of(Command.reboot));
    } catch {
      // The device may drop the link at once.
    }
  }
}


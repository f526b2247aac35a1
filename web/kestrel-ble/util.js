// Shared layer of the Kestrel Bluetooth modules: language, errors, byte
// helpers, timing helpers and the recognition of Kestrels among advertising
// devices. Runs in a browser page or in Node; touches no browser global when
// it loads.

// The language switch and the text lookup, shared with the page: messages
// are {en, zh} records picked when raised, so a language change applies to
// the next one.
import { getLanguage, setLanguage, tr } from "../lib/lang.js";

export { getLanguage, setLanguage, tr };

export class BleError extends Error {
  constructor(message, code) {
    super(message);
    this.name = "BleError";
    if (code) this.code = code;
  }
}

export const T = {
  disconnected: { en: "Bluetooth disconnected", zh: "蓝牙已断开" },
  opFailed: { en: "Bluetooth operation failed: ", zh: "蓝牙操作失败：" },
  badHex: { en: "bad hex", zh: "十六进制格式错误" },
  ssidBytes: { en: "Wi-Fi name must be 1–32 bytes", zh: "Wi-Fi 名称须为 1–32 字节" },
  passwordBytes: { en: "Wi-Fi password can be at most 64 bytes", zh: "Wi-Fi 密码最多 64 字节" },
};

// Checks a network name and password by their UTF-8 bytes, as the device's
// fields count them, and answers both encoded.
export function wifiCredentials(ssid, password) {
  const s = utf8Encode(ssid || "");
  const p = utf8Encode(password || "");
  if (s.length < 1 || s.length > 32) throw err(T.ssidBytes);
  if (p.length > 64) {
    p.fill(0);
    throw err(T.passwordBytes);
  }
  return { ssid: s, password: p };
}

export function err(texts, code, suffix = "") {
  return new BleError(tr(texts) + suffix, code);
}

// ---- Bytes ----

export function u16le(v) {
  return Uint8Array.of(v & 0xff, (v >>> 8) & 0xff);
}

export function u32le(v) {
  return Uint8Array.of(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
}

export function readU16(bytes, off) {
  return bytes[off] | (bytes[off + 1] << 8);
}

export function readU32(bytes, off) {
  return (bytes[off] | (bytes[off + 1] << 8) | (bytes[off + 2] << 16) | (bytes[off + 3] << 24)) >>> 0;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8");

export function utf8Encode(text) {
  return encoder.encode(String(text));
}

export function utf8Decode(bytes) {
  return decoder.decode(bytes);
}

export function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return new Uint8Array(0);
}

export function concat(...parts) {
  let size = 0;
  for (const p of parts) size += p.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function toHex(bytes) {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

export function fromHex(text) {
  const s = String(text);
  if (s.length % 2 !== 0 || /[^0-9a-fA-F]/.test(s)) throw err(T.badHex);
  const out = new Uint8Array(s.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(s.substr(i * 2, 2), 16);
  return out;
}

// ---- Timing ----

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A promise with its settle functions exposed.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Rejects with a BleError of code "timeout" and `message` after `ms`.
export function withTimeout(promise, ms, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new BleError(message, "timeout")), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Any transport failure as a BleError fit for users.
export function gattError(e) {
  if (e instanceof BleError) return e;
  const text = String(e && e.message !== undefined ? e.message : e);
  if (/disconnect|not connected|GATT Server is disconnected/i.test(text)) return err(T.disconnected, "disconnected");
  return err(T.opFailed, undefined, text);
}

// ---- Identifiers ----

export function uuid16(id) {
  return "0000" + id.toString(16).padStart(4, "0") + "-0000-1000-8000-00805f9b34fb";
}

export function normUuid(uuid) {
  return typeof uuid === "number" ? uuid16(uuid) : String(uuid).toLowerCase();
}

export const Mode = Object.freeze({ installer: "installer", blufi: "blufi", workcard: "workcard" });

export const INSTALLER_SERVICE = uuid16(0xfff0);
export const BLUFI_SERVICE = uuid16(0xffff);
export const WORKCARD_SERVICE = "56454c41-4341-5244-0000-000000000000";
export const SERVICES = Object.freeze([INSTALLER_SERVICE, BLUFI_SERVICE, WORKCARD_SERVICE]);

export const MTU = Object.freeze({ installer: 517, blufi: 128, workcard: 247 });

const HEX12 = "[0-9A-Fa-f]{12}";
const installerName = new RegExp(`^(?:KESTREL-OTA-|SN)?(${HEX12})$`);
const workcardPrefixed = new RegExp(`^(?:NUVO|VELA CARD|VELA-CARD|KESTREL)[-_ ]+(${HEX12})$`);
const workcardPlain = new RegExp(`^(?:SN[-_ ]*)?(${HEX12})$`);

// The serial number an advertised name carries in `mode`, or "".
export function snOf(name, mode) {
  const trimmed = String(name || "").trim();
  if (mode === Mode.installer) {
    const m = installerName.exec(trimmed);
    if (!m) return "";
    const sn = m[1].toLowerCase();
    return /^0+$/.test(sn) || /^f+$/.test(sn) ? "" : sn;
  }
  if (mode === Mode.workcard) {
    const upper = trimmed.toUpperCase();
    const m = workcardPrefixed.exec(upper) || workcardPlain.exec(upper);
    return m ? m[1] : "";
  }
  return "";
}

// The mode of an advertisement, or "" when it is not a Kestrel.
export function classify(name, services) {
  const set = new Set((services || []).map(normUuid));
  const n = String(name || "");
  if (set.has(INSTALLER_SERVICE)) return Mode.installer;
  if (set.has(BLUFI_SERVICE) || n.startsWith("BLUFI_")) return Mode.blufi;
  if (set.has(WORKCARD_SERVICE)) return Mode.workcard;
  if (n.trim().startsWith("KESTREL-OTA-") && snOf(n, Mode.installer)) return Mode.installer;
  if (snOf(n, Mode.workcard)) return Mode.workcard;
  return "";
}

// The mode of an open connection, by the services actually present.
export function classifyConnected(conn) {
  if (conn.hasService(INSTALLER_SERVICE)) return Mode.installer;
  if (conn.hasService(BLUFI_SERVICE)) return Mode.blufi;
  if (conn.hasService(WORKCARD_SERVICE)) return Mode.workcard;
  return classify(conn.name, []);
}

export function displayName(name, mode, sn) {
  if (mode === Mode.blufi) {
    if (!name || name === "BLUFI_TavrinKestrel") return "Tavrin Kestrel";
    return name.startsWith("BLUFI_") ? name.slice(6) : name;
  }
  if (mode === Mode.installer && sn) return "Kestrel " + sn;
  return name || "Kestrel";
}

const hexDigits = "0123456789ABCDEFabcdef";

export const REQUEST_FILTERS = Object.freeze([
  ...SERVICES.map((s) => ({ services: [s] })),
  ...["KESTREL-OTA-", "BLUFI_", "VELA", "NUVO", "KESTREL", "SN"].map((p) => ({ namePrefix: p })),
  ...Array.from(hexDigits, (c) => ({ namePrefix: c })),
]);

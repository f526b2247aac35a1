// Client of the work-card play: reads the device identity, sends the profile
// and settings as small JSON documents, streams pictures and the start-up
// tune, and asks the device to restart into install mode. Also the picture
// forms the firmware accepts.
import { crc32 } from "./crypto.js";
import {
  BleError, Mode, T, concat, deferred, err, gattError, snOf, tr, u16le, u32le, utf8Encode,
} from "./util.js";

export const WORKCARD_SERVICE = "56454c41-4341-5244-0000-000000000000";
export const WORKCARD_CHARS = Object.freeze({
  command: "56454c41-4341-5244-0000-000000000010",
  notify: "56454c41-4341-5244-0000-000000000011",
  identity: "56454c41-4341-5244-0000-000000000012",
});

export const FrameKind = Object.freeze({ frame: 0x00, config: 0x01, image: 0x02, score: 0x03, control: 0x07 });
export const Reply = Object.freeze({ ack: 0x00, done: 0x01 });

export const MAX_FRAME_PAYLOAD = 256;
export const MAX_CONFIG = 256;
export const STREAM_CHUNK = 220;
export const MAX_SCORE = 65535;
export const AVATAR_WIDTH = 96;
export const AVATAR_HEIGHT = 156;
export const FULLSCREEN_WIDTH = 240;
export const FULLSCREEN_HEIGHT = 320;
export const MAX_FULLSCREEN = 126976;
export const VELA_AVATARS = Object.freeze(Array.from({ length: 8 }, (_, i) => `avatar-0${i + 1}`));

const WAIT_MS = { [FrameKind.config]: 30000, [FrameKind.image]: 45000, [FrameKind.score]: 30000, [FrameKind.control]: 6000 };
const LINK_CHECK_MS = 500;

export const TEXTS = {
  frameTooBig: { en: "A frame can't be over 256 bytes", zh: "单帧不能超过 256 字节" },
  scoreTooBig: { en: "File is over 65535 bytes", zh: "文件超过 65535 字节" },
  configTooBig: { en: "Text settings are over 256 bytes", zh: "文字设置超过 256 字节" },
  missing: { en: "Kestrel features not found on this device", zh: "这台设备上没有找到 Kestrel 功能" },
  noSn: { en: "Couldn't read the device SN. Please reconnect.", zh: "无法读取设备 SN，请重新连接。" },
  idFormat: { en: "Device identity format isn't supported", zh: "不支持这种设备身份格式" },
  idSn: { en: "Device identity has no valid SN", zh: "设备身份中没有有效的 SN" },
  badAvatarName: { en: "Please choose a valid avatar", zh: "请选择有效的头像" },
  noConfirm: { en: "Timed out waiting for the device to confirm", zh: "等待设备确认超时" },
  failed: { en: " failed: ", zh: "失败：" },
  badAvatar: {
    en: "The avatar must be a 96 × 156 RGB PNG",
    zh: "头像必须是 96 × 156 的 RGB PNG 图片",
  },
  badFullscreen: {
    en: "The picture must be a 240 × 320 baseline JPEG of at most 124KB",
    zh: "图片必须是 240 × 320、不超过 124KB 的基线 JPEG",
  },
};

const WHAT = {
  [FrameKind.frame]: { en: "Transfer", zh: "传输" },
  [FrameKind.config]: { en: "Profile sync", zh: "资料同步" },
  [FrameKind.image]: { en: "Image", zh: "图片" },
  [FrameKind.score]: { en: "Startup music", zh: "开机音乐" },
  [FrameKind.control]: { en: "Device control", zh: "设备控制" },
};

const WHY = {
  0x10: { en: "bad frame format", zh: "帧格式错误" },
  0x11: { en: "transfer timed out", zh: "传输超时" },
  0x12: { en: "steps out of order", zh: "步骤顺序错误" },
  0x13: { en: "couldn't read the content", zh: "无法读取内容" },
  0x14: { en: "no valid fields", zh: "没有有效字段" },
  0x15: { en: "data too long", zh: "数据太长" },
  0x16: { en: "device couldn't save", zh: "设备无法保存" },
  0x17: { en: "couldn't decode the image", zh: "无法解码图片" },
  0x18: { en: "device doesn't support this", zh: "设备不支持此功能" },
  0x19: { en: "image format not supported", zh: "不支持这种图片格式" },
  0x1a: { en: "image data incomplete", zh: "图片数据不完整" },
  0x1b: { en: "device busy, please try again later", zh: "设备忙，请稍后再试" },
  0x1c: { en: "device not ready, please reconnect and try again", zh: "设备未就绪，请重新连接后再试" },
  0x1d: { en: "invalid avatar name, or the device is missing it", zh: "头像名称无效，或设备上没有这个头像" },
};

const hex2 = (n) => n.toString(16).padStart(2, "0");

export class WorkCardStatusError extends BleError {
  constructor(type, status) {
    const what = WHAT[type] ? tr(WHAT[type]) : tr({ en: "Type 0x", zh: "类型 0x" }) + hex2(type);
    const why = WHY[status] ? tr(WHY[status]) : tr({ en: "status 0x", zh: "状态 0x" }) + hex2(status);
    super(what + tr(TEXTS.failed) + why, "workcard_status");
    this.name = "WorkCardStatusError";
    this.type = type;
    this.status = status;
    // Another play has replaced the work-card content on the device.
    this.workspaceUnavailable = type === FrameKind.config && status === 0x18;
  }
}

export function frame(type, payload) {
  if (payload.length > MAX_FRAME_PAYLOAD) throw err(TEXTS.frameTooBig);
  return concat(Uint8Array.of(0x01, type), u16le(payload.length), payload);
}

function streamFrames(type, content, lengthField) {
  const frames = [frame(type, concat(Uint8Array.of(0x00), lengthField))];
  for (let off = 0; off < content.length; off += STREAM_CHUNK) {
    frames.push(frame(type, concat(Uint8Array.of(0x01), content.subarray(off, off + STREAM_CHUNK))));
  }
  frames.push(frame(type, Uint8Array.of(0x02)));
  return frames;
}

export function imageFrames(bytes) {
  return streamFrames(FrameKind.image, bytes, u32le(bytes.length));
}

export function scoreFrames(text) {
  const bytes = utf8Encode(String(text).trim());
  if (bytes.length > MAX_SCORE) throw err(TEXTS.scoreTooBig);
  return streamFrames(FrameKind.score, bytes, u16le(bytes.length));
}

export function configFrame(obj) {
  const bytes = utf8Encode(JSON.stringify(obj));
  if (bytes.length > MAX_CONFIG) throw err(TEXTS.configTooBig);
  return frame(FrameKind.config, bytes);
}

// Splits each frame on its own into writes of the size the MTU allows.
export function splitWrites(frames, mtu) {
  const size = Math.max(20, Math.min((mtu > 0 ? mtu : 23) - 3, 240));
  const writes = [];
  for (const f of frames) for (let off = 0; off < f.length; off += size) writes.push(f.subarray(off, off + size));
  return writes;
}

function text(bytes) {
  let s = "";
  for (const b of bytes) if (b !== 0) s += String.fromCharCode(b);
  return s.trim();
}

// {provisioned, sn, hardware} from the identity record; throws a BleError.
export function parseIdentity(bytes) {
  if (bytes.length < 72 || bytes[0] !== 1) throw err(TEXTS.idFormat);
  const sn = text(bytes.subarray(2, 26)).toUpperCase().replace(/[^0-9A-F]/g, "");
  if (sn.length !== 12) throw err(TEXTS.idSn);
  return { provisioned: (bytes[1] & 1) !== 0, sn, hardware: text(bytes.subarray(58, 66)) };
}

// Device wall clock: seconds since 1970 UTC shifted by the local UTC offset.
export function deviceTime(now = new Date()) {
  return Math.floor(now.getTime() / 1000) - now.getTimezoneOffset() * 60;
}

// ---- Picture forms ----

function be32(v) {
  return Uint8Array.of(v >>> 24, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff);
}

function chunk(kind, data) {
  const head = utf8Encode(kind);
  return concat(be32(data.length), head, data, be32(crc32(concat(head, data))));
}

function adler32(bytes) {
  let a = 1, b = 0;
  for (const x of bytes) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

const PNG_SIGNATURE = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);

// The avatar PNG the firmware reads: 96 x 156 RGB, one stored deflate block.
// `rgba` holds 96 x 156 pixels of 4 bytes; transparency goes onto white.
export function encodeAvatarPng(rgba) {
  const row = 1 + AVATAR_WIDTH * 3;
  const raw = new Uint8Array(row * AVATAR_HEIGHT);
  for (let y = 0; y < AVATAR_HEIGHT; y++) {
    for (let x = 0; x < AVATAR_WIDTH; x++) {
      const s = (y * AVATAR_WIDTH + x) * 4;
      const d = y * row + 1 + x * 3;
      const alpha = rgba[s + 3] / 255;
      for (let c = 0; c < 3; c++) raw[d + c] = Math.round(rgba[s + c] * alpha + 255 * (1 - alpha));
    }
  }
  const len = raw.length;
  const zlib = concat(Uint8Array.of(0x78, 0x01, 0x01), u16le(len), u16le(~len & 0xffff), raw, be32(adler32(raw)));
  const ihdr = concat(be32(AVATAR_WIDTH), be32(AVATAR_HEIGHT), Uint8Array.of(8, 2, 0, 0, 0));
  return concat(PNG_SIGNATURE, chunk("IHDR", ihdr), chunk("IDAT", zlib), chunk("IEND", new Uint8Array(0)));
}

// Whether `bytes` is a PNG of the avatar's size, depth and colour type.
export function isAvatarPng(bytes) {
  if (bytes.length < 33) return false;
  for (let i = 0; i < 8; i++) if (bytes[i] !== PNG_SIGNATURE[i]) return false;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return utf8DecodeAscii(bytes.subarray(12, 16)) === "IHDR" && v.getUint32(16) === AVATAR_WIDTH &&
    v.getUint32(20) === AVATAR_HEIGHT && bytes[24] === 8 && bytes[25] === 2 && bytes[28] === 0;
}

function utf8DecodeAscii(bytes) {
  return String.fromCharCode(...bytes);
}

// {baseline, width, height} of a JPEG from its first frame header, or null
// when the bytes are not a JPEG.
export function jpegInfo(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let at = 2;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at++;
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const len = (bytes[at + 2] << 8) | bytes[at + 3];
    if (len < 2) return null;
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) {
      if (at + 9 > bytes.length) return null;
      return {
        baseline: marker === 0xc0 && bytes[at + 4] === 8,
        height: (bytes[at + 5] << 8) | bytes[at + 6],
        width: (bytes[at + 7] << 8) | bytes[at + 8],
      };
    }
    if (marker === 0xda || marker === 0xd9) return null;
    at += 2 + len;
  }
  return null;
}

export function isFullscreenJpeg(bytes) {
  const info = jpegInfo(bytes);
  return !!info && info.baseline && info.width === FULLSCREEN_WIDTH && info.height === FULLSCREEN_HEIGHT &&
    bytes.length <= MAX_FULLSCREEN;
}

// ---- Client ----

export class WorkCardClient {
  constructor(conn) {
    this.conn = conn;
    this.replies = [];
    this.wake = null;
    this.queue = Promise.resolve();
    this.timeSyncSupported = false;
    this.identity = null;
  }

  onReply(bytes) {
    if (bytes.length < 2) return;
    this.replies.push({ type: bytes[0], status: bytes[1] });
    if (this.wake) this.wake.resolve();
  }

  async connect(advertisedName) {
    const conn = this.conn;
    if (!conn.hasService(WORKCARD_SERVICE)) throw err(TEXTS.missing, "workcard_missing");
    try {
      await conn.subscribe(WORKCARD_SERVICE, WORKCARD_CHARS.notify, (bytes) => this.onReply(bytes));
    } catch (e) {
      throw gattError(e);
    }
    let identity;
    try {
      identity = parseIdentity(await conn.read(WORKCARD_SERVICE, WORKCARD_CHARS.identity));
    } catch {
      const sn = snOf(advertisedName || conn.name, Mode.workcard);
      if (!sn) throw err(TEXTS.noSn);
      identity = { provisioned: false, sn, hardware: "" };
    }
    this.identity = identity;
    this.timeSyncSupported = false;
    try {
      await this.sendConfig({ time: deviceTime() });
      this.timeSyncSupported = true;
    } catch (e) {
      // Firmware without a clock field, or rejecting unknown fields.
      if (!(e instanceof WorkCardStatusError && [0x13, 0x14, 0x18].includes(e.status))) throw e;
    }
    return identity;
  }

  async sendConfig(obj, onProgress) {
    const f = configFrame(obj);
    return this.exchange(FrameKind.config, [f], onProgress);
  }

  async sendVelaAvatar(name) {
    if (!/^[a-z0-9_-]{1,15}$/.test(String(name || ""))) throw err(TEXTS.badAvatarName);
    return this.sendConfig({ avatar_name: name });
  }

  async sendAvatar(png, onProgress) {
    if (!isAvatarPng(png)) throw err(TEXTS.badAvatar);
    const frames = imageFrames(png);
    await this.sendConfig({ img_mode: "avatar" });
    return this.exchange(FrameKind.image, frames, onProgress);
  }

  async sendFullscreen(jpeg, legacyVela, onProgress) {
    if (!isFullscreenJpeg(jpeg)) throw err(TEXTS.badFullscreen);
    const frames = imageFrames(jpeg);
    if (!legacyVela) await this.sendConfig({ img_mode: "fullscreen" });
    return this.exchange(FrameKind.image, frames, onProgress);
  }

  async sendScore(rtttl, onProgress) {
    const frames = scoreFrames(rtttl);
    return this.exchange(FrameKind.score, frames, onProgress);
  }

  requestEnterInstaller() {
    return this.exchange(FrameKind.control, [frame(FrameKind.control, Uint8Array.of(0x01))]);
  }

  // One exchange at a time, each queued behind the previous one.
  exchange(type, frames, onProgress) {
    const run = this.queue.then(() => this.run(type, frames, onProgress));
    this.queue = run.catch(() => {});
    return run;
  }

  // The next reply of this exchange: null to keep waiting, else throws or
  // answers true for done.
  takeReply(type) {
    while (this.replies.length) {
      const r = this.replies.shift();
      if (r.type !== type && r.type !== FrameKind.frame) continue;
      if (r.status === Reply.ack) continue;
      if (r.status === Reply.done) return true;
      throw new WorkCardStatusError(r.type, r.status);
    }
    return false;
  }

  async run(type, frames, onProgress) {
    const progress = (f) => {
      if (typeof onProgress === "function") {
        try {
          onProgress(f);
        } catch {
          // The caller's display must not break the exchange.
        }
      }
    };
    this.replies = [];
    const writes = splitWrites(frames, this.conn.mtu);
    const batch = Math.max(1, Math.floor(writes.length / 50));
    progress(0);
    let done = false;
    for (let at = 0; at < writes.length; at += batch) {
      try {
        await this.conn.writeMany(WORKCARD_SERVICE, WORKCARD_CHARS.command, writes.slice(at, at + batch));
      } catch (e) {
        throw gattError(e);
      }
      progress(Math.min(at + batch, writes.length) / writes.length);
      // A refusal mid-stream ends the exchange without sending the rest.
      if (!done) done = this.takeReply(type);
    }
    const deadline = Date.now() + WAIT_MS[type];
    while (!done) {
      done = this.takeReply(type);
      if (done) break;
      // A transport that knows why the link ended says so in `failure`.
      if (this.conn.connected === false) throw this.conn.failure || err(T.disconnected, "disconnected");
      const left = deadline - Date.now();
      if (left <= 0) throw err(TEXTS.noConfirm, "timeout");
      this.wake = deferred();
      const timer = setTimeout(this.wake.resolve, Math.min(left, LINK_CHECK_MS));
      await this.wake.promise;
      clearTimeout(timer);
      this.wake = null;
    }
  }
}

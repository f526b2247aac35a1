// The Bluetooth transport of this application: the computer's radio through
// the local "/api/ble/" endpoints. A BridgeConnection meets the connection
// contract the protocol clients of kestrel-ble/ expect.
import { BleError, T, err, normUuid, sleep, tr } from "./kestrel-ble/util.js";

const BASE = "/api/ble/";
const POLL_WAIT_S = 20;
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;

const TEXTS = {
  noAnswer: { en: "The Bluetooth service didn't answer", zh: "蓝牙服务没有响应" },
  unavailable: { en: "Bluetooth isn't available: ", zh: "蓝牙不可用：" },
  notFound: { en: "Couldn't find this device. Search again.", zh: "找不到这台设备，请重新搜索。" },
  connect: {
    en: "Couldn't connect over Bluetooth. Move the device closer to the computer and try again.",
    zh: "蓝牙连接失败。请把设备靠近电脑后重试。",
  },
  eventsLost: {
    en: "Messages from the device were lost. Connect to it again.",
    zh: "设备发来的消息丢失了，请重新连接。",
  },
};

function token() {
  const meta = globalThis.document && globalThis.document.querySelector('meta[name="plays-token"]');
  return meta ? meta.getAttribute("content") || "" : "";
}

function failure(status, statusText, text) {
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  const code = body && typeof body.code === "string" ? body.code : "";
  const detail = body && typeof body.error === "string" ? body.error : "";
  let e;
  if (code === "ble_unavailable") e = err(TEXTS.unavailable, "unavailable", detail);
  else if (code === "ble_not_found") e = err(TEXTS.notFound, "not_found");
  else if (code === "ble_connect") e = err(TEXTS.connect, "connect");
  else if (code === "ble_disconnected") e = err(T.disconnected, "disconnected");
  else e = new BleError(tr(T.opFailed) + (detail || text || statusText || String(status)));
  e.status = status;
  return e;
}

async function request(path, body) {
  const init = { headers: { "X-Plays-Token": token() } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  } else {
    init.method = "GET";
  }
  let res;
  try {
    res = await globalThis.fetch(BASE + path, init);
  } catch {
    throw err(TEXTS.noAnswer);
  }
  let text;
  try {
    text = await res.text();
  } catch {
    throw err(TEXTS.noAnswer);
  }
  if (res.status < 200 || res.status > 299) throw failure(res.status, res.statusText, text);
  try {
    return JSON.parse(text);
  } catch {
    throw new BleError(tr(T.opFailed) + (text || res.statusText));
  }
}

// A reply that means the connection is gone for good: the bridge says so,
// or the server no longer accepts this page's token (it was restarted).
function isLost(e) {
  return e instanceof BleError && (e.code === "disconnected" || e.status === 403);
}

export function state() {
  return request("state");
}

export function scan(seconds = 20) {
  return request("scan", { seconds });
}

export function stopScan() {
  return request("scan/stop", {});
}

export function devices() {
  return request("devices");
}

export async function connect(id) {
  const reply = await request("connect", { id });
  return new BridgeConnection(reply);
}

export function toBase64(bytes) {
  let chars = "";
  for (let i = 0; i < bytes.length; i += 32768) {
    chars += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(chars);
}

export function fromBase64(text) {
  const chars = atob(String(text || ""));
  const out = new Uint8Array(chars.length);
  for (let i = 0; i < chars.length; i++) out[i] = chars.charCodeAt(i);
  return out;
}

function key(service, chr) {
  return normUuid(service) + "/" + normUuid(chr);
}

export class BridgeConnection {
  constructor(reply) {
    this.conn = reply.conn;
    this.name = reply.name || "";
    this.mtu = reply.mtu > 0 ? reply.mtu : 23;
    this.services = new Set((reply.services || []).map(normUuid));
    this.listeners = new Map();
    this.subscribed = new Set();
    this.alive = true;
    this.after = 0;
    this.onDisconnect = null;
    this.pumping = false;
    this.reported = false;
    this.failure = null; // why the connection ended, when it ended on its own
  }

  get connected() {
    return this.alive;
  }

  hasService(uuid) {
    return this.services.has(normUuid(uuid));
  }

  // Marks the link dropped and tells the user of the connection, once,
  // with `reason` when there is more to say than that the link dropped.
  lost(reason = null) {
    const wasAlive = this.alive;
    this.alive = false;
    if (wasAlive && !this.reported) {
      this.reported = true;
      this.failure = reason;
      if (typeof this.onDisconnect === "function") {
        try {
          this.onDisconnect(reason);
        } catch {
          // The user's callback must not break the transport.
        }
      }
    }
  }

  async post(path, body) {
    if (!this.alive) throw this.failure || err(T.disconnected, "disconnected");
    try {
      return await request(path, { ...body, conn: this.conn });
    } catch (e) {
      if (isLost(e)) {
        this.lost();
        throw err(T.disconnected, "disconnected");
      }
      throw e;
    }
  }

  async read(service, chr) {
    const reply = await this.post("read", { service: normUuid(service), char: normUuid(chr) });
    return fromBase64(reply.data);
  }

  write(service, chr, bytes) {
    return this.writeMany(service, chr, [bytes]);
  }

  async writeMany(service, chr, list) {
    if (!list.length) return;
    await this.post("write", { service: normUuid(service), char: normUuid(chr), data: list.map(toBase64) });
  }

  async subscribe(service, chr, fn) {
    const k = key(service, chr);
    if (!this.listeners.has(k)) this.listeners.set(k, []);
    this.listeners.get(k).push(fn);
    this.pump();
    // One bridge subscription per characteristic: a second would have the
    // device's notifications queued twice.
    if (this.subscribed.has(k)) return;
    await this.post("subscribe", { service: normUuid(service), char: normUuid(chr) });
    this.subscribed.add(k);
  }

  async pump() {
    if (this.pumping) return;
    this.pumping = true;
    let retry = RETRY_FIRST_MS;
    try {
      while (this.alive) {
        let reply;
        try {
          reply = await request("events", { conn: this.conn, after: this.after, wait: POLL_WAIT_S });
        } catch (e) {
          if (isLost(e)) {
            this.lost();
            break;
          }
          await sleep(retry);
          retry = Math.min(retry * 2, RETRY_MAX_MS);
          continue;
        }
        retry = RETRY_FIRST_MS;
        if (!this.alive) break;
        for (const ev of reply.events || []) {
          if (!(ev.seq > this.after)) continue;
          if (ev.seq !== this.after + 1) {
            this.broken();
            break;
          }
          this.after = ev.seq;
          this.deliver(ev);
        }
        if (reply.connected === false) this.lost();
      }
    } finally {
      this.pumping = false;
    }
  }

  // The bridge keeps a bounded queue: a gap in the sequence numbers means
  // notifications were dropped, and a protocol waiting for one of them would
  // wait in vain. The connection ends, saying why.
  broken() {
    this.lost(err(TEXTS.eventsLost, "disconnected"));
    request("close", { conn: this.conn }).catch(() => {
      // Best effort: the bridge drops the link on the next connect anyway.
    });
  }

  deliver(ev) {
    const fns = this.listeners.get(key(ev.service, ev.char));
    if (!fns) return;
    let bytes;
    try {
      bytes = fromBase64(ev.data);
    } catch {
      return;
    }
    for (const fn of fns.slice()) {
      try {
        fn(bytes.slice());
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  async close() {
    if (!this.alive) return;
    this.alive = false;
    try {
      await request("close", { conn: this.conn });
    } catch {
      // Closing is best effort; the bridge drops the link on the next connect.
    }
  }
}

// The browser's own Bluetooth as a transport, for pages served by a website.
// Nothing here touches navigator.bluetooth until a function is called: the
// application's window has none and always uses its bridge.
import {
  BleError, REQUEST_FILTERS, SERVICES, T, deferred, err, gattError, normUuid, sleep, toBytes, tr, withTimeout,
} from "./util.js";

const CONNECT_MS = 15000;
const SETTLE_MS = 150;
const WRITE_MS = 10000;
const ASSUMED_MTU = 185;

export const TEXTS = {
  cancelled: { en: "No device chosen", zh: "没有选择设备" },
  unsupported: {
    en: "This browser doesn't support Bluetooth. Use Chrome or Edge on a computer.",
    zh: "这个浏览器不支持蓝牙。请在电脑上使用 Chrome 或 Edge。",
  },
  connectTimeout: {
    en: "Bluetooth connection timed out. Move the device closer to the computer.",
    zh: "蓝牙连接超时。请把设备靠近电脑。",
  },
  noService: { en: "The device is missing a Bluetooth service", zh: "设备缺少蓝牙服务" },
  noChar: { en: "Device is missing Bluetooth characteristic ", zh: "设备缺少蓝牙特征 " },
  writeTimeout: {
    en: "Bluetooth operation timed out. Move the device closer to the computer.",
    zh: "蓝牙操作超时。请把设备靠近电脑。",
  },
};

function bluetooth() {
  const nav = globalThis.navigator;
  return nav && nav.bluetooth && typeof nav.bluetooth.requestDevice === "function" ? nav.bluetooth : null;
}

export function isAvailable() {
  return !!bluetooth();
}

// Opens the browser's device chooser.
export async function requestDevice() {
  const bt = bluetooth();
  if (!bt) throw err(TEXTS.unsupported, "unsupported");
  try {
    return await bt.requestDevice({ filters: REQUEST_FILTERS.map((f) => ({ ...f })), optionalServices: [...SERVICES] });
  } catch (e) {
    if (e && (e.name === "NotFoundError" || e.name === "AbortError")) throw err(TEXTS.cancelled, "cancelled");
    throw gattError(e);
  }
}

export async function connect(device) {
  let server;
  try {
    server = await withTimeout(device.gatt.connect(), CONNECT_MS, tr(TEXTS.connectTimeout));
  } catch (e) {
    if (e instanceof BleError) throw e;
    throw gattError(e);
  }
  await sleep(SETTLE_MS);
  const services = new Map();
  for (const uuid of SERVICES) {
    try {
      services.set(uuid, await server.getPrimaryService(uuid));
    } catch {
      // Not every mode offers every service.
    }
  }
  return new WebBluetoothConnection(device, server, services);
}

export class WebBluetoothConnection {
  constructor(device, server, services) {
    this.device = device;
    this.server = server;
    this.name = device.name || "";
    this.mtu = ASSUMED_MTU;
    this.services = services;
    this.chars = new Map();
    this.queue = Promise.resolve();
    this.closed = false;
    this.onDisconnect = null;
    this.reported = false;
    this.ended = deferred(); // resolves when the link ends
    device.addEventListener("gattserverdisconnected", () => {
      this.ended.resolve();
      if (this.reported || this.closed) return;
      this.reported = true;
      if (typeof this.onDisconnect === "function") this.onDisconnect();
    });
  }

  get connected() {
    return !this.closed && !!this.server.connected;
  }

  hasService(uuid) {
    return this.services.has(normUuid(uuid));
  }

  // GATT operations one after another: the browser refuses overlapping ones.
  // `op` may hand `holdUntil` a browser operation that can outlast the
  // answer to its caller (a write given up on by its time limit): the next
  // operation then waits for it to settle, or for the link to end.
  run(op) {
    let pending = null;
    const next = this.queue.then(() => {
      if (!this.connected) throw err(T.disconnected, "disconnected");
      return op((p) => {
        pending = p;
      });
    });
    const settled = () => {};
    this.queue = next
      .then(settled, settled)
      .then(() => pending && Promise.race([pending.then(settled, settled), this.ended.promise]));
    return next.catch((e) => {
      throw gattError(e);
    });
  }

  async characteristic(service, chr) {
    const key = normUuid(service) + "/" + normUuid(chr);
    if (this.chars.has(key)) return this.chars.get(key);
    const s = this.services.get(normUuid(service));
    if (!s) throw err(TEXTS.noService);
    let c;
    try {
      c = await s.getCharacteristic(normUuid(chr));
    } catch {
      throw err(TEXTS.noChar, undefined, normUuid(chr).slice(4, 8));
    }
    this.chars.set(key, c);
    return c;
  }

  read(service, chr) {
    return this.run(async () => {
      const c = await this.characteristic(service, chr);
      return toBytes(await c.readValue());
    });
  }

  write(service, chr, bytes) {
    return this.run(async (holdUntil) => {
      const c = await this.characteristic(service, chr);
      const w = c.writeValueWithResponse ? c.writeValueWithResponse(bytes) : c.writeValue(bytes);
      holdUntil(w);
      await withTimeout(w, WRITE_MS, tr(TEXTS.writeTimeout));
    });
  }

  async writeMany(service, chr, list) {
    for (const bytes of list) await this.write(service, chr, bytes);
  }

  subscribe(service, chr, fn) {
    return this.run(async () => {
      const c = await this.characteristic(service, chr);
      c.addEventListener("characteristicvaluechanged", (ev) => {
        try {
          fn(toBytes(ev.target.value));
        } catch {
          // A listener's failure is its own.
        }
      });
      await c.startNotifications();
    });
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    this.ended.resolve();
    try {
      this.server.disconnect();
    } catch {
      // Already gone.
    }
  }
}



// The browser Bluetooth transport against a fake of the browser's API.
import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import { tick } from "./fakes.mjs";

// Loading the modules must not look at navigator.bluetooth.
let touched = 0;
let fakeBluetooth = null;
Object.defineProperty(globalThis, "navigator", {
  configurable: true,
  value: Object.defineProperty({}, "bluetooth", { get: () => (touched++, fakeBluetooth) }),
});
const kl = await import("../../web/kestrel-ble/index.js");
const wb = kl.webBluetooth;

test("loading the modules leaves navigator.bluetooth alone", () => {
  assert.equal(touched, 0);
});

beforeEach(() => kl.setLanguage("en"));

class FakeChar {
  constructor(uuid) {
    this.uuid = uuid;
    this.listeners = [];
    this.log = [];
    this.pending = 0;
  }
  async readValue() {
    return new DataView(Uint8Array.of(7, 8).buffer);
  }
  // As the browser does, refuses a write while another is in flight. A
  // write made while `hang` is set stays in flight until release().
  async writeValueWithResponse(bytes) {
    if (this.pending > 0) throw new Error("GATT operation already in progress");
    this.pending++;
    try {
      if (this.hang) await new Promise((r) => (this.release = r));
      else await tick();
      this.log.push([...bytes]);
    } finally {
      this.pending--;
    }
  }
  addEventListener(kind, fn) {
    this.listeners.push(fn);
  }
  async startNotifications() {}
  emit(bytes) {
    for (const fn of this.listeners) fn({ target: { value: new DataView(Uint8Array.from(bytes).buffer) } });
  }
}

function fakeDevice({ services = [kl.SERVICES[0]], hangConnect = false } = {}) {
  const chars = new Map();
  const server = {
    connected: true,
    async getPrimaryService(uuid) {
      if (!services.includes(uuid)) throw new Error("NotFoundError");
      return {
        async getCharacteristic(c) {
          if (!c.startsWith("0000fff")) throw new Error("NotFoundError");
          if (!chars.has(c)) chars.set(c, new FakeChar(c));
          return chars.get(c);
        },
      };
    },
    disconnect() {
      this.connected = false;
    },
  };
  const handlers = [];
  return {
    name: "KESTREL-OTA-A1B2C3D4E5F6",
    chars,
    server,
    gatt: { connect: () => (hangConnect ? new Promise(() => {}) : Promise.resolve(server)) },
    addEventListener: (kind, fn) => handlers.push(fn),
    drop() {
      server.connected = false;
      handlers.forEach((fn) => fn());
    },
  };
}

test("choosing a device: unsupported browser, dismissed chooser, filters", async () => {
  fakeBluetooth = null;
  assert.equal(wb.isAvailable(), false);
  await assert.rejects(wb.requestDevice(), { code: "unsupported", message: "This browser doesn't support Bluetooth. Use Chrome or Edge on a computer." });
  let options;
  fakeBluetooth = {
    requestDevice: async (o) => {
      options = o;
      throw Object.assign(new Error("User cancelled the requestDevice() chooser."), { name: "NotFoundError" });
    },
  };
  assert.equal(wb.isAvailable(), true);
  await assert.rejects(wb.requestDevice(), { code: "cancelled", message: "No device chosen" });
  assert.equal(options.filters.length, kl.REQUEST_FILTERS.length);
  assert.deepEqual(options.optionalServices, kl.SERVICES);
});

test("a connection: services present, assumed MTU, serial operations, missing parts", async () => {
  const dev = fakeDevice();
  const conn = await wb.connect(dev);
  assert.equal(conn.mtu, 185);
  assert.equal(conn.name, dev.name);
  assert.ok(conn.hasService(0xfff0));
  assert.ok(!conn.hasService(0xffff));
  // Overlapping calls are queued: the fake refuses overlapping writes.
  await Promise.all([1, 2, 3].map((n) => conn.write(0xfff0, 0xfff6, Uint8Array.of(n))));
  await conn.writeMany(0xfff0, 0xfff6, [Uint8Array.of(4), Uint8Array.of(5)]);
  assert.deepEqual(dev.chars.get(kl.uuid16(0xfff6)).log, [[1], [2], [3], [4], [5]]);
  assert.deepEqual([...(await conn.read(0xfff0, 0xfff4))], [7, 8]);
  const got = [];
  await conn.subscribe(0xfff0, 0xfff3, (b) => got.push([...b]));
  dev.chars.get(kl.uuid16(0xfff3)).emit([1, 2]);
  assert.deepEqual(got, [[1, 2]]);
  await assert.rejects(conn.read(0xffff, 0xff01), { message: "The device is missing a Bluetooth service" });
  await assert.rejects(conn.read(0xfff0, 0xeeee), { message: "Device is missing Bluetooth characteristic eeee" });
});

test("the link dropping calls onDisconnect once; closing does not", async () => {
  const dev = fakeDevice();
  const conn = await wb.connect(dev);
  let dropped = 0;
  conn.onDisconnect = () => dropped++;
  dev.drop();
  dev.drop();
  assert.equal(dropped, 1);
  assert.equal(conn.connected, false);
  await assert.rejects(conn.read(0xfff0, 0xfff4), { code: "disconnected" });

  const other = fakeDevice();
  const c2 = await wb.connect(other);
  c2.onDisconnect = () => dropped++;
  await c2.close();
  other.drop();
  assert.equal(dropped, 1);
});

test("connecting and writing are bounded in time", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let result = null;
    wb.connect(fakeDevice({ hangConnect: true })).catch((e) => (result = e.message));
    await tick();
    mock.timers.tick(15000);
    for (let i = 0; i < 4; i++) await tick();
    assert.equal(result, "Bluetooth connection timed out. Move the device closer to the computer.");

    const dev = fakeDevice();
    const pending = wb.connect(dev);
    await tick();
    mock.timers.tick(150);
    const conn = await pending;
    await conn.read(0xfff0, 0xfff6);
    const chr = dev.chars.get(kl.uuid16(0xfff6));
    chr.hang = true;
    result = null;
    conn.write(0xfff0, 0xfff6, Uint8Array.of(1)).catch((e) => (result = e.message));
    for (let i = 0; i < 4; i++) await tick();
    mock.timers.tick(10000);
    for (let i = 0; i < 4; i++) await tick();
    assert.equal(result, "Bluetooth operation timed out. Move the device closer to the computer.");

    // The timed-out write is still in flight in the browser: the next one
    // waits for it instead of overlapping it.
    chr.hang = false;
    let second = null;
    conn.write(0xfff0, 0xfff6, Uint8Array.of(2)).then(() => (second = "written"), (e) => (second = e.message));
    for (let i = 0; i < 10; i++) await tick();
    assert.equal(second, null);
    chr.release();
    for (let i = 0; i < 10 && second === null; i++) await tick();
    assert.equal(second, "written");
    assert.deepEqual(chr.log, [[1], [2]]);

    // Closing the connection ends the wait too.
    chr.hang = true;
    conn.write(0xfff0, 0xfff6, Uint8Array.of(3)).catch(() => {});
    for (let i = 0; i < 4; i++) await tick();
    mock.timers.tick(10000);
    let third = null;
    conn.read(0xfff0, 0xfff4).then(() => (third = "read"), (e) => (third = e.code));
    await conn.close();
    for (let i = 0; i < 10 && third === null; i++) await tick();
    assert.equal(third, "disconnected");
  } finally {
    mock.timers.reset();
  }
});

// The bridge transport against a fake of the application's "/api/ble/".
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import * as bridge from "../../web/ble-bridge.js";
import { setLanguage } from "../../web/kestrel-ble/util.js";
import { tick, until } from "./fakes.mjs";

globalThis.document = {
  querySelector: (sel) => (sel === 'meta[name="plays-token"]' ? { getAttribute: () => "tok123" } : null),
};

// Answers requests from a table of handlers by path; records every request.
class FakeServer {
  constructor() {
    this.requests = [];
    this.handlers = {};
    this.events = [];
    this.connected = true;
    this.polls = [];
    this.stopped = false;
    globalThis.fetch = (url, init) => this.fetch(url, init);
  }

  // Answers every later request as a restarted server does, which ends any
  // event pump a test left running.
  stop() {
    this.stopped = true;
    this.polls.splice(0).forEach((r) => r());
  }

  json(body, status = 200) {
    return new Response(JSON.stringify(body), { status, statusText: status === 200 ? "OK" : "Bad Request" });
  }

  async fetch(url, init) {
    const path = url.replace("/api/ble/", "");
    const body = init.body ? JSON.parse(init.body) : undefined;
    this.requests.push({ path, method: init.method, headers: init.headers, body });
    // A reply comes back on a later turn of the event loop, as over a socket:
    // a client that polls in a tight loop cannot starve the test.
    await new Promise((r) => setImmediate(r));
    if (this.stopped) return new Response("invalid token", { status: 403 });
    const h = this.handlers[path];
    if (h) return h(body);
    if (path === "connect") return this.json({ conn: 7, name: "KESTREL-OTA-A1B2C3D4E5F6", services: ["0000FFF0-0000-1000-8000-00805F9B34FB"] });
    if (path === "events") {
      // Long poll: answers when something is queued or the link drops.
      for (;;) {
        const events = this.events.filter((e) => e.seq > body.after);
        if (events.length || !this.connected) return this.json({ events, connected: this.connected });
        await new Promise((r) => this.polls.push(r));
        if (this.stopped) return new Response("invalid token", { status: 403 });
      }
    }
    return this.json({ ok: true, data: "AQID" });
  }

  push(ev) {
    this.events.push(ev);
    this.polls.splice(0).forEach((r) => r());
  }

  dropLink() {
    this.connected = false;
    this.polls.splice(0).forEach((r) => r());
  }

  count(path) {
    return this.requests.filter((r) => r.path === path).length;
  }
}

let server;
beforeEach(() => {
  setLanguage("en");
  server = new FakeServer();
});
afterEach(() => server.stop());

test("requests carry the token; a body makes a JSON POST", async () => {
  await bridge.state();
  await bridge.scan();
  await bridge.stopScan();
  const [get, scan, stop] = server.requests;
  assert.equal(get.method, "GET");
  assert.equal(get.headers["X-Plays-Token"], "tok123");
  assert.equal(get.headers["Content-Type"], undefined);
  assert.equal(scan.method, "POST");
  assert.equal(scan.headers["Content-Type"], "application/json");
  assert.deepEqual(scan.body, { seconds: 20 });
  assert.equal(stop.path, "scan/stop");
});

test("failures map to their texts and codes", async () => {
  const cases = [
    [() => server.json({ code: "ble_unavailable", error: "no adapter" }, 400), "Bluetooth isn't available: no adapter", "unavailable"],
    [() => server.json({ code: "ble_not_found", error: "x" }, 400), "Couldn't find this device. Search again.", "not_found"],
    [() => server.json({ code: "ble_connect", error: "x" }, 400), "Couldn't connect over Bluetooth. Move the device closer to the computer and try again.", "connect"],
    [() => server.json({ code: "ble_disconnected", error: "x" }, 400), "Bluetooth disconnected", "disconnected"],
    [() => server.json({ code: "ble_gatt", error: "write failed" }, 400), "Bluetooth operation failed: write failed", undefined],
    [() => new Response("404 page not found", { status: 404 }), "Bluetooth operation failed: 404 page not found", undefined],
    [() => new Response("", { status: 502, statusText: "Bad Gateway" }), "Bluetooth operation failed: Bad Gateway", undefined],
    [() => { throw new TypeError("fetch failed"); }, "The Bluetooth service didn't answer", undefined],
  ];
  for (const [reply, message, code] of cases) {
    server.handlers.connect = reply;
    await assert.rejects(bridge.connect("AA:BB"), (e) => e.message === message && e.code === code, message);
  }
});

test("a connection keeps the bridge's facts", async () => {
  server.handlers.connect = () => server.json({ conn: 3, name: "N", mtu: 0, services: ["0000FFFF-0000-1000-8000-00805F9B34FB"] });
  const c = await bridge.connect("AA:BB");
  assert.equal(c.mtu, 23);
  assert.ok(c.hasService("0000ffff-0000-1000-8000-00805f9b34fb"));
  assert.ok(c.hasService(0xffff));
  assert.ok(!c.hasService(0xfff0));
  assert.deepEqual(server.requests[0].body, { id: "AA:BB" });
  assert.deepEqual([...(await c.read("0000FFFF-0000-1000-8000-00805F9B34FB", "0000FF02-0000-1000-8000-00805F9B34FB"))], [1, 2, 3]);
  assert.deepEqual(server.requests[1].body, { conn: 3, service: "0000ffff-0000-1000-8000-00805f9b34fb", char: "0000ff02-0000-1000-8000-00805f9b34fb" });
  await c.close();
});

test("writes go in one request, Base64-encoded; an empty list sends nothing", async () => {
  const c = await bridge.connect("AA:BB");
  const big = new Uint8Array(70000).map((_, i) => i * 7);
  await c.writeMany("s", "c", []);
  assert.equal(server.count("write"), 0);
  await c.writeMany("S", "C", [Uint8Array.of(0, 255), big]);
  await c.write("s", "c", Uint8Array.of(9));
  const writes = server.requests.filter((r) => r.path === "write");
  assert.equal(writes.length, 2);
  assert.deepEqual(writes[0].body.data.map((d) => [...Buffer.from(d, "base64")].length), [2, 70000]);
  assert.deepEqual(Buffer.from(writes[0].body.data[1], "base64"), Buffer.from(big));
  assert.equal(writes[0].body.service, "s");
  assert.deepEqual(writes[1].body.data, ["CQ=="]);
  await c.close();
});

test("notifications reach every listener of the characteristic once, in order", async () => {
  const c = await bridge.connect("AA:BB");
  const got = [];
  await c.subscribe("SVC", "CHR", (b) => got.push(["a", ...b]));
  await c.subscribe("svc", "chr", (b) => got.push(["b", ...b]));
  await c.subscribe("svc", "other", () => { throw new Error("a broken listener"); });
  assert.equal(server.count("subscribe"), 2);
  server.push({ seq: 1, service: "svc", char: "chr", data: "AQ==" });
  server.push({ seq: 2, service: "svc", char: "other", data: "AQ==" });
  server.push({ seq: 3, service: "svc", char: "chr", data: "Ag==" });
  await until(() => got.length >= 4, "four deliveries");
  for (let i = 0; i < 10; i++) await tick();
  assert.deepEqual(got, [["a", 1], ["b", 1], ["a", 2], ["b", 2]]);
  const polls = server.requests.filter((r) => r.path === "events");
  assert.equal(polls[0].body.after, 0);
  assert.equal(polls[0].body.wait, 20);
  assert.equal(polls.at(-1).body.after, 3);
  await c.close();
  server.dropLink();
});

test("a poll saying not connected ends the connection once, without further requests", async () => {
  const c = await bridge.connect("AA:BB");
  let dropped = 0;
  c.onDisconnect = () => dropped++;
  await c.subscribe("s", "c", () => {});
  server.dropLink();
  await until(() => !c.connected, "the connection to end");
  const before = server.requests.length;
  await assert.rejects(c.read("s", "c"), { message: "Bluetooth disconnected", code: "disconnected" });
  await assert.rejects(c.write("s", "c", Uint8Array.of(1)), { code: "disconnected" });
  assert.equal(server.requests.length, before);
  assert.equal(dropped, 1);
});

test("a gap in the event numbers ends the connection, saying why", async () => {
  // The bridge keeps the newest 2000 events: numbers missing at the start or
  // in between were dropped before the page saw them.
  const cases = [[[1, 4], [1]], [[3], []]];
  for (const [seqs, delivered] of cases) {
    const c = await bridge.connect("AA:BB");
    const reasons = [];
    c.onDisconnect = (e) => reasons.push(e?.message);
    const got = [];
    await c.subscribe("s", "c", (b) => got.push(b[0]));
    for (const seq of seqs) server.push({ seq, service: "s", char: "c", data: Buffer.of(seq).toString("base64") });
    await until(() => !c.connected, `the connection to end after events ${seqs}`);
    assert.deepEqual(got, delivered);
    const lost = "Messages from the device were lost. Connect to it again.";
    assert.deepEqual(reasons, [lost]);
    await until(() => server.count("close") === 1, "the link to be closed");
    assert.deepEqual(server.requests.find((r) => r.path === "close").body, { conn: 7 });
    const before = server.requests.length;
    await assert.rejects(c.read("s", "c"), { message: lost, code: "disconnected" });
    assert.equal(server.requests.length, before);
    server.stop();
    server = new FakeServer();
  }
});

test("an operation answered with ble_disconnected marks the link gone", async () => {
  const c = await bridge.connect("AA:BB");
  let dropped = 0;
  c.onDisconnect = () => dropped++;
  server.handlers.read = () => server.json({ code: "ble_disconnected", error: "bluetooth disconnected" }, 400);
  await assert.rejects(c.read("s", "c"), { code: "disconnected" });
  await assert.rejects(c.read("s", "c"), { code: "disconnected" });
  assert.equal(dropped, 1);
  assert.equal(server.count("read"), 1);
});

test("close ends the connection without calling onDisconnect and ignores the answer", async () => {
  const c = await bridge.connect("AA:BB");
  let dropped = 0;
  c.onDisconnect = () => dropped++;
  server.handlers.close = () => server.json({ code: "ble_gatt", error: "x" }, 400);
  await c.close();
  await c.close();
  assert.equal(server.count("close"), 1);
  assert.deepEqual(server.requests.at(-1).body, { conn: 7 });
  assert.equal(c.connected, false);
  assert.equal(dropped, 0);
});

test("failed polls back off to about 5 s; a 403 counts as a lost connection", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const c = await bridge.connect("AA:BB");
    let status = 500;
    server.handlers.events = () => new Response("down", { status });
    c.subscribe("s", "c", () => {});
    for (let i = 0; i < 5; i++) await tick();
    const gaps = [];
    let last = server.count("events");
    let waited = 0;
    while (gaps.length < 6) {
      mock.timers.tick(100);
      waited += 100;
      for (let i = 0; i < 3; i++) await tick();
      if (server.count("events") > last) {
        gaps.push(waited);
        waited = 0;
        last = server.count("events");
      }
    }
    assert.deepEqual(gaps, [500, 1000, 2000, 4000, 5000, 5000]);
    let dropped = 0;
    c.onDisconnect = () => dropped++;
    status = 403;
    mock.timers.tick(5000);
    for (let i = 0; i < 5; i++) await tick();
    assert.equal(c.connected, false);
    assert.equal(dropped, 1);
    const polls = server.count("events");
    mock.timers.tick(20000);
    for (let i = 0; i < 5; i++) await tick();
    assert.equal(server.count("events"), polls);
  } finally {
    mock.timers.reset();
  }
});

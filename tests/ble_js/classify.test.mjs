// Recognising Kestrels among advertisements, and the shared helpers.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as kl from "../../web/kestrel-ble/index.js";
import { base } from "./fakes.mjs";

const INSTALLER = base(0xfff0), BLUFI = base(0xffff), WORKCARD = "56454C41-4341-5244-0000-000000000000";

test("classify follows its order of checks", () => {
  const cases = [
    ["BLUFI_x", [INSTALLER], "installer"],
    ["", [INSTALLER.toUpperCase()], "installer"],
    ["Kitchen", [BLUFI, WORKCARD], "blufi"],
    ["BLUFI_Kitchen", [], "blufi"],
    ["Anything", [WORKCARD], "workcard"],
    ["KESTREL-OTA-A1B2C3D4E5F6", [], "installer"],
    ["KESTREL-OTA-000000000000", [], ""],
    ["KESTREL-OTA-ffffffffffff", [], ""],
    ["a1b2c3d4e5f6", [], "workcard"],
    ["Vela Card_A1B2C3D4E5F6", [], "workcard"],
    ["sn-a1b2c3d4e5f6", [], "workcard"],
    ["NUVO - _A1B2C3D4E5F6", [], "workcard"],
    ["KESTREL A1B2C3D4E5F", [], ""],
    ["Headphones", [base(0x180d)], ""],
    ["", [], ""],
  ];
  for (const [name, services, want] of cases) assert.equal(kl.classify(name, services), want, `${name} ${services}`);
});

test("snOf reads the serial of each mode", () => {
  const cases = [
    ["KESTREL-OTA-A1B2C3D4E5F6", "installer", "a1b2c3d4e5f6"],
    [" SNA1B2C3D4E5F6 ", "installer", "a1b2c3d4e5f6"],
    ["a1b2c3d4e5f6", "installer", "a1b2c3d4e5f6"],
    ["000000000000", "installer", ""],
    ["KESTREL-OTA-A1B2C3D4E5F6X", "installer", ""],
    ["a1b2c3d4e5f6", "workcard", "A1B2C3D4E5F6"],
    ["Vela Card_A1B2C3D4E5F6", "workcard", "A1B2C3D4E5F6"],
    ["vela-card-a1b2c3d4e5f6", "workcard", "A1B2C3D4E5F6"],
    ["sn-a1b2c3d4e5f6", "workcard", "A1B2C3D4E5F6"],
    ["KESTRELA1B2C3D4E5F6", "workcard", ""],
    ["a1b2c3d4e5f6", "blufi", ""],
  ];
  for (const [name, mode, want] of cases) assert.equal(kl.snOf(name, mode), want, `${name} as ${mode}`);
});

test("classifyConnected prefers the services present over the name", () => {
  const conn = (name, services) => ({ name, hasService: (u) => services.includes(u) });
  assert.equal(kl.classifyConnected(conn("a1b2c3d4e5f6", [BLUFI])), "blufi");
  assert.equal(kl.classifyConnected(conn("BLUFI_x", [INSTALLER, BLUFI])), "installer");
  assert.equal(kl.classifyConnected(conn("a1b2c3d4e5f6", [])), "workcard");
});

test("displayName", () => {
  const cases = [
    ["BLUFI_Kitchen", "blufi", "", "Kitchen"],
    ["BLUFI_TavrinKestrel", "blufi", "", "Tavrin Kestrel"],
    ["", "blufi", "", "Tavrin Kestrel"],
    ["Desk", "blufi", "", "Desk"],
    ["KESTREL-OTA-A1B2C3D4E5F6", "installer", "A1B2C3D4E5F6", "Kestrel A1B2C3D4E5F6"],
    ["Installer", "installer", "", "Installer"],
    ["", "workcard", "A1B2C3D4E5F6", "Kestrel"],
  ];
  for (const [name, mode, sn, want] of cases) assert.equal(kl.displayName(name, mode, sn), want);
});

test("request filters admit the services, the prefixes and every hexadecimal first character", () => {
  const prefixes = kl.REQUEST_FILTERS.filter((f) => f.namePrefix).map((f) => f.namePrefix);
  assert.deepEqual(kl.REQUEST_FILTERS.slice(0, 3).map((f) => f.services[0]), kl.SERVICES);
  assert.equal(prefixes.length, 6 + 22);
  for (const c of "0123456789ABCDEFabcdef") assert.ok(prefixes.includes(c), c);
  assert.deepEqual(kl.SERVICES, [INSTALLER, BLUFI, WORKCARD.toLowerCase()]);
});

test("messages follow the language at the moment they are raised", () => {
  try {
    kl.setLanguage("en");
    assert.throws(() => kl.fromHex("abc"), { message: "bad hex" });
    assert.throws(() => kl.fromHex("zz"), { message: "bad hex" });
    kl.setLanguage("fr");
    assert.equal(kl.getLanguage(), "zh");
    assert.throws(() => kl.fromHex("abc"), { message: "十六进制格式错误" });
  } finally {
    kl.setLanguage("en");
  }
});

test("gattError maps transport failures", () => {
  kl.setLanguage("en");
  const cases = [
    [new Error("GATT Server is disconnected. Cannot perform GATT operations."), "Bluetooth disconnected", "disconnected"],
    [new Error("Device NOT CONNECTED"), "Bluetooth disconnected", "disconnected"],
    [new Error("write refused"), "Bluetooth operation failed: write refused", undefined],
    ["plain text", "Bluetooth operation failed: plain text", undefined],
  ];
  for (const [input, message, code] of cases) {
    const e = kl.gattError(input);
    assert.ok(e instanceof kl.BleError);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
  }
});

test("withTimeout rejects with code timeout and the given text", async () => {
  await assert.rejects(kl.withTimeout(new Promise(() => {}), 10, "too slow"), { code: "timeout", message: "too slow" });
  assert.equal(await kl.withTimeout(Promise.resolve(5), 10, "x"), 5);
});

test("Wi-Fi credentials are measured in bytes", () => {
  kl.setLanguage("en");
  const cases = [
    ["", "", "Wi-Fi name must be 1–32 bytes"],
    ["a".repeat(32), "p".repeat(64), null],
    ["a".repeat(33), "", "Wi-Fi name must be 1–32 bytes"],
    ["网".repeat(11), "", "Wi-Fi name must be 1–32 bytes"], // 33 bytes in 11 characters
    ["网".repeat(10), "", null],
    ["Home", "密".repeat(22), "Wi-Fi password can be at most 64 bytes"], // 66 bytes
  ];
  for (const [ssid, pw, want] of cases) {
    if (want) assert.throws(() => kl.wifiCredentials(ssid, pw), { message: want }, `${ssid}/${pw}`);
    else assert.doesNotThrow(() => kl.wifiCredentials(ssid, pw));
  }
});

test("every message table has both languages", async () => {
  const tables = {
    util: (await import("../../web/kestrel-ble/util.js")).T,
    recovery: (await import("../../web/kestrel-ble/recovery.js")).TEXTS,
    blufi: (await import("../../web/kestrel-ble/blufi.js")).TEXTS,
    workcard: (await import("../../web/kestrel-ble/workcard.js")).TEXTS,
    webbluetooth: (await import("../../web/kestrel-ble/webbluetooth.js")).TEXTS,
  };
  for (const [module, table] of Object.entries(tables)) {
    for (const [key, texts] of Object.entries(table)) {
      assert.ok(texts.en && texts.zh && texts.en !== texts.zh, `${module}.${key}`);
    }
  }
  kl.setLanguage("zh");
  try {
    assert.equal(kl.stateLabel(6), "Wi-Fi 已连接");
    assert.equal(kl.errorLabel(9), "错误 9");
  } finally {
    kl.setLanguage("en");
  }
  assert.equal(kl.stateLabel(6), "Wi-Fi connected");
  assert.equal(kl.stateLabel(9), "Unknown");
});

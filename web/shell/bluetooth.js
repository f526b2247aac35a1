// Bluetooth for the page: the protocol modules and the bridge (loaded
// beside the page and published as window.KL with the "kl-ready" event for
// scripts outside it), the scan that follows the screen, the one connection
// and the devices remembered in local storage ("plays-ble-devices").
import { parseBleDevices, rememberBle } from "../lib/devices.js";
import { t } from "../texts/index.js";
import * as blePanel from "../views/ble-panel.js";
import * as bleDevice from "../views/ble-device.js";
import * as blufi from "../views/blufi.js";
import * as cropper from "../views/cropper.js";
import * as editor from "../views/editor.js";
import { updateModal } from "./dialogs.js";
import { setHtml } from "./dom.js";
import { render } from "./router.js";
import { readStore, writeStore } from "./storage.js";
import { BLE, S, newPicker, once, patch } from "./store.js";

const REMEMBER_KEY = "plays-ble-devices";

// A connect that a newer one replaced; its callers stop quietly.
export class Superseded extends Error {}

export function bleOn() {
  return !!(S.server && S.server.ble);
}

export function sleepMs(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export function errMessage(e) {
  return (e && e.message) || t("err_other");
}

// ---- Modules and bridge

export async function loadModules() {
  const [kestrel, crypto, bridge] = await Promise.all([
    import("../kestrel-ble/index.js"), import("../kestrel-ble/crypto.js"), import("../ble-bridge.js")]);
  const kl = Object.freeze({ ...kestrel, crc32: crypto.crc32, bridge });
  window.KL = kl;
  window.dispatchEvent(new Event("kl-ready"));
  patch(BLE, { kl });
  readBridgeState();
}

function readBridgeState() {
  if (!BLE.kl || !bleOn()) return;
  return once("bridge-state", async () => {
    patch(BLE, { bridgeAsked: true });
    try {
      const state = await BLE.kl.bridge.state();
      patch(BLE, { bridge: state, bridgeError: state.error || state.scanError || "" });
    } catch (e) {
      patch(BLE, { bridgeError: errMessage(e) });
    }
    render();
  });
}

// ---- Remembered devices

export function readRemembered() {
  return parseBleDevices(readStore(REMEMBER_KEY));
}

export function rememberBleDevice(dev, fields) {
  writeStore(REMEMBER_KEY, JSON.stringify(rememberBle(readRemembered(), dev, fields)));
}

export function forgetBleDevice(id) {
  writeStore(REMEMBER_KEY, JSON.stringify(readRemembered().filter((e) => e.id !== id)));
}

export function nearbyDevice(id) {
  return BLE.devices.find((d) => d.id === id) || null;
}

// ---- Scanning follows the screen

function scanWanted() {
  if (!BLE.kl || !bleOn()) return false;
  if (S.modal === "wireless") {
    const rec = BLE.rec;
    if (BLE.wireless && BLE.wireless.switching) return false;
    return !(rec && (rec.connected || rec.connecting));
  }
  if (S.modal) return false;
  if (S.route.page === "device") return true;
  return S.route.page === "tools" && S.route.tool === "blufi" && BLE.blufi.stage === "pick";
}

export function adjustScan() {
  const want = scanWanted();
  if (want && !BLE.scanTimer) startScanCycle();
  else if (!want && BLE.scanTimer) stopScanCycle();
}

function startScanCycle() {
  patch(BLE, { listed: false });
  requestScan();
  readDeviceList();
  patch(BLE, { scanTimer: setInterval(requestScan, 20000), listTimer: setInterval(readDeviceList, 1200) });
}

function stopScanCycle() {
  clearInterval(BLE.scanTimer);
  clearInterval(BLE.listTimer);
  patch(BLE, { scanTimer: 0, listTimer: 0 });
  if (BLE.kl) BLE.kl.bridge.stopScan().catch(() => {});
}

async function requestScan() {
  try {
    await BLE.kl.bridge.scan(30);
    if (BLE.bridgeError) { patch(BLE, { bridgeError: "" }); redrawBle(); }
  } catch (e) {
    patch(BLE, { bridgeError: errMessage(e) });
    redrawBle();
  }
}

// A nearby Kestrel with its mode, serial and label, or null for another device.
export function classifyAdvert(d) {
  const K = BLE.kl;
  const name = typeof d.name === "string" ? d.name : "";
  const mode = K.classify(name, Array.isArray(d.services) ? d.services : []);
  if (!mode) return null;
  const sn = K.snOf(name, mode) || "";
  const label = K.displayName(name, mode, mode === "installer" && sn ? sn.toUpperCase() : sn);
  return { id: String(d.id || ""), name, rssi: Number(d.rssi) || 0, mode, sn, label };
}

// Keeps the last list when a read fails.
async function readDeviceList() {
  if (BLE.listBusy || !BLE.kl) return;
  patch(BLE, { listBusy: true });
  try {
    const reply = await BLE.kl.bridge.devices();
    const list = Array.isArray(reply && reply.devices) ? reply.devices : [];
    patch(BLE, { devices: list.map(classifyAdvert).filter((d) => d && d.id), listed: true });
  } catch { /* keep the last list */ }
  patch(BLE, { listBusy: false });
  if (BLE.scanTimer) redrawBle();
}

// "Search again": a fresh list and a new cycle.
export function searchAgain() {
  patch(BLE, { devices: [], bridgeError: "" });
  stopScanCycle();
  readBridgeState();
  adjustScan();
  redrawBle();
}

// ---- The connection

// Opens the page's one connection, replacing any other. A reply to a connect
// that a newer one superseded is closed and ignored.
export async function bleConnect(id, pickedMode) {
  if (wirelessRunning()) throw new Error(t("ble_busy_install"));
  closeLink();
  const seq = BLE.linkSeq + 1;
  patch(BLE, { linkSeq: seq, connecting: id });
  let conn;
  try {
    conn = await BLE.kl.bridge.connect(id);
  } catch (e) {
    // The bridge refuses a connect that a newer one overtook.
    if (seq !== BLE.linkSeq) throw new Superseded();
    throw e;
  } finally {
    if (seq === BLE.linkSeq) patch(BLE, { connecting: "" });
  }
  if (seq !== BLE.linkSeq) {
    conn.close();
    throw new Superseded();
  }
  const mode = BLE.kl.classifyConnected(conn) || pickedMode;
  if (mode === "blufi" && conn.mtu > 128) conn.mtu = 128;
  patch(BLE, { link: { id, conn, mode, seq } });
  conn.onDisconnect = (reason) => onLinkDropped(seq, reason);
  return BLE.link;
}

export function closeLink() {
  const link = BLE.link;
  patch(BLE, { linkSeq: BLE.linkSeq + 1, connecting: "", link: null });
  if (link) link.conn.close();
}

// Closes the connection and discards the sessions tied to it.
export function dropLink() {
  closeLink();
  if (BLE.blufi.client) BLE.blufi.client.close();
  patch(BLE, { rec: null, editor: null, picker: newPicker() });
  patch(BLE.blufi, { client: null });
}

// `reason`, when the transport gives one, says why the link ended (e.g.
// notifications lost on the way).
function onLinkDropped(seq, reason) {
  if (seq !== BLE.linkSeq) return;
  const lost = (reason && reason.message) || t("ble_disconnected");
  if (BLE.rec) patch(BLE.rec, { connected: false, error: BLE.rec.error || lost });
  if (BLE.editor && BLE.editor.stage === "ready") patch(BLE.editor, { stage: "error", error: lost });
  const bf = BLE.blufi;
  if (["connecting", "wifi", "provisioning"].includes(bf.stage)) patch(bf, { stage: "failure", error: lost, connected: false });
  patch(BLE, { link: null });
  patch(BLE.picker, { password: "" });
  redrawBle(true);
}

export function wirelessRunning() {
  const w = BLE.wireless;
  return !!(w && w.running);
}

// ---- Redrawing

// Redraws the Bluetooth parts of the visible page in place. Typed values
// are never part of the markup (a password must not sit in an attribute,
// and a redraw must not disturb typing); they are put back afterwards, with
// the focus and caret.
export function redrawBle(full) {
  const active = document.activeElement;
  const focusId = active && active.id ? active.id : "";
  const caret = focusId && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
  if (full) {
    render();
  } else {
    const parts = [
      ["ble-panel", blePanel.blePanelBody], ["ble-remembered", blePanel.rememberedRowsHtml],
      ["ble-page", bleDevice.pageBody], ["bf-body", blufi.blufiBody],
    ];
    for (const [id, fn] of parts) {
      const el = document.getElementById(id);
      if (el) setHtml(el, fn());
    }
    if (S.modal === "wireless") updateModal();
  }
  fillInputs();
  if (focusId) {
    const el = document.getElementById(focusId);
    if (el && el !== document.activeElement) {
      el.focus();
      if (caret && typeof el.setSelectionRange === "function") try { el.setSelectionRange(caret[0], caret[1]); } catch { /* not a text field */ }
    }
  }
  adjustScan();
}

// Puts typed values back into their fields.
function fillInputs() {
  const set = (id, v) => {
    const el = document.getElementById(id);
    if (el && el.value !== v) el.value = v;
  };
  set("wifi-ssid", BLE.picker.typed);
  set("wifi-pass", BLE.picker.password);
  editor.fillInputs(set);
}

// After every full redraw: the bridge's state once the modules are there,
// the Wi-Fi setup tool reset when left, typed values back, the cropper
// drawn, a device page's session started, scanning adjusted.
export function afterRender() {
  if (BLE.kl && bleOn() && !BLE.bridge && !BLE.bridgeAsked) {
    patch(BLE, { bridgeAsked: true });
    readBridgeState();
  }
  if (S.route.page !== "tools" || S.route.tool !== "blufi") {
    if (BLE.blufi.stage !== "pick" && BLE.blufi.client === null) patch(BLE, { blufi: { stage: "pick" } });
  }
  fillInputs();
  if (S.modal === "crop") cropper.drawCrop();
  bleDevice.ensureSession();
  adjustScan();
}

// After a poll that redrew in place.
export function afterPoll() {
  fillInputs();
  if (S.modal === "crop") cropper.drawCrop();
}

export const actions = { "ble-search-again": () => searchAgain() };

export const fields = {
  input: {
    "wifi-ssid": (el) => patch(BLE.picker, { typed: el.value }),
    "wifi-pass": (el) => patch(BLE.picker, { password: el.value }),
  },
};

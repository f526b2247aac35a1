// The Wi-Fi picker of the connected device: its networks, a hidden network
// typed by name, the password, and joining (install mode) or provisioning
// (Wi-Fi setup, `kind` "blufi").
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { errMessage, nearbyDevice, redrawBle, rememberBleDevice } from "../shell/bluetooth.js";
import { BLE, patch } from "../shell/store.js";
import { blufiProvision } from "./blufi.js";
import { spinLine } from "./parts.js";

export function pickerHtml(kind) {
  const p = BLE.picker;
  let rows = "";
  if (p.list) {
    rows = p.list.length ? p.list.map((ap, i) => html`<button class="wifi-row${!p.hidden && p.ssid === ap.ssid ? " active" : ""}" data-action="wifi-pick" data-i="${i}">
      <span class="wifi-ssid">${ap.ssid}</span> <span class="muted">${ap.rssi} dBm${ap.open ? " · " + t("wifi_open") : ""}</span></button>`)
      : html`<p class="muted">${t("wifi_none")}</p>`;
  }
  const disabled = p.busy || p.joining ? " disabled" : "";
  return html`<div class="wifi-picker" data-kind="${kind}"><div class="panel-head"><h4>${t("wifi_title")}</h4>
      <button class="btn small" data-action="wifi-scan" data-kind="${kind}"${disabled}>${p.list === null ? t("wifi_scan") : t("wifi_refresh")}</button></div>
    ${p.busy ? spinLine(t("wifi_scanning")) : ""}
    <div class="wifi-list">${rows}</div>
    <label class="check"><input type="checkbox" data-action="wifi-hidden"${p.hidden ? " checked" : ""}> ${t("wifi_hidden")}</label>
    ${p.hidden ? html`<input id="wifi-ssid" class="input" maxlength="32" placeholder="${t("wifi_ssid_ph")}" autocomplete="off">` : ""}
    <input id="wifi-pass" class="input" type="password" maxlength="64" placeholder="${t("wifi_pass_ph")}" autocomplete="off">
    ${p.error ? html`<p class="error-text">${p.error}</p>` : ""}
    ${p.joining ? spinLine(t("wifi_joining")) : ""}
    <button class="btn primary" data-action="wifi-join" data-kind="${kind}"${disabled}>${t("wifi_connect")}</button></div>`;
}

// Asks the device for its networks; the first becomes the choice when none is.
export async function scanWifi(kind) {
  const client = kind === "blufi" ? BLE.blufi.client : BLE.rec && BLE.rec.client;
  const p = BLE.picker;
  if (!client || p.busy) return;
  patch(p, { busy: true, error: "" });
  redrawBle();
  try {
    const list = await client.scanWifi();
    if (BLE.picker !== p) return;
    patch(p, { list, ssid: !p.ssid && list.length ? list[0].ssid : p.ssid });
  } catch (e) {
    if (BLE.picker !== p) return;
    patch(p, { error: errMessage(e) });
  }
  patch(p, { busy: false });
  redrawBle();
}

async function join(kind) {
  const p = BLE.picker;
  if (p.joining || p.busy) return;
  const ssid = p.hidden ? p.typed.trim() : p.ssid;
  if (!ssid) { patch(p, { error: t("wifi_pick_first") }); redrawBle(); return; }
  if (kind === "blufi") { blufiProvision(ssid); return; }
  const rec = BLE.rec;
  if (!rec || !rec.client) return;
  const password = p.password;
  patch(p, { password: "", joining: true, error: "" });
  patch(rec, { message: "" });
  redrawBle();
  try {
    await rec.client.joinWifi(ssid, password);
    if (BLE.rec !== rec) return;
    patch(rec, { message: t("wifi_joined", ssid) });
    const d = nearbyDevice(rec.id);
    rememberBleDevice({ id: rec.id, name: d && d.label, sn: rec.info && rec.info.serial, mode: "installer" }, { wifi: ssid });
  } catch (e) {
    if (BLE.picker !== p) return;
    patch(p, { error: errMessage(e) });
  }
  patch(p, { joining: false });
  redrawBle();
}

export const actions = {
  "wifi-scan": (el) => scanWifi(el.dataset.kind),
  "wifi-pick": (el) => {
    const ap = BLE.picker.list && BLE.picker.list[Number(el.dataset.i)];
    if (!ap) return;
    patch(BLE.picker, { ssid: ap.ssid, hidden: false });
    redrawBle();
  },
  "wifi-hidden": (el) => {
    patch(BLE.picker, { hidden: !!el.checked });
    redrawBle();
  },
  "wifi-join": (el) => join(el.dataset.kind),
};

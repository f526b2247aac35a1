// The Device tab's Bluetooth panel (nearby Kestrels), the remembered
// Bluetooth devices among "My devices", and the Bluetooth help lines.
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { BLE } from "../shell/store.js";
import { bleOn, forgetBleDevice, nearbyDevice, readRemembered, redrawBle } from "../shell/bluetooth.js";
import { toast } from "../shell/dom.js";
import { blufiConnect } from "./blufi.js";
import { chip, spinLine } from "./parts.js";

export function modeLabel(mode) {
  return t("ble_mode_" + mode);
}

export function blePanelHtml() {
  return html`<section class="panel ble-panel"><div class="panel-head"><h3>${t("ble_title")}</h3>
    ${bleOn() && BLE.kl ? html`<button class="btn small" data-action="ble-search-again">${t("ble_search_again")}</button>` : ""}</div>
    <div id="ble-panel">${blePanelBody()}</div></section>`;
}

export function blePanelBody() {
  if (!bleOn()) return html`<p class="muted">${t("ble_unavailable")}</p>`;
  if (!BLE.kl) return spinLine(t("ble_loading"));
  if (BLE.bridgeError && !BLE.devices.length) {
    return html`<p class="error-text">${BLE.bridgeError}</p><p class="muted">${t("ble_error_help")}</p>
      <button class="btn" data-action="ble-search-again">${t("ble_try_again")}</button>`;
  }
  if (!BLE.devices.length) return BLE.listed ? html`<p class="muted">${t("ble_none")}</p>` : spinLine(t("ble_searching"));
  return html`<div class="ble-list">${BLE.devices.map(deviceRowHtml)}</div>`;
}

// A nearby device as a row that opens it.
export function deviceRowHtml(d) {
  const connected = BLE.link && BLE.link.id === d.id;
  const tone = d.mode === "installer" ? "amber" : d.mode === "blufi" ? "cyan" : "violet";
  return html`<button class="ble-row" data-action="ble-open" data-id="${d.id}">
    <span class="ble-main"><b class="ble-label">${d.label}</b>
    <span class="muted">${d.sn ? `${t("ble_sn")} ${d.sn.toUpperCase()} · ` : ""}${d.rssi} dBm</span></span>
    ${connected ? chip(t("ble_connected"), "green") : ""}${chip(modeLabel(d.mode), tone)}</button>`;
}

export function bleHelpLines() {
  return bleOn() && BLE.kl ? t("ble_help") : [];
}

// Opens a device's page, or for Wi-Fi setup the tool, connecting to it.
function openDevice(id, mode) {
  if (mode === "blufi") {
    location.hash = "#/tools/blufi";
    blufiConnect(id);
    return;
  }
  location.hash = `#/device/${mode === "installer" ? "installer" : "kestrel"}?id=${encodeURIComponent(id)}`;
}

export function rememberedRowsHtml() {
  if (!bleOn()) return "";
  return html`${readRemembered().map((e) => {
    const facts = [modeLabel(e.mode), e.sn ? `${t("ble_sn")} ${e.sn.toUpperCase()}` : "", e.wifi ? `${t("ble_wifi")} ${e.wifi}` : "",
      e.play ? `${t("ble_last_play")} ${e.play}` : ""].filter(Boolean).join(" · ");
    return html`<div class="dev-row ble-remembered-row" data-id="${e.id}"><div class="dev-main"><b>${e.name}</b><span class="muted">${facts}</span></div>
      ${nearbyDevice(e.id) ? chip(t("ble_nearby"), "green") : chip(t("ble_not_nearby"))}
      <button class="btn small" data-action="ble-remembered-connect" data-id="${e.id}">${t("ble_connect")}</button>
      <button class="btn small" data-action="ble-remembered-remove" data-id="${e.id}">${t("ble_remove")}</button></div>`;
  })}`;
}

// The remembered rows for "My devices", in their own box for redraws.
export function bleRememberedHtml() {
  const rows = rememberedRowsHtml();
  return String(rows) ? html`<div id="ble-remembered">${rows}</div>` : "";
}

export const actions = {
  "ble-open": (el) => {
    const d = nearbyDevice(el.dataset.id);
    if (d) openDevice(d.id, d.mode);
  },
  "ble-remembered-connect": (el) => {
    const e = readRemembered().find((x) => x.id === el.dataset.id);
    if (!e) return;
    const d = nearbyDevice(e.id);
    if (!d) {
      toast(t(e.mode === "installer" ? "ble_not_nearby_installer" : "ble_not_nearby_toast", e.name), true);
      return;
    }
    openDevice(d.id, d.mode);
  },
  "ble-remembered-remove": (el) => {
    forgetBleDevice(el.dataset.id);
    redrawBle();
  },
};

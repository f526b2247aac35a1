// A Kestrel in install mode ("#/device/installer?id=…"): its facts and
// status, the Wi-Fi picker, and leaving install mode.
import { html } from "../lib/html.js";
import { libraryHash } from "../lib/routes.js";
import { t } from "../texts/index.js";
import { Superseded, bleConnect, closeLink, dropLink, errMessage, nearbyDevice, redrawBle, rememberBleDevice,
  wirelessRunning } from "../shell/bluetooth.js";
import { toast } from "../shell/dom.js";
import { BLE, S, patch } from "../shell/store.js";
import { chip, spinLine } from "./parts.js";
import { pickerHtml } from "./wifi-picker.js";

// Connects to an installer and reads its facts; the session is the page's
// until another replaces it.
export async function openInstaller(id) {
  const rec = { id, connecting: true, connected: false, info: null, status: null, error: "", message: "", client: null };
  dropLink();
  patch(BLE, { rec });
  redrawBle();
  try {
    const link = await bleConnect(id, "installer");
    if (BLE.rec !== rec) { closeLink(); return; }
    patch(rec, { client: new BLE.kl.RecoveryClient(link.conn) });
    rec.client.onStatus((s) => {
      if (BLE.rec !== rec) return;
      patch(rec, { status: s });
      redrawBle();
    });
    patch(rec, { info: await rec.client.connect() });
    if (BLE.rec !== rec) return;
    patch(rec, { connected: true });
    const d = nearbyDevice(id);
    const sn = (rec.info.serial || (d && d.sn) || "").toLowerCase();
    rememberBleDevice({ id, name: d ? d.label : BLE.kl.displayName(link.conn.name, "installer", sn.toUpperCase()), sn, mode: "installer" });
  } catch (e) {
    if (e instanceof Superseded || BLE.rec !== rec) return;
    patch(rec, { error: errMessage(e) });
  }
  patch(rec, { connecting: false });
  redrawBle();
}

// Wi-Fi ready; once seen on this link, an installed or failed state keeps
// the network (the installer takes an install in either).
export function recWifiReady(rec) {
  if (!rec || !rec.status) return false;
  if (rec.status.state === 6) patch(rec, { wifiSeen: true });
  return rec.status.state === 6 || (!!rec.wifiSeen && [3, 4].includes(rec.status.state));
}

// The device's label, as the nearby list names it.
export function recLabel(rec) {
  const d = nearbyDevice(rec.id);
  return d ? d.label : "Kestrel";
}

export function installerPageHtml() {
  const rec = BLE.rec;
  if (!rec) return spinLine(t("ble_connecting"));
  const parts = [html`<h2>${recLabel(rec)} ${chip(t("ble_mode_installer"), "amber")}</h2>`];
  if (rec.connecting) parts.push(spinLine(t("ble_connecting")));
  if (rec.info) {
    const i = rec.info;
    parts.push(html`<p class="ble-facts">${[`${t("ble_sn")} ${String(i.serial || "").toUpperCase()}`, t("ble_installer_ver", i.version),
      t("ble_protocol", i.protocol), t("ble_flash_mib", Math.round(i.flashSize / 1048576))].join(" · ")}</p>`);
  }
  if (rec.status) {
    const s = rec.status;
    parts.push(html`<p class="ble-status">${BLE.kl.stateLabel(s.state)}${s.state === 7 ? ` ${s.percent}%` : ""}</p>`);
    if (s.state === 7) parts.push(html`<div class="bar"><i data-w="${s.percent}"></i></div>`);
  }
  if (rec.error) parts.push(html`<p class="error-text">${rec.error}</p>`);
  if (rec.message) parts.push(html`<p class="ok-text">${rec.message}</p>`);
  if (rec.connected) {
    parts.push(pickerHtml("rec"));
    if (recWifiReady(rec)) parts.push(html`<p><a class="btn primary" href="${libraryHash(S.view)}">${t("ble_go_community")}</a></p>`);
  }
  parts.push(html`<div class="row">${rec.connected ? html`<button class="btn" data-action="ble-rec-restart">${t("ble_restart")}</button>` : ""}
    <button class="btn" data-action="ble-disconnect">${t("ble_disconnect")}</button></div>`);
  return html`${parts}`;
}

export const actions = {
  "ble-rec-restart": async () => {
    const rec = BLE.rec;
    if (!rec || !rec.client) return;
    if (wirelessRunning()) { toast(t("ble_busy_install"), true); return; }
    if (!confirm(t("ble_restart_q"))) return;
    await rec.client.reboot();
    dropLink();
    location.hash = "#/device";
  },
  "ble-disconnect": () => {
    if (wirelessRunning()) { toast(t("ble_busy_install"), true); return; }
    dropLink();
    location.hash = "#/device";
  },
};

// The Bluetooth Wi-Fi setup tool ("#/tools/blufi"): choose a device in Wi-Fi
// setup mode, open the encrypted channel, pick the network, provision.
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { Superseded, bleConnect, bleOn, dropLink, errMessage, nearbyDevice, redrawBle, rememberBleDevice,
  wirelessRunning } from "../shell/bluetooth.js";
import { toast } from "../shell/dom.js";
import { BLE, patch } from "../shell/store.js";
import { deviceRowHtml } from "./ble-panel.js";
import { spinLine } from "./parts.js";
import { pickerHtml, scanWifi } from "./wifi-picker.js";

const CONNECT_STEPS = [["ble", "bf_step_ble"], ["dh", "bf_step_dh"]];
const PROVISION_STEPS = [["mode", "bf_step_mode"], ["ssid", "bf_step_ssid"], ["password", "bf_step_pass"], ["connecting", "bf_step_ip"]];

export function page() {
  return html`<div class="blufi-page narrow"><a class="back" href="#/device">${t("ble_back")}</a>
    <h2>${t("bf_title")}</h2><p class="muted">${t("bf_lead")}</p>
    <div id="bf-body">${blufiBody()}</div></div>`;
}

function stepsHtml(steps, current, failed) {
  const at = steps.findIndex(([k]) => k === current);
  return html`<ol class="bf-steps">${steps.map(([, label], i) => {
    const state = failed && i === at ? "bad" : at < 0 || i < at ? "done" : i === at ? "now" : "";
    return html`<li class="${state}">${t(label)}</li>`;
  })}</ol>`;
}

export function blufiBody() {
  if (!bleOn()) return html`<p class="muted">${t("ble_unavailable")}</p>`;
  if (!BLE.kl) return spinLine(t("ble_loading"));
  const bf = BLE.blufi;
  switch (bf.stage) {
    case "connecting":
      return stepsHtml(CONNECT_STEPS, bf.step);
    case "wifi":
      return html`<p class="ok-text">${t("bf_channel_ready")}</p>${pickerHtml("blufi")}`;
    case "provisioning":
      return stepsHtml(PROVISION_STEPS, bf.step);
    case "success":
      return html`<div class="result ok"><h4>${t("bf_success", bf.ssid)}</h4></div>
        <div class="row"><a class="btn primary" href="#/device">${t("done")}</a></div>`;
    case "failure": {
      const connected = !!(bf.client && BLE.link && BLE.link.conn.connected);
      return html`<div class="result bad"><h4>${t("bf_failed")}</h4><p class="error-text">${bf.error}</p></div>
        ${bf.steps ? stepsHtml(bf.steps, bf.step, true) : ""}
        <div class="row">${connected ? html`<button class="btn primary" data-action="bf-retry">${t("bf_retry")}</button>` : ""}
        <button class="btn" data-action="bf-other">${t("bf_other")}</button></div>`;
    }
    default: {
      const devs = BLE.devices.filter((d) => d.mode === "blufi");
      return html`<ul class="checklist">${t("bf_check").map((l) => html`<li>${l}</li>`)}</ul>
        <h4>${t("bf_pick")}</h4>
        ${devs.length ? html`<div class="ble-list">${devs.map(deviceRowHtml)}</div>` : spinLine(BLE.listed ? t("bf_none") : t("ble_searching"))}`;
    }
  }
}

export async function blufiConnect(id) {
  if (wirelessRunning()) { toast(t("ble_busy_install"), true); return; }
  dropLink();
  const bf = { stage: "connecting", step: "ble", id, error: "", client: null, ssid: "" };
  patch(BLE, { blufi: bf });
  redrawBle();
  try {
    const link = await bleConnect(id, "blufi");
    if (BLE.blufi !== bf) return;
    patch(bf, { step: "dh" });
    redrawBle();
    patch(bf, { client: new BLE.kl.BlufiClient(link.conn) });
    await bf.client.connect();
    if (BLE.blufi !== bf) return;
    patch(bf, { stage: "wifi" });
    redrawBle();
    scanWifi("blufi");
    return;
  } catch (e) {
    if (e instanceof Superseded || BLE.blufi !== bf) return;
    patch(bf, { stage: "failure", steps: CONNECT_STEPS, error: errMessage(e) });
  }
  redrawBle();
}

export async function blufiProvision(ssid) {
  const bf = BLE.blufi;
  const p = BLE.picker;
  if (!bf.client || bf.stage !== "wifi") return;
  const password = p.password;
  patch(p, { password: "" });
  patch(bf, { stage: "provisioning", step: "mode", ssid });
  redrawBle();
  try {
    await bf.client.provision(ssid, password, (step) => {
      if (BLE.blufi !== bf) return;
      patch(bf, { step });
      redrawBle();
    });
    if (BLE.blufi !== bf) return;
    patch(bf, { stage: "success" });
    const d = nearbyDevice(bf.id);
    rememberBleDevice({ id: bf.id, name: d ? d.label : "Kestrel", sn: d ? d.sn : "", mode: "blufi" }, { wifi: ssid });
  } catch (e) {
    if (BLE.blufi !== bf) return;
    patch(bf, { stage: "failure", steps: PROVISION_STEPS, error: errMessage(e) });
  }
  redrawBle();
}

export const actions = {
  "bf-retry": () => {
    const bf = BLE.blufi;
    if (!bf.client) return;
    patch(bf, { stage: "wifi", error: "" });
    patch(BLE.picker, { error: "" });
    redrawBle();
  },
  "bf-other": () => {
    dropLink();
    patch(BLE, { blufi: { stage: "pick" }, devices: [] });
    redrawBle();
  },
};

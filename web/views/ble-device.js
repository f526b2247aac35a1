// A Bluetooth device's page ("#/device/<sub>?id=…"): the install-mode page
// (views/ble-installer.js) or the profile editor (views/editor.js), with the
// session each needs.
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { bleOn, wirelessRunning } from "../shell/bluetooth.js";
import { BLE, S } from "../shell/store.js";
import { installerPageHtml, openInstaller } from "./ble-installer.js";
import { editorPageHtml, openEditor } from "./editor.js";
import { spinLine } from "./parts.js";

export function page(route) {
  const back = html`<a class="back" href="#/device">${t("ble_back")}</a>`;
  if (!bleOn()) return html`<section class="panel narrow">${back}<p class="muted">${t("ble_unavailable")}</p></section>`;
  return html`<div class="ble-device-page narrow">${back}<div id="ble-page">${pageBody(route.sub)}</div></div>`;
}

export function pageBody(sub = S.route.sub) {
  if (!BLE.kl) return spinLine(t("ble_loading"));
  if (sub === "installer") return installerPageHtml();
  if (sub === "kestrel") return editorPageHtml();
  return html`<p class="muted">${t("page_soon")}</p>`;
}

// Starts the session the page needs when none runs for its device.
export function ensureSession() {
  const route = S.route;
  if (route.page !== "bleDevice" || !BLE.kl || !bleOn()) return;
  const id = (route.query && route.query.get("id")) || "";
  if (!id || wirelessRunning()) return;
  if (route.sub === "installer" && (!BLE.rec || BLE.rec.id !== id)) openInstaller(id);
  else if (route.sub === "kestrel" && (!BLE.editor || BLE.editor.id !== id)) openEditor(id);
}

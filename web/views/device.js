// The Device tab ("#/device"): the USB card, the Bluetooth panel, the tool
// tiles, the devices remembered on this computer and the help list. Also the
// USB watch shared with the tools pages.
import { parseDevices, recommendedPorts, rememberDevice, usbState } from "../lib/devices.js";
import { fmtTime } from "../lib/format.js";
import { html } from "../lib/html.js";
import { libraryHash } from "../lib/routes.js";
import { pick, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { bleOn } from "../shell/bluetooth.js";
import { icon, setHtml, toast } from "../shell/dom.js";
import { readStore, writeStore } from "../shell/storage.js";
import { S, T, patch } from "../shell/store.js";
import { bleHelpLines, blePanelHtml, bleRememberedHtml } from "./ble-panel.js";
import { openFlash } from "./install.js";
import { chip } from "./parts.js";

// ---- USB watch: the ports listed now and every 3 s, one listing at a time.

export function watchUsb(on) {
  if (on === T.usbOn) return;
  patch(T, { usbOn: on });
  clearTimeout(T.usbTimer);
  if (on) listUsb();
}

async function listUsb() {
  if (!T.usbOn || T.usbInFlight) return;
  patch(T, { usbInFlight: true });
  let ports;
  try {
    ports = await api("ports");
    if (!Array.isArray(ports)) ports = [];
  } catch {
    ports = [];
  }
  patch(T, { usbInFlight: false, ports });
  redrawUsbCards();
  clearTimeout(T.usbTimer);
  if (T.usbOn) patch(T, { usbTimer: setTimeout(listUsb, 3000) });
}

function usbCardInner() {
  const s = usbState(T.ports);
  const on = recommendedPorts(T.ports).length > 0;
  return html`<span class="usb-icon${on ? " on" : ""}">${icon("device", on)}</span>
    <span class="usb-text"><span class="chip ${s.tone}" data-usb-state="${s.tone}">${s.pill}</span><span class="usb-line muted">${s.line}</span></span>`;
}

export function usbCardHtml() {
  return html`<div class="usb-card" data-usb-card>${usbCardInner()}</div>`;
}

function redrawUsbCards() {
  for (const el of document.querySelectorAll("[data-usb-card]")) setHtml(el, usbCardInner());
  const head = document.getElementById("device-head-icon");
  if (head) setHtml(head, icon("device", recommendedPorts(T.ports).length > 0));
}

// ---- Devices remembered after their jobs ("plays-devices").

export function readDevices() {
  return parseDevices(readStore("plays-devices"));
}

export function rememberJobDevice(job) {
  if (!job || !job.mac) return;
  writeStore("plays-devices", JSON.stringify(rememberDevice(readDevices(), job, job.slug && S.bySlug.get(job.slug))));
}

function devicesHtml() {
  const ble = bleRememberedHtml();
  const rows = readDevices().map((d) => {
    const facts = [d.flash, d.last ? `${t("dev_last_play")} ${pick(d.last)}` : "", `${t("dev_seen")} ${fmtTime(d.at)}`].filter(Boolean);
    return html`<div class="dev-row">${icon("device")}<div class="dev-main">
      <b>${"Kestrel · " + d.mac}</b><span class="muted">${facts.join(" · ")}</span></div>
      <button class="btn small" data-action="forget-device" data-mac="${d.mac}">${t("dev_remove")}</button></div>`;
  });
  if (rows.length) return html`${ble}${rows}`;
  return ble || html`<p class="muted">${t("my_devices_empty")}</p>`;
}

function redrawDevices() {
  const box = document.getElementById("my-devices");
  if (box) setHtml(box, devicesHtml());
}

// ---- The page.

function tile(tone, title, sub, attrs, extra = "") {
  const inner = html`<b>${t(title)}</b><span>${t(sub)}</span>${extra}`;
  if (attrs.href) return html`<a class="tile ${tone}" href="${attrs.href}">${inner}</a>`;
  if (attrs.action) return html`<button class="tile ${tone}" data-action="${attrs.action}">${inner}</button>`;
  return html`<button class="tile ${tone}" disabled>${inner}</button>`;
}

export function page() {
  const ble = bleOn();
  const blufi = ble ? tile("cyan", "t_blufi", "t_blufi_sub", { href: "#/tools/blufi" })
    : tile("cyan", "t_blufi", "t_blufi_sub", {}, chip(t("needs_ble")));
  const help = t("help_items").concat(bleHelpLines());
  return html`<div class="device-page">
    <div class="page-head device-head"><span class="head-icon" id="device-head-icon">${icon("device", recommendedPorts(T.ports).length > 0)}</span>
      <div><h2>${t("dev_title")}</h2><p class="muted">${t("dev_lead")}</p></div></div>
    <div class="two-col"><section class="panel"><h3>${t("usb_title")}</h3>${usbCardHtml()}
      <div class="row"><a class="btn" href="${libraryHash(S.view)}">${t("dev_go_plays")}</a>
      <a class="btn primary" href="#/tools/restore">${t("dev_restore")}</a></div></section>${blePanelHtml()}</div>
    <h3>${t("tools_title")}</h3><p class="muted">${t("tools_lead")}</p>
    <div class="tiles">
      ${tile("green", "t_restore", "t_restore_sub", { href: "#/tools/restore" })}
      ${tile("cyan", "t_installer", "t_installer_sub", { action: "tool-installer" })}
      ${tile("purple", "t_backup", "t_backup_sub", { href: "#/tools/backup" })}
      ${tile("purple", "t_backups", "t_backups_sub", { href: "#/tools/backups" })}
      ${blufi}
      ${tile("amber", "t_local", "t_local_sub", { action: "tool-local" })}
    </div>
    <section class="panel"><h3>${t("my_devices")}</h3><div id="my-devices">${devicesHtml()}</div></section>
    <details class="panel help"><summary>${t("help_title")}</summary><ol>${help.map((l) => html`<li>${l}</li>`)}</ol></details>
  </div>`;
}

export function update() {
  redrawDevices();
}

export const actions = {
  "forget-device": (el) => {
    writeStore("plays-devices", JSON.stringify(readDevices().filter((d) => d.mac !== el.dataset.mac)));
    redrawDevices();
  },
  "tool-installer": () => {
    const slug = S.server.installer;
    if (!(slug && S.bySlug.get(slug))) { toast(t("installer_missing"), true); return; }
    openFlash(slug);
  },
};

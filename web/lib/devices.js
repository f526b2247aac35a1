// Devices this computer has seen, as kept in local storage (USB devices by
// MAC, Bluetooth devices by id), and the USB card's state from a port list.
import { t } from "../texts/index.js";

const MAX_USB = 20;
const MAX_BLE = 16;
export const BLE_MODES = Object.freeze(["installer", "blufi", "workcard"]);

function parseList(text) {
  let list;
  try { list = JSON.parse(text || "[]"); } catch { return []; }
  return Array.isArray(list) ? list : [];
}

// The stored USB devices; unreadable or malformed content counts as nothing.
export function parseDevices(text) {
  const out = [];
  for (const d of parseList(text)) {
    if (!d || typeof d !== "object" || typeof d.mac !== "string" || !d.mac) continue;
    const last = d.last && typeof d.last === "object" ? { zh: String(d.last.zh || ""), en: String(d.last.en || "") } : null;
    out.push({ mac: d.mac, flash: typeof d.flash === "string" ? d.flash : "", last, at: typeof d.at === "string" ? d.at : "" });
  }
  return out.slice(0, MAX_USB);
}

// The list with the device of a finished job first: its flash size (else
// the old one), the installed play's title for a play install (else the old
// one) and the time; `play` is the catalog's play of the job, when known.
export function rememberDevice(list, job, play, now = new Date()) {
  if (!job || !job.mac) return list;
  const old = list.find((d) => d.mac === job.mac);
  let last = old ? old.last : null;
  if (job.kind === "flash" && job.slug) {
    last = play && play.title ? { zh: play.title.zh || "", en: play.title.en || "" } : { zh: job.slug, en: job.slug };
  }
  const entry = { mac: job.mac, flash: job.flash || (old && old.flash) || "", last, at: now.toISOString() };
  return [entry, ...list.filter((d) => d.mac !== job.mac)].slice(0, MAX_USB);
}

// The stored Bluetooth devices, most recent first; malformed entries and
// repeats are dropped.
export function parseBleDevices(text) {
  const out = [];
  for (const e of parseList(text)) {
    if (!e || typeof e !== "object" || typeof e.id !== "string" || !e.id || !BLE_MODES.includes(e.mode)) continue;
    if (out.some((o) => o.id === e.id)) continue;
    const entry = {
      id: e.id, name: typeof e.name === "string" && e.name ? e.name : "Kestrel",
      sn: typeof e.sn === "string" ? e.sn : "", mode: e.mode, at: Number.isFinite(e.at) ? e.at : 0,
    };
    if (typeof e.wifi === "string" && e.wifi) entry.wifi = e.wifi;
    if (typeof e.play === "string" && e.play) entry.play = e.play;
    out.push(entry);
    if (out.length === MAX_BLE) break;
  }
  return out;
}

// The list with `dev` first, keeping its earlier fields unless given anew.
// Only a network's name is ever kept, never a password.
export function rememberBle(list, dev, fields = {}, now = Date.now()) {
  const old = list.find((e) => e.id === dev.id) || {};
  const entry = {
    ...old, id: dev.id, name: dev.name || old.name || "Kestrel", sn: dev.sn || old.sn || "",
    mode: dev.mode || old.mode || "installer", at: now,
  };
  if (fields.wifi) entry.wifi = fields.wifi;
  if (fields.play) entry.play = fields.play;
  return [entry, ...list.filter((e) => e.id !== dev.id)].slice(0, MAX_BLE);
}

export function recommendedPorts(ports) {
  return (ports || []).filter((p) => p && p.recommended);
}

// The USB card for a port list (null: not listed yet): tone, pill and line.
export function usbState(ports) {
  const rec = recommendedPorts(ports);
  if (!ports) return { tone: "grey", pill: t("usb_checking"), line: "" };
  if (rec.length > 1) return { tone: "amber", pill: t("usb_connected"), line: t("usb_many", rec.length) };
  if (rec.length === 1) return { tone: "green", pill: t("usb_connected"), line: `${rec[0].label || rec[0].path} · ${rec[0].path}` };
  if (ports.length) return { tone: "amber", pill: t("usb_unknown"), line: t("usb_unknown_sub") };
  return { tone: "grey", pill: t("usb_none"), line: t("usb_none_sub") };
}

// The port the install dialog keeps chosen: the chosen one while it can be
// chosen, else the one recommended port, else the only one, else none.
export function choosePort(ports, chosen) {
  const selectable = ports.filter((p) => !p.conflict);
  if (selectable.some((p) => p.path === chosen)) return chosen;
  const rec = selectable.filter((p) => p.recommended);
  if (rec.length === 1) return rec[0].path;
  if (selectable.length === 1) return selectable[0].path;
  return "";
}

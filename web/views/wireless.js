// The wireless install dialog, opened from a play: an installer nearby (or a
// work card switched to install mode), its Wi-Fi, the play's firmware and
// plan, then the install itself.
import { countdown, fmtBytes } from "../lib/format.js";
import { html } from "../lib/html.js";
import { errText, pick, t } from "../texts/index.js";
import { ApiError, api } from "../shell/api.js";
import { Superseded, bleConnect, bleOn, classifyAdvert, dropLink, errMessage, nearbyDevice, redrawBle,
  rememberBleDevice, sleepMs, wirelessRunning } from "../shell/bluetooth.js";
import { closeModal, openModal } from "../shell/dialogs.js";
import { toast } from "../shell/dom.js";
import { BLE, S, markReady, patch } from "../shell/store.js";
import { openInstaller, recLabel, recWifiReady } from "./ble-installer.js";
import { recordInstall } from "./engagement.js";
import { openFlash, playReady } from "./install.js";
import { spinLine } from "./parts.js";
import { pickerHtml } from "./wifi-picker.js";

const SWITCH_SETTLE_MS = 1500;
const SWITCH_LOOK_MS = 700;
const SWITCH_TIMEOUT_MS = 18000;
const FETCH_POLL_MS = 800;
const FETCH_LIMIT_MS = 10 * 60 * 1000;

// Shown only with Bluetooth, and not for the installer play itself, removed
// plays, or plays that are neither downloaded nor downloadable.
export function wirelessButtonHtml(p) {
  if (!bleOn() || !p) return "";
  if (p.slug === S.server.installer || p.removed) return "";
  if (!(p.ready || S.ready.has(p.slug) || p.downloadable)) return "";
  return html`<button class="btn" data-action="wl-open" data-slug="${p.slug}">${t("wl_button")}</button>`;
}

function newWireless(slug) {
  return {
    slug, switching: null, error: "", checking: false, fetch: null, plan: null, planError: null,
    phase: "", failedPhase: "", percent: 0, installError: "", running: false, checkSeq: 0,
  };
}

export function dialogTitle() {
  const p = BLE.wireless && S.bySlug.get(BLE.wireless.slug);
  return p ? `${t("wl_title")} · ${pick(p.title)}` : t("wl_title");
}

// Never closed while the install runs.
export function dialogClosable() {
  return !wirelessRunning();
}

export function dialogClosed() {
  const w = BLE.wireless;
  patch(BLE, { wireless: null });
  if (w) patch(w, { checkSeq: w.checkSeq + 1 });
}

export function dialogBody() {
  const w = BLE.wireless;
  if (!w) return "";
  const rec = BLE.rec;
  if (w.phase) return phaseHtml(w);
  if (w.switching) return spinLine(w.switching.waiting ? t("wl_waiting") : t("wl_switching"));
  if (!rec || (!rec.connected && !rec.connecting)) return html`${w.error ? html`<p class="error-text">${w.error}</p>` : ""}${devicesHtml()}`;
  if (rec.connecting) return spinLine(t("ble_connecting"));
  const head = html`<p class="ble-facts">${recLabel(rec)}${rec.status ? " · " + BLE.kl.stateLabel(rec.status.state) : ""}</p>`;
  if (!recWifiReady(rec)) return html`${head}<p class="muted">${t("wl_wifi_first")}</p>${pickerHtml("rec")}`;
  return html`${head}${checkHtml(w)}`;
}

function devicesHtml() {
  const installers = BLE.devices.filter((d) => d.mode === "installer");
  const cards = BLE.devices.filter((d) => d.mode === "workcard");
  if (!installers.length && !cards.length) return spinLine(t("wl_hint"));
  const row = (d, action, label) => html`<div class="ble-row static"><span class="ble-main"><b class="ble-label">${d.label}</b>
    <span class="muted">${d.sn ? t("ble_sn") + " " + d.sn.toUpperCase() + " · " : ""}${d.rssi} dBm</span></span>
    <button class="btn small${action === "wl-connect" ? " primary" : ""}" data-action="${action}" data-id="${d.id}">${label}</button></div>`;
  return html`<p>${t("wl_pick")}</p><div class="ble-list">${installers.map((d) => row(d, "wl-connect", t("ble_connect")))}
    ${cards.map((d) => row(d, "wl-switch", t("wl_switch")))}</div>`;
}

// Connects to an installer of the list for this dialog.
async function connect(id) {
  const w = BLE.wireless;
  if (!w || BLE.connecting) return;
  patch(w, { error: "" });
  await openInstaller(id);
  if (BLE.wireless === w && BLE.rec && BLE.rec.error) patch(w, { error: BLE.rec.error });
  redrawBle();
}

// Asks a work card to restart in install mode, then waits for an installer
// with its serial and connects to it.
async function switchCard(id) {
  const w = BLE.wireless;
  const d = nearbyDevice(id);
  if (!w || !d || w.switching) return;
  patch(w, { error: "", switching: { sn: d.sn, waiting: false } });
  redrawBle();
  let sn = d.sn;
  try {
    const link = await bleConnect(d.id, "workcard");
    const card = new BLE.kl.WorkCardClient(link.conn);
    const identity = await card.connect(d.name);
    if (identity && identity.sn) sn = identity.sn;
    await card.requestEnterInstaller();
    dropLink();
    if (BLE.wireless !== w) return;
    patch(w.switching, { waiting: true });
    redrawBle();
    await sleepMs(SWITCH_SETTLE_MS);
    const found = await waitForInstaller(w, sn);
    if (BLE.wireless !== w) return;
    patch(w, { switching: null });
    if (!found) { patch(w, { error: t("wl_switch_timeout") }); redrawBle(); return; }
    await openInstaller(found.id);
    if (BLE.wireless === w && BLE.rec && BLE.rec.error) patch(w, { error: BLE.rec.error });
  } catch (e) {
    if (e instanceof Superseded || BLE.wireless !== w) return;
    dropLink();
    patch(w, { switching: null, error: e instanceof BLE.kl.WorkCardStatusError && e.status === 0x18 ? t("wl_no_remote") : errMessage(e) });
  }
  redrawBle();
}

async function waitForInstaller(w, sn) {
  const want = String(sn || "").toLowerCase();
  BLE.kl.bridge.scan(20).catch(() => {});
  const deadline = Date.now() + SWITCH_TIMEOUT_MS;
  while (BLE.wireless === w) {
    try {
      const reply = await BLE.kl.bridge.devices();
      const list = (reply && Array.isArray(reply.devices) ? reply.devices : []).map(classifyAdvert).filter(Boolean);
      patch(BLE, { devices: list });
      const hit = list.find((x) => x.mode === "installer" && x.sn && x.sn.toLowerCase() === want);
      if (hit) return hit;
    } catch { /* look again */ }
    if (Date.now() >= deadline) return null;
    await sleepMs(SWITCH_LOOK_MS);
  }
  return null;
}

// The firmware on disk, then the plan.
function checkHtml(w) {
  if (!w.plan && !w.planError && !w.checking) setTimeout(() => runCheck(w), 0);
  if (w.checking || (!w.plan && !w.planError)) {
    const f = w.fetch;
    const cd = f && f.throttledUntil ? countdown(f.throttledUntil) : "";
    return spinLine(cd ? t("wl_fetch_wait", cd) : f ? t("wl_fetching") : t("wl_checking"));
  }
  if (w.planError) {
    const e = w.planError;
    let text = errText(e.code, e.message);
    if (e.code === "wireless_image" && e.message) text += ` (${e.message})`;
    return html`<p class="error-text">${text}</p><div class="row">
      <button class="btn" data-action="wl-recheck">${t("retry")}</button>
      <button class="btn primary" data-action="wl-usb">${t("wl_usb")}</button></div>`;
  }
  return html`<p>${t("wl_ready", fmtBytes(w.plan.size))}</p>
    <div class="row"><button class="btn primary" data-action="wl-start"${w.running ? " disabled" : ""}>${t("wl_start")}</button></div>`;
}

async function runCheck(w) {
  if (w.checking || BLE.wireless !== w) return;
  const seq = w.checkSeq + 1;
  patch(w, { checkSeq: seq, checking: true, planError: null, plan: null });
  redrawBle();
  try {
    if (!playReady(w.slug)) await fetchForWireless(w, seq);
    const body = { slug: w.slug };
    const info = BLE.rec && BLE.rec.info;
    if (info) {
      body.allowIdVault = !!info.supportsIdVault;
      body.allowRelocatorV2 = !!info.supportsRelocatorV2;
    }
    const plan = await api("wireless/plan", body);
    if (BLE.wireless !== w || w.checkSeq !== seq) return;
    patch(w, { plan });
  } catch (e) {
    if (BLE.wireless !== w || w.checkSeq !== seq) return;
    patch(w, { planError: { code: e.code || "other", message: e.message || "" } });
  }
  patch(w, { checking: false, fetch: null });
  redrawBle();
}

// Downloads the play and waits for it. The wait ends when the dialog closes,
// when the download record turns to another play while no sync could be
// carrying ours, or after a bound.
async function fetchForWireless(w, seq) {
  patch(w, { fetch: { throttledUntil: "" } });
  redrawBle();
  await api("firmware/fetch", { slug: w.slug });
  const started = Date.now();
  let readyVersion = null;
  for (;;) {
    await sleepMs(FETCH_POLL_MS);
    if (BLE.wireless !== w || w.checkSeq !== seq) throw new Superseded();
    const snap = await api("state");
    const f = snap.fetch || {};
    if (f.slug === w.slug) {
      if (f.done) break;
      if (!f.running && f.errorCode) throw new ApiError(f.error || "", f.errorCode, 0);
      patch(w, { fetch: { throttledUntil: f.throttledUntil || "" } });
      redrawBle();
    } else if (snap.ready !== readyVersion) {
      readyVersion = snap.ready;
      const ready = await api("ready").catch(() => null);
      const slugs = Array.isArray(ready) ? ready : ready && Array.isArray(ready.slugs) ? ready.slugs : [];
      if (slugs.includes(w.slug)) break;
      if (!snap.sync || !snap.sync.running) throw new ApiError("", "other", 0);
    } else if (!snap.sync || !snap.sync.running) {
      throw new ApiError("", "other", 0);
    }
    if (Date.now() - started > FETCH_LIMIT_MS) throw new ApiError("", "other", 0);
  }
  markReady(w.slug);
  patch(w, { fetch: null });
}

async function startInstall() {
  const w = BLE.wireless;
  const rec = BLE.rec;
  if (!w || w.running || !rec || !rec.client) return;
  patch(w, { running: true, phase: "fetch", percent: 0, installError: "" });
  redrawBle();
  try {
    if (!w.plan) {
      await runCheck(w);
      if (!w.plan) throw new Error(w.planError ? errText(w.planError.code, w.planError.message) : t("err_other"));
    }
    patch(w, { phase: "sending" });
    redrawBle();
    const plan = w.plan;
    await rec.client.install(plan.url, plan.size, plan.sha256, plan.appOffset, (pct) => {
      if (BLE.wireless !== w) return;
      patch(w, { phase: "installing", percent: pct });
      redrawBle();
    });
    patch(w, { phase: "done" });
    const p = S.bySlug.get(w.slug);
    const d = nearbyDevice(rec.id);
    rememberBleDevice({ id: rec.id, name: d && d.label, sn: rec.info && rec.info.serial, mode: "installer" }, { play: p ? pick(p.title) : w.slug });
    recordInstall(w.slug);
    patch(w, { running: false });
    dropLink();
  } catch (e) {
    patch(w, { failedPhase: w.phase, phase: "failed", installError: errMessage(e), running: false });
  }
  redrawBle(true);
}

function phaseHtml(w) {
  const names = { fetch: t("wl_phase_fetch"), sending: t("wl_phase_sending"), installing: t("wl_phase_installing") };
  if (w.phase === "done") {
    return html`<div class="result ok"><h4>${t("wl_phase_done")}</h4><p class="muted">${t("wl_done_sub")}</p></div>
      <div class="row"><button class="btn primary" data-action="close-modal">${t("done")}</button></div>`;
  }
  if (w.phase === "failed") {
    return html`<div class="result bad"><h4>${t("wl_phase_failed")}</h4><p class="error-text">${w.installError}</p>
      <p class="muted">${t("wl_failed_in", names[w.failedPhase] || w.failedPhase)}</p></div>
      <div class="row"><button class="btn" data-action="wl-retry">${t("retry")}</button>
      <button class="btn primary" data-action="wl-usb">${t("wl_usb")}</button></div>`;
  }
  const pct = w.phase === "installing" ? w.percent : 0;
  return html`<p class="ble-status"><span class="spin"></span> ${names[w.phase] || ""}${w.phase === "installing" ? ` ${pct}%` : ""}</p>
    <div class="bar"><i data-w="${pct}"></i></div>`;
}

export const actions = {
  "wl-open": (el) => {
    if (S.server.flash.active) { toast(t("err_busy"), true); return; }
    if (!BLE.kl) { toast(t("ble_loading")); return; }
    patch(BLE, { wireless: newWireless(el.dataset.slug) });
    openModal("wireless");
    redrawBle();
  },
  "wl-connect": (el) => connect(el.dataset.id),
  "wl-switch": (el) => switchCard(el.dataset.id),
  "wl-recheck": () => {
    const w = BLE.wireless;
    if (!w) return;
    patch(w, { plan: null, planError: null });
    runCheck(w);
  },
  "wl-usb": () => {
    const w = BLE.wireless;
    if (!w || w.running) return;
    const slug = w.slug;
    closeModal();
    openFlash(slug);
  },
  "wl-start": () => startInstall(),
  "wl-retry": () => {
    const w = BLE.wireless;
    if (!w || w.running) return;
    patch(w, { phase: "", installError: "" });
    if (!BLE.rec || !BLE.rec.connected) { redrawBle(); return; }
    startInstall();
  },
};

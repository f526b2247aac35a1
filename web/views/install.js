// The install dialog: a play (mode "play"), a local file ("file") or a
// backup ("backup") written over USB. Steps: the play's firmware fetch,
// the port choice, then the device job's progress and result.
import { choosePort } from "../lib/devices.js";
import { countdown, fmtBytes, hex4 } from "../lib/format.js";
import { html } from "../lib/html.js";
import { dialogJob, installPercent, jobKey, stageText } from "../lib/jobs.js";
import { errText, pick, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { closeModal, openModal, updateModal } from "../shell/dialogs.js";
import { showError, toast } from "../shell/dom.js";
import { loadReady, poll } from "../shell/poll.js";
import { S, markReady, newFlashState, once, patch } from "../shell/store.js";
import { bigTick, chipInfo, errorLines, logHtml, spinnerRow } from "./parts.js";
import { redrawInstallButtons } from "./plays.js";

export function playReady(slug) {
  const p = S.bySlug.get(slug);
  return S.ready.has(slug) || !!(p && p.ready);
}

function jobActive() {
  return !!(S.server && S.server.flash.active);
}

// The dialog waits for the port choice: no job of its own runs or is about
// to, and the record is idle or about another play.
function jobIdleForDialog() {
  const job = dialogJob(S.server.flash, S.flash.staleKey);
  if (S.flash.starting || job.active) return false;
  if (job.stage === "idle") return true;
  return S.flash.mode === "play" && job.slug !== S.flash.slug;
}

// A job record that did not exist when the install was asked for.
export function jobIsNew(job) {
  return job.active || (job.stage !== "idle" && jobKey(job) !== S.flash.staleKey);
}

// Opens the dialog for a play: its firmware first when not on disk yet.
export function openFlash(slug) {
  const job = S.server.flash;
  const p = S.bySlug.get(slug);
  if (!p || (!p.ready && !p.downloadable)) return;
  if (job.active && (job.kind !== "flash" || job.slug !== slug)) { toast(t("err_busy"), true); return; }
  stopScan();
  patch(S, { flash: { ...newFlashState(), slug, staleKey: job.active ? "" : jobKey(job) } });
  openModal("flash");
  if (!job.active) api("flash/reset", {}).catch(() => {});
  if (!playReady(slug)) fetchFirmware();
  else startScan();
  poll();
}

// Opens the dialog for a local file or a backup: straight to the ports.
export function openFlashTarget(mode, path, label) {
  const job = S.server.flash;
  if (job.active) { toast(t("err_busy"), true); return; }
  stopScan();
  patch(S, { flash: { ...newFlashState(), mode, path: path || "", label: label || "", staleKey: jobKey(job) } });
  openModal("flash");
  api("flash/reset", {}).catch(() => {});
  startScan();
  poll();
}

async function fetchFirmware() {
  patch(S.flash, { fetchError: null, fetchAsked: true });
  updateModal();
  try {
    await api("firmware/fetch", { slug: S.flash.slug });
  } catch (e) {
    patch(S.flash, { fetchError: { code: e.code, message: e.message } });
    updateModal();
  }
  poll();
}

// On every poll while the dialog is open: a finished fetch makes the play
// ready; a ready dialog waiting for the ports scans them.
export function pollStep() {
  const f = S.flash;
  if (f.mode === "play" && f.slug) {
    const fetch = S.server.fetch;
    if (fetch.slug === f.slug && fetch.done && !playReady(f.slug)) {
      markReady(f.slug);
      redrawInstallButtons(f.slug);
      loadReady();
    }
  }
  const ready = f.mode !== "play" || playReady(f.slug);
  if (ready && !f.scanning && jobIdleForDialog()) startScan();
}

// The port listing: one at a time, the next 2.5 s after this one ended, so
// a slow listing never piles up requests. Local to the dialog's scan.
let scanTimer = 0;
let scanInFlight = false;

function startScan() {
  if (S.flash.scanning) return;
  patch(S.flash, { scanning: true });
  scanOnce();
}

function stopScan() {
  patch(S.flash, { scanning: false });
  clearTimeout(scanTimer);
}

async function scanOnce() {
  clearTimeout(scanTimer);
  if (scanInFlight || !S.flash.scanning) return;
  scanInFlight = true;
  const flash = S.flash;
  let ports;
  try {
    ports = await api("ports");
    if (!Array.isArray(ports)) ports = [];
  } catch (e) {
    ports = [];
    if (e.code === "worker") showError(e);
  }
  scanInFlight = false;
  if (flash !== S.flash || S.modal !== "flash") return;
  patch(S.flash, { ports, port: choosePort(ports, S.flash.port) });
  updateModal();
  if (S.flash.scanning && jobIdleForDialog()) scanTimer = setTimeout(scanOnce, 2500);
  else patch(S.flash, { scanning: false });
}

function canInstall() {
  const f = S.flash;
  if (!f.ports || !f.agreed || f.starting) return false;
  const port = f.ports.find((p) => p.path === f.port);
  if (!port || port.conflict) return false;
  return !(f.mode === "file" && !f.path && S.server.native);
}

// A file typed in its field (no native picker) is taken when the install starts.
function takeTypedFile() {
  const f = S.flash;
  if (f.mode !== "file" || S.server.native) return true;
  const input = document.getElementById("file-path");
  const path = input ? input.value.trim() : f.path;
  if (!path) { toast(t("file_none"), true); return false; }
  patch(f, { path, label: fileName(path) });
  return true;
}

function fileName(path) {
  return path.split(/[\\/]/).filter(Boolean).pop() || path;
}

async function startInstall() {
  if (S.flash.mode !== "play" && !takeTypedFile()) return;
  if (!canInstall()) return;
  const f = S.flash;
  // Hold the dialog open until a poll shows the job or the start fails.
  patch(f, { starting: true, staleKey: jobKey(S.server.flash) });
  stopScan();
  updateModal();
  try {
    if (f.mode === "play") await api("flash/start", { slug: f.slug, port: f.port });
    else if (f.mode === "file") await api("flash/file", { path: f.path, port: f.port });
    else await api("backups/restore", { path: f.path, port: f.port });
  } catch (e) {
    patch(f, { starting: false });
    showError(e);
    updateModal();
    startScan();
    return;
  }
  poll();
}

export function dialogTitle() {
  const mode = S.flash.mode;
  return mode === "play" ? t("flash_title") : mode === "backup" ? t("backup_write_title") : t("local_title");
}

// Never closed while a device job runs or is about to start.
export function dialogClosable() {
  return !(jobActive() || S.flash.starting);
}

// Closing stops the scan and resets the job record, so that the next
// dialog starts idle.
export function dialogClosed() {
  stopScan();
  patch(S, { flash: newFlashState() });
  api("flash/reset", {}).catch(() => {});
}

export function dialogBody() {
  const f = S.flash;
  const job = dialogJob(S.server.flash, f.staleKey);
  const p = S.bySlug.get(f.slug);
  const idle = jobIdleForDialog();
  if (f.mode === "play" && idle && !f.starting && !playReady(f.slug)) return fetchStep(p);
  if (idle && !f.starting) return portStep(p);
  if (f.starting && !job.active && !(job.stage === "done" || job.stage === "failed")) {
    return running(p, { stage: "starting", percent: 0, logs: [] });
  }
  if (job.stage === "done") return done(p, job);
  if (job.stage === "failed" || job.stage === "cancelled") return failed(p, job);
  return running(p, job);
}

function stepDots(n) {
  return html`<div class="steps">${[1, 2, 3].map((i) => html`<span class="${i <= n ? "on" : ""}"></span>`)}</div>`;
}

// What is being installed: the play with its firmware size, the chosen
// file with its chooser, or the backup.
function targetHead(p) {
  const f = S.flash;
  if (f.mode === "backup") return html`<div class="target"><b>${f.label}</b><p class="muted">${t("backups_lead")}</p></div>`;
  if (f.mode === "file") {
    const chooser = S.server.native
      ? html`<button class="btn small" data-action="file-pick">${t(f.path ? "file_change" : "file_choose")}</button>`
      : html`<input id="file-path" class="input" type="text" value="${f.path}" placeholder="${t("file_path_ph")}" spellcheck="false">`;
    return html`<div class="target file-target"><b>${f.label || t("file_none")}</b> ${chooser}<p class="muted">${t("file_hint")}</p></div>`;
  }
  return html`<div class="target"><b>${p ? pick(p.title) : f.slug}</b>${p && p.firmware ? html` <span class="muted">${fmtBytes(p.firmware.size)}</span>` : ""}</div>`;
}

function fetchStep(p) {
  const f = S.flash;
  const fetch = S.server.fetch;
  let err = f.fetchError;
  if (!err && fetch.slug === f.slug && !fetch.running && !fetch.done && fetch.errorCode) {
    err = { code: fetch.errorCode, message: fetch.error, until: fetch.throttledUntil };
  }
  let body;
  if (err) {
    const cd = err.code === "rate_limited" ? countdown(err.until || fetch.throttledUntil) : "";
    body = html`<p class="error-text">${cd ? t("fetch_wait", cd) : errText(err.code, err.message)}</p>`;
  } else {
    body = spinnerRow(S.server.sync.running ? t("fetch_queue") : t("fetch_title"));
  }
  return html`${stepDots(1)}${targetHead(p)}${body}<div class="dialog-foot"><button class="btn" data-action="close-modal">${t("cancel")}</button>
    ${err ? html`<button class="btn primary" data-action="fetch-retry">${t("retry")}</button>` : ""}</div>`;
}

function portRow(x, chosen) {
  const label = x.conflict ? t("port_conflict") : x.label || x.path;
  return html`<label class="port${x.conflict ? " conflict" : ""}${x.path === chosen ? " chosen" : ""}">
    <input type="radio" name="port" value="${x.path}" data-action="pick-port"${x.path === chosen ? " checked" : ""}${x.conflict ? " disabled" : ""}>
    <span class="port-main"><b>${label}</b><span class="muted">${x.path} · ${hex4(x.vid)}:${hex4(x.pid)}</span></span>
    ${x.recommended ? html`<span class="chip green">ESP32-C3</span>` : ""}</label>`;
}

function portList() {
  const f = S.flash;
  if (!f.ports) return spinnerRow(t("searching"));
  if (!f.ports.length) return html`<p class="notice pre">${t("no_ports")}</p>`;
  const anyKestrel = f.ports.some((x) => x.recommended || x.conflict);
  return html`${anyKestrel ? "" : html`<p class="notice">${t("no_kestrel")}</p>`}<div class="ports">${f.ports.map((x) => portRow(x, f.port))}</div>
    ${f.ports.some((x) => x.conflict) ? html`<p class="notice amber">${t("port_conflict_help")}</p>` : ""}`;
}

function portStep(p) {
  const f = S.flash;
  const installerWarn = p && p.slug === S.server.installer ? html`<p class="notice amber">${t("installer_warn")}</p>` : "";
  const agree = f.mode === "backup" ? t("flash_agree_backup") : t("flash_agree");
  return html`${stepDots(2)}${targetHead(p)}${installerWarn}<p>${t("step_connect")}</p>${portList()}
    <label class="agree"><input type="checkbox" data-action="flash-agree"${f.agreed ? " checked" : ""}> <span>${agree}</span></label>
    <p class="notice">${t("flash_warn")}</p>
    <div class="dialog-foot"><button class="btn" data-action="scan-ports">${t("refresh")}</button>
    <button class="btn" data-action="close-modal">${t("cancel")}</button>
    <button class="btn primary" data-action="start-flash"${canInstall() ? "" : " disabled"}>${t("start_flash")}</button></div>`;
}

function identityNote(job) {
  if (!job.cardidOverwritten) return "";
  return html`<p class="notice amber">${t("cardid_overwritten")} <a href="#" data-action="reveal-backup">${t("open_backup")}</a></p>`;
}

function running(p, job) {
  return html`${stepDots(3)}${targetHead(p)}<p class="stage">${stageText(job.stage)}…</p>
    <div class="progress"><i data-w="${installPercent(job)}"></i></div>
    ${job.port ? html`<p class="muted">${job.port}</p>` : ""}${chipInfo(job)}
    <p class="notice">${t("flash_warn")}</p>${logHtml(job.logs)}`;
}

function done(p, job) {
  const sub = job.restarted ? html`<p class="center">${t("flash_done_sub")}</p>` : html`<p class="notice amber">${t("flash_done_replug")}</p>`;
  return html`${stepDots(3)}${bigTick()}<h3 class="center">${t("flash_done")}</h3>
    <div class="center">${targetHead(p)}</div>${sub}
    ${chipInfo(job)}${identityNote(job)}${logHtml(job.logs)}
    <div class="dialog-foot"><button class="btn primary" data-action="close-modal">${t("done")}</button></div>`;
}

function failed(p, job) {
  return html`${stepDots(3)}<h3 class="fail-title">${t("flash_failed")}</h3>${targetHead(p)}
    ${errorLines(job)}${chipInfo(job)}${identityNote(job)}${logHtml(job.logs)}
    <p><a href="#/tools/restore" data-action="go-restore">${t("restore_link")}</a></p>
    <div class="dialog-foot"><button class="btn" data-action="close-modal">${t("close")}</button>
    <button class="btn primary" data-action="flash-retry">${t("retry")}</button></div>`;
}

export const actions = {
  flash: (el) => openFlash(el.dataset.slug),
  "fetch-retry": () => fetchFirmware(),
  "pick-port": (el) => { patch(S.flash, { port: el.value }); updateModal(); },
  "flash-agree": (el) => { patch(S.flash, { agreed: el.checked }); updateModal(); },
  "scan-ports": () => {
    patch(S.flash, { ports: null });
    updateModal();
    stopScan();
    startScan();
  },
  "start-flash": () => startInstall(),
  "flash-retry": () => {
    patch(S.flash, { staleKey: jobKey(S.server.flash), ports: null });
    api("flash/reset", {}).catch(() => {});
    stopScan();
    updateModal();
    startScan();
  },
  "go-restore": (el, ev) => {
    if (jobActive()) { ev.preventDefault(); return; }
    closeModal();
    location.hash = "#/tools/restore";
  },
  "tool-local": () => openFlashTarget("file", "", ""),
  "file-pick": () => once("file", async () => {
    try {
      const r = await api("file/choose", {});
      const path = (r && r.path) || "";
      if (path && S.modal === "flash" && S.flash.mode === "file") {
        patch(S.flash, { path, label: fileName(path) });
        updateModal();
      }
    } catch (e) {
      showError(e);
    }
  }),
};

// The typed path is kept so that redraws of the dialog do not lose it.
export const fields = {
  input: { "file-path": (el) => { if (S.modal === "flash") patch(S.flash, { path: el.value }); } },
};

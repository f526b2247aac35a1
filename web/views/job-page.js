// The layout of the restore and backup pages ("#/tools/restore",
// "#/tools/backup"): the USB card, the job's body, the options panel, and
// what both bodies share (the running view, the log, the folder buttons).
import { secondsSince } from "../lib/format.js";
import { html } from "../lib/html.js";
import { MAX_WAIT_SECONDS, VARIANTS, canStop, jobBar, stageKeys } from "../lib/jobs.js";
import { hasText, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { setHtml, showError, toast } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { S, once, patch } from "../shell/store.js";
import { usbCardHtml } from "./device.js";
import { chipInfo, logHtml } from "./parts.js";

export function jobActive() {
  return !!S.server.flash.active;
}

// The page of `tool` ("restore" or "backup") with `body` drawing the job.
export function jobPage(tool, body) {
  const backup = tool === "backup";
  return html`<div class="tools-page"><a class="back" href="#/device">${t("back_device")}</a>
    <h2>${t(backup ? "t_backup" : "t_restore")}</h2>${usbCardHtml()}
    <div class="job-layout"><section class="panel job-main"><h3>${t(backup ? "backup_title" : "restore_title")}</h3>
      <p class="muted">${t(backup ? "backup_lead" : "restore_lead")}</p><div id="job-body">${body()}</div></section>
    <section class="panel job-options" id="job-options">${optionsHtml(tool)}</section></div></div>`;
}

// Redraws the job body and options in place; an open log stays open and,
// when it was scrolled to the end, stays at the end.
export function updateJobPage(tool, body) {
  const el = document.getElementById("job-body");
  if (el) {
    const pre = el.querySelector("details.log pre");
    const atEnd = !pre || pre.scrollHeight - pre.scrollTop - pre.clientHeight <= 8;
    const top = pre ? pre.scrollTop : 0;
    if (setHtml(el, body())) {
      const npre = el.querySelector("details.log pre");
      if (npre) npre.scrollTop = atEnd ? npre.scrollHeight : top;
    }
  }
  const opts = document.getElementById("job-options");
  if (opts) setHtml(opts, optionsHtml(tool));
}

// The job's log; its open state survives redraws.
export function jobLog(job) {
  return logHtml(job.logs, { open: S.restore.logOpen, id: "job-log" });
}

function optionsHtml(tool) {
  const sv = S.server;
  const r = sv.restore || {};
  const active = jobActive();
  const restore = tool !== "backup";
  const variant = restore ? html`<label class="field"><span>${t("r_fw")}</span><select id="r-variant" class="input"${active ? " disabled" : ""}>
      ${VARIANTS.map(([v, key]) => html`<option value="${v}"${S.restore.variant === v ? " selected" : ""}>${t(key)}</option>`)}</select></label>` : "";
  const dirField = sv.native ? "" : html`<input id="backup-path" class="input" type="text" value="${r.backupDir || ""}" placeholder="${t("path_ph")}" spellcheck="false">`;
  const full = restore ? html`<label class="agree"><input type="checkbox" id="r-full"${S.restore.fullBackup ? " checked" : ""}${active ? " disabled" : ""}> <span>${t("r_full")}</span></label>` : "";
  return html`<h3>${t("r_options")}</h3><p class="muted">${t("r_safety")}</p>
    <dl class="kv"><div><dt>${t("r_backup_dir")}</dt><dd class="path" id="backup-dir">${r.backupDir || "—"}</dd></div>
    ${restore ? html`<div><dt>${t("r_fw_online")}</dt><dd>${r.firmware || "—"}</dd></div>` : ""}</dl>
    ${variant}${dirField}${full}
    <div class="row wrap"><button class="btn" data-action="choose-backup">${t("change_dir")}</button>
    ${sv.native ? html`<button class="btn" data-action="reveal-backup">${t("open_backup")}</button>` : ""}
    <a class="btn" href="#/tools/backups">${t("t_backups")}</a></div>`;
}

// The body while a restore or backup runs: the stage, what the user should
// do while waiting, the bar, and Stop while stopping is safe.
export function runningView(job, backup) {
  const stage = job.stage;
  const [head, subKey] = stageKeys(stage, backup);
  let sub;
  if (stage === "waiting") {
    const hint = job.hint;
    if (hint === "multiple") sub = html`<p class="muted">${t("r_multiple")}</p>`;
    else if (hint === "code43") sub = html`<p class="muted">${t("r_code43", job.port || "COM")}</p>`;
    else if (hint === "not_seen") sub = html`<p class="notice error-text">${t("r_not_seen")}</p>`;
    else sub = html`<p class="muted">${t("r_replug")}</p>`;
    sub = html`${sub}<p class="muted waited">${t("r_waited", secondsSince(job.startedAt), MAX_WAIT_SECONDS)}</p>`;
  } else {
    sub = hasText(subKey) ? html`<p class="muted">${t(subKey)}</p>` : "";
  }
  const bar = jobBar(job, backup);
  const barHtml = bar.moving ? html`<div class="progress moving"><i></i></div>` : html`<div class="progress"><i data-w="${bar.percent}"></i></div>`;
  const stop = canStop(stage, backup)
    ? html`<div class="row"><button class="btn danger" data-action="restore-cancel"${job.cancelling ? " disabled" : ""}>${t(job.cancelling ? "restore_stopping" : "restore_stop")}</button></div>` : "";
  return html`<p class="stage-head" data-stage="${stage}"><span class="spinner"></span> <b>${t(head)}</b></p>${sub}${barHtml}
    ${job.port ? html`<p class="muted">${job.port}</p>` : ""}${chipInfo(job)}
    <p class="notice">${t(backup ? "b_warn" : "r_warn")}</p>${jobLog(job)}${stop}`;
}

export function workerNotice() {
  return S.server.worker === false ? html`<p class="notice error-text">${t("err_worker")}</p>` : "";
}

// Resets the job record on the application, then redraws.
export const resetJob = () => once("job", async () => {
  try { await api("flash/reset", {}); } catch (e) { showError(e); }
  await poll(true);
});

export const actions = {
  "restore-cancel": () => once("cancel", async () => {
    try { await api("restore/cancel", {}); } catch (e) { showError(e); }
    await poll();
  }),
  "reveal-backup": () => api("reveal", { target: "backup" }).catch(showError),
  "reveal-session": () => api("reveal", { target: "restore-session" }).catch(showError),
  // The picker answers ok when it was cancelled, so "Saved" is shown only
  // when the backup folder in the snapshot really changed.
  "choose-backup": () => once("dir", async () => {
    const before = S.server.restore.backupDir;
    try {
      if (S.server.native) {
        await api("backup/choose", {});
      } else {
        const input = document.getElementById("backup-path");
        const dir = input ? input.value.trim() : "";
        if (!dir) return;
        await api("backup/set", { dir });
      }
      const snap = await api("state");
      if (snap.restore && snap.restore.backupDir !== before) toast(t("saved"));
    } catch (e) {
      showError(e);
    }
    await poll(true);
  }),
};

export const fields = {
  change: {
    "r-full": (el) => patch(S.restore, { fullBackup: el.checked }),
    "r-variant": (el) => patch(S.restore, { variant: el.value }),
  },
  toggle: { "job-log": (el) => patch(S.restore, { logOpen: el.open }) },
};

// The factory restore page ("#/tools/restore"): two steps, a confirmation,
// the running job and its result.
import { html } from "../lib/html.js";
import { busyText, identityKey } from "../lib/jobs.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { showError } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { S, once, patch } from "../shell/store.js";
import { bigTick, chipInfo, errorLines } from "./parts.js";
import { jobLog, jobPage, resetJob, runningView, updateJobPage, workerNotice } from "./job-page.js";

export function page() {
  return jobPage("restore", body);
}

export function update() {
  updateJobPage("restore", body);
}

function steps() {
  return html`<ol class="job-steps"><li>${t("restore_step1")}</li><li>${t("restore_step2")}</li></ol>`;
}

// The job record counts only when it is a restore.
function body() {
  const job = S.server.flash;
  if (job.active && job.kind !== "restore") return html`${steps()}<p class="notice amber">${busyText(job.kind)}</p>`;
  const mine = job.kind === "restore" ? job : { stage: "idle", logs: [] };
  if (!mine.active && (mine.stage === "idle" || mine.stage === "cancelled" || !mine.stage)) return idle(mine);
  if (mine.stage === "done" && !mine.active) return done(mine);
  if (mine.stage === "failed" && !mine.active) return failed(mine);
  return runningView(mine, false);
}

function idle(job) {
  const cancelled = job.stage === "cancelled";
  const head = html`<p class="stage-head"><b>${t(cancelled ? "r_cancelled" : "r_idle")}</b></p><p class="muted">${t(cancelled ? "r_cancelled_sub" : "r_idle_sub")}</p>`;
  const buttons = S.restore.confirming
    ? html`<p class="notice amber">${t("restore_confirm")}</p><div class="row"><button class="btn" data-action="restore-unconfirm">${t("cancel")}</button>
      <button class="btn danger" data-action="restore-go">${t("restore_go")}</button></div>`
    : html`<div class="row"><button class="btn primary" data-action="restore-confirm">${t("restore_start")}</button></div>`;
  return html`${steps()}${head}${workerNotice()}${buttons}`;
}

function done(job) {
  const sub = job.restarted ? html`<p class="center">${t("r_done_sub")}</p>` : html`<p class="notice amber">${t("r_done_replug")}</p>`;
  const id = identityKey(job.cardid);
  return html`${bigTick()}<h3 class="center">${t("r_done")}</h3>${sub}${chipInfo(job)}${id ? html`<p class="notice amber">${t(id)}</p>` : ""}
    <div class="row"><button class="btn" data-action="reveal-session">${t("open_backup")}</button>
    <button class="btn primary" data-action="restore-reset">${t("restore_again")}</button></div>${jobLog(job)}`;
}

function failed(job) {
  const changed = job.errorCode === "cardid_changed";
  return html`<h3 class="fail-title">${t("r_failed")}</h3>${errorLines(job)}
    ${changed ? "" : html`<p class="muted">${t("r_failed_sub")}</p>`}${chipInfo(job)}
    <div class="row">${job.session || changed ? html`<button class="btn" data-action="reveal-backup">${t("open_backup")}</button>` : ""}
    ${changed ? "" : html`<button class="btn primary" data-action="restore-retry">${t("retry")}</button>`}</div>${jobLog(job)}`;
}

function start() {
  return once("job", async () => {
    patch(S.restore, { confirming: false });
    try {
      await api("restore/start", { fullBackup: S.restore.fullBackup, variant: S.restore.variant });
    } catch (e) {
      showError(e);
    }
    await poll(true);
  });
}

export const actions = {
  "restore-confirm": () => { patch(S.restore, { confirming: true }); update(); },
  "restore-unconfirm": () => { patch(S.restore, { confirming: false }); update(); },
  "restore-go": () => start(),
  "restore-retry": async () => {
    await api("flash/reset", {}).catch(() => {});
    await start();
  },
  "restore-reset": () => resetJob(),
};

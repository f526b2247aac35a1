// The firmware backup page ("#/tools/backup"): start, the running job and
// its result with the saved file.
import { html } from "../lib/html.js";
import { busyText } from "../lib/jobs.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { showError } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { S, once } from "../shell/store.js";
import { bigTick, chipInfo, errorLines } from "./parts.js";
import { jobLog, jobPage, resetJob, runningView, updateJobPage, workerNotice } from "./job-page.js";

export function page() {
  return jobPage("backup", body);
}

export function update() {
  updateJobPage("backup", body);
}

// The job record counts only when it is a backup.
function body() {
  const job = S.server.flash;
  if (job.active && job.kind !== "backup") return html`<p class="notice amber">${busyText(job.kind)}</p>`;
  const mine = job.kind === "backup" ? job : { stage: "idle", logs: [] };
  if (!mine.active && (mine.stage === "idle" || mine.stage === "cancelled" || !mine.stage)) {
    return html`<p class="stage-head">${mine.stage === "cancelled" ? t("r_cancelled") : t("b_idle_sub")}</p>${workerNotice()}
      <div class="row"><button class="btn primary" data-action="backup-go">${t("backup_start")}</button></div>`;
  }
  if (mine.stage === "done" && !mine.active) {
    return html`${bigTick()}<h3 class="center">${t("b_done")}</h3><p class="center">${t("b_done_sub")}</p>
      ${mine.restarted ? "" : html`<p class="notice amber">${t("r_done_replug")}</p>`}${chipInfo(mine)}
      <p>${t("b_saved_to")} <span class="path">${mine.file || mine.session || ""}</span></p>
      <div class="row"><button class="btn" data-action="reveal-session">${t("open_backup")}</button>
      <button class="btn primary" data-action="backup-again">${t("backup_again")}</button></div>${jobLog(mine)}`;
  }
  if (mine.stage === "failed" && !mine.active) {
    return html`<h3 class="fail-title">${t("b_failed")}</h3>${errorLines(mine)}${chipInfo(mine)}
      <div class="row"><button class="btn primary" data-action="backup-go">${t("retry")}</button></div>${jobLog(mine)}`;
  }
  return runningView(mine, true);
}

export const actions = {
  "backup-go": () => once("job", async () => {
    await api("flash/reset", {}).catch(() => {});
    try { await api("firmware-backup/start", {}); } catch (e) { showError(e); }
    await poll(true);
  }),
  "backup-again": () => resetJob(),
};

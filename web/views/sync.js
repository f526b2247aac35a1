// The sync dialog: a library update or move in progress or just ended.
import { fmtBytes, countdown } from "../lib/format.js";
import { html } from "../lib/html.js";
import { syncPercent, syncTitle } from "../lib/progress.js";
import { errText, pick, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { closeModal, openModal } from "../shell/dialogs.js";
import { showError } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { S, once } from "../shell/store.js";
import { bigTick } from "./parts.js";

export function dialogTitle() {
  return syncTitle(S.server.sync);
}

export function dialogBody() {
  const sy = S.server.sync;
  const pct = syncPercent(sy);
  const parts = [];
  if (sy.running) {
    parts.push(html`<div class="progress"><i data-w="${pct}"></i></div><div class="row between"><span>${t("phase_" + sy.phase)}</span><span class="muted">${Math.round(pct)}%</span></div>`);
  } else if (sy.phase === "done") {
    const counts = [t("added", sy.added), t("updated", sy.updated)];
    if (sy.removed) counts.push(t("removed_n", sy.removed));
    parts.push(html`${bigTick()}<p class="center">${counts.join(" · ")}</p>`);
  }
  const cd = countdown(sy.throttledUntil);
  if (sy.running && cd) parts.push(html`<p class="notice amber">${t("throttled", cd)}</p>`);
  if (sy.running && sy.phase === "firmware") parts.push(html`<p class="notice">${t("browse_while")}</p>`);
  if (sy.kind === "move" || ["catalog", "firmware", "done", "cancelled", "failed"].includes(sy.phase)) {
    const showFw = sy.phase === "firmware" || !sy.running;
    parts.push(html`<dl class="stats-grid"><div><dt>${showFw ? t("firmware") : t("done_count")}</dt><dd>${showFw ? `${sy.firmwareDone}/${sy.firmwareTotal}` : String(sy.done)}</dd></div>
      <div><dt>${t("failed_count")}</dt><dd>${sy.failed}</dd></div>
      <div><dt>${t("downloaded")}</dt><dd>${fmtBytes(sy.bytesDone)}</dd></div>
      <div><dt>${t("speed")}</dt><dd>${sy.running ? fmtBytes(sy.speed) + "/s" : "—"}</dd></div></dl>`);
  }
  if (sy.current && sy.current.length) parts.push(html`<p class="muted current">${sy.current.join(" · ")}</p>`);
  if (sy.phase === "failed") parts.push(html`<p class="error-text">${errText(sy.errorCode, sy.error)}</p>`);
  if (sy.failures && sy.failures.length) {
    parts.push(html`<ul class="failures">${sy.failures.map((f) => {
      const p = S.bySlug.get(f.slug);
      const name = pick(f.title) || (p && pick(p.title)) || f.slug;
      return html`<li><b>${name}</b> <span class="muted">${f.error || errText(f.code)}</span></li>`;
    })}</ul>`);
  }
  return html`${parts}<div class="dialog-foot">${buttons(sy)}</div>`;
}

function buttons(sy) {
  if (sy.running) {
    return html`${S.modal === "sync" ? html`<button class="btn" data-action="close-modal">${t("run_in_bg")}</button>` : ""}<button class="btn danger" data-action="cancel-sync">${t("stop")}</button>`;
  }
  if (sy.failed || sy.phase === "failed" || sy.phase === "cancelled") {
    return html`<button class="btn" data-action="close-modal">${t("close")}</button><button class="btn primary" data-action="start-sync">${sy.failed ? t("retry_failed") : t("continue_update")}</button>`;
  }
  return html`<button class="btn primary" data-action="close-modal">${t("done")}</button>`;
}

export const actions = {
  "open-sync": () => openModal("sync"),
  "start-sync": () => once("sync-start", async () => {
    try {
      await api("sync/start", {});
      if (S.server.library.hasIndex) openModal("sync");
      else if (S.modal === "sync") closeModal();
    } catch (e) {
      showError(e);
    }
    poll();
  }),
  "cancel-sync": async () => {
    try { await api("sync/cancel", {}); } catch (e) { showError(e); }
    poll();
  },
};

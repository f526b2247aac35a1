// The batch download panel of the hidden settings: the firmware of the
// Plays page's first screen, for installing offline.
import { batchSlugs } from "../lib/catalog.js";
import { countdown } from "../lib/format.js";
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { setHtml, showError } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { S, once } from "../shell/store.js";

function inner() {
  const sv = S.server;
  const b = sv.batch || {};
  const slugs = batchSlugs(S.catalog, S.byId);
  let progress = "";
  if (b.running || b.total) {
    const cd = countdown(b.throttledUntil);
    const status = b.running ? (cd ? t("batch_wait", cd) : t("batch_running", b.done, b.total)) : t("batch_done", b.done, b.total, b.failed);
    progress = html`<div class="progress"><i data-w="${b.total ? (b.done / b.total) * 100 : 0}"></i></div><p class="batch-status">${status}</p>`;
  }
  const button = b.running
    ? html`<button class="btn danger" data-action="batch-stop">${t("batch_stop")}</button>`
    : html`<button class="btn primary" data-action="batch-start"${slugs.length && !sv.sync.running ? "" : " disabled"}>${t("batch_start")}</button>`;
  return html`<h3>${t("batch_title")}</h3><p class="muted">${slugs.length ? t("batch_lead", slugs.length) : t("batch_none")}</p>${progress}<div class="row">${button}</div>`;
}

export function batchPanel() {
  return html`<section class="panel" id="batch-panel">${inner()}</section>`;
}

export function updateBatch() {
  const el = document.getElementById("batch-panel");
  if (el) setHtml(el, inner());
}

export const actions = {
  "batch-start": () => once("batch", async () => {
    const slugs = batchSlugs(S.catalog, S.byId);
    if (!slugs.length) return;
    try { await api("batch/start", { slugs }); } catch (e) { showError(e); }
    await poll(true);
  }),
  "batch-stop": () => once("batch", async () => {
    try { await api("batch/cancel", {}); } catch (e) { showError(e); }
    await poll();
  }),
};

// The backup list ("#/tools/backups"): each backup with its kind, device and
// size, to write back, show or delete.
import { fmtBytes, fmtTime, macText } from "../lib/format.js";
import { html } from "../lib/html.js";
import { errText, hasText, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { setHtml, showError, toast } from "../shell/dom.js";
import { S, T, once, patch } from "../shell/store.js";
import { openFlashTarget } from "./install.js";
import { jobActive } from "./job-page.js";
import { spinnerRow } from "./parts.js";

function kindText(kind) {
  const key = "backups_kind_" + kind;
  return hasText(key) ? t(key) : String(kind || "");
}

export function page() {
  return html`<div class="tools-page"><a class="back" href="#/device">${t("back_device")}</a>
    <div class="page-head"><h2>${t("backups_title")}</h2><a class="btn" href="#/tools/backup">${t("backups_new")}</a></div>
    <p class="muted">${t("backups_lead")}</p><div id="backups-list">${listHtml()}</div></div>`;
}

// Each opening of the list loads it once; an error is kept until then.
export function afterRender() {
  if (!T.backups && !T.backupsLoading) {
    if (T.backupsRoute !== location.hash) patch(T, { backupsError: "" });
    if (!T.backupsError) loadBackups();
  }
  patch(T, { backupsRoute: location.hash });
}

// Another page was drawn: the next opening starts afresh.
export function elsewhere() {
  patch(T, { backupsRoute: "" });
}

export function update() {
  if (!T.backups && !T.backupsLoading && !T.backupsError) loadBackups();
  else redraw();
}

// Forgets the list (after a backup or restore made a new one).
export function dropBackups() {
  patch(T, { backups: null });
}

function row(b, active) {
  const buttons = T.confirmDelete === b.path
    ? html`<p class="notice amber">${t("b_delete_q")}</p><div class="row"><button class="btn small" data-action="backup-delete-cancel">${t("cancel")}</button>
      <button class="btn small danger" data-action="backup-delete" data-path="${b.path}" data-confirmed="1">${t("b_delete")}</button></div>`
    : html`<div class="row"><button class="btn small" data-action="backup-write" data-path="${b.path}"${active ? " disabled" : ""}>${t("b_write")}</button>
      ${S.server.native ? html`<button class="btn small" data-action="backup-show" data-path="${b.path}">${t("b_show")}</button>` : ""}
      <button class="btn small" data-action="backup-delete" data-path="${b.path}">${t("b_delete")}</button></div>`;
  return html`<div class="backup-row"><div class="backup-main"><b>${fmtTime(b.time)}</b> <span class="chip">${kindText(b.kind)}</span>
    <span class="mac">${macText(b.mac)}</span> <span class="muted">${fmtBytes(b.size)}</span>
    <span class="muted path">${b.session} / ${b.name}</span></div>${buttons}</div>`;
}

function listHtml() {
  if (T.backupsError) return html`<p class="error-text">${T.backupsError}</p>`;
  if (!T.backups) return spinnerRow(t("loading"));
  if (!T.backups.length) return html`<p class="muted">${t("backups_empty")}</p>`;
  const active = jobActive();
  return html`${T.backups.map((b) => row(b, active))}`;
}

function redraw() {
  const el = document.getElementById("backups-list");
  if (el) setHtml(el, listHtml());
}

async function loadBackups() {
  if (T.backupsLoading) return;
  patch(T, { backupsLoading: true });
  try {
    const list = await api("backups");
    patch(T, { backups: Array.isArray(list) ? list.filter((b) => b && typeof b.path === "string") : [], backupsError: "" });
  } catch (e) {
    patch(T, { backups: null, backupsError: errText(e.code, e.message) });
  }
  patch(T, { backupsLoading: false });
  redraw();
}

function findBackup(path) {
  return (T.backups || []).find((b) => b.path === path);
}

export const actions = {
  "backup-delete-cancel": () => { patch(T, { confirmDelete: "" }); redraw(); },
  // Deleting asks first; the toast shows only once the reloaded list no
  // longer holds the file.
  "backup-delete": (el) => {
    const path = el.dataset.path;
    if (el.dataset.confirmed !== "1") { patch(T, { confirmDelete: path }); redraw(); return; }
    return once("delete", async () => {
      try {
        await api("backups/delete", { path });
      } catch (e) {
        showError(e);
        return;
      } finally {
        patch(T, { confirmDelete: "" });
      }
      patch(T, { backups: null });
      redraw();
      await loadBackups();
      if (T.backups && !findBackup(path)) toast(t("b_deleted"));
    });
  },
  "backup-show": (el) => api("backups/reveal", { path: el.dataset.path }).catch(showError),
  "backup-write": (el) => {
    const b = findBackup(el.dataset.path);
    if (b) openFlashTarget("backup", b.path, `${kindText(b.kind)} · ${macText(b.mac)}`);
  },
};

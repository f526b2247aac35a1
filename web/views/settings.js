// The Settings page ("#/settings"): library folder, offline library,
// language, region, the hidden batch download and About with the
// application update check.
import { fmtBytes, fmtTime, isZeroTime } from "../lib/format.js";
import { html } from "../lib/html.js";
import { getLanguage } from "../lib/lang.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { originChanged } from "../shell/community.js";
import { showError, toast } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { render } from "../shell/router.js";
import { writeStore } from "../shell/storage.js";
import { S, once, patch } from "../shell/store.js";
import { renderTopbar } from "../shell/topbar.js";
import { batchPanel, updateBatch } from "./batch.js";
import { revealLabel } from "./parts.js";

// The two community site origins the build knows, for the region switch.
const ORIGINS = { cn: "https://cn.kestrel-plays.example", global: "https://global.kestrel-plays.example" };

function panel(title, sub, inner) {
  return html`<section class="panel"><h3>${title}</h3>${sub ? html`<p class="muted">${sub}</p>` : ""}${inner}</section>`;
}

function usageLine() {
  const u = S.usage;
  if (!S.server.library.dir || !u) return "—";
  return `${t("usage")} ${fmtBytes(u.bytes)} · ${t("files", u.files)} · ${t("free")} ${fmtBytes(u.free)}`;
}

function libraryPanel() {
  const sv = S.server;
  const lib = sv.library;
  const locked = sv.sync.running || sv.flash.active;
  const dirField = sv.native
    ? html`<p class="path">${lib.dir || "—"}</p>`
    : html`<input id="lib-path" class="input" type="text" value="${lib.dir}" placeholder="${t("path_ph")}" spellcheck="false">`;
  return panel(t("s_library"), t("s_library_sub"), html`${dirField}<p class="muted" id="usage-line">${usageLine()}</p>
    <div class="row"><button class="btn" data-action="choose-dir"${locked ? " disabled" : ""}>${t("change_dir")}</button>
    ${sv.native ? html`<button class="btn" data-action="reveal-library"${lib.dir ? "" : " disabled"}>${revealLabel()}</button>` : ""}</div>`);
}

function dataPanel() {
  const sv = S.server;
  const lib = sv.library;
  let note = "";
  if (S.checking || sv.update.checking) note = t("checking");
  else if (!isZeroTime(sv.update.checkedAt)) {
    if (sv.update.error) note = t("err_network");
    else if (sv.update.available) note = t("banner_update", sv.update.changes);
    else note = t("up_to_date");
  }
  const row = (label, value) => html`<div><dt>${label}</dt><dd>${value}</dd></div>`;
  return panel(t("s_data"), t("s_data_sub"), html`<dl class="kv">
    ${row(t("mode_label"), lib.hasIndex ? t("mode_offline") : t("mode_online"))}
    ${row(t("last_sync"), fmtTime(lib.syncedAt))}
    ${row(t("plays_ready"), `${lib.ready}/${lib.plays}`)}
    ${row(t("status"), lib.complete ? t("complete") : t("incomplete"))}</dl>
    <div class="row">${lib.hasIndex ? html`<button class="btn" data-action="check-lib-update"${sv.sync.running ? " disabled" : ""}>${t("check_update")}</button>` : ""}
    <button class="btn primary" data-action="start-sync"${sv.sync.running ? " disabled" : ""}>${lib.hasIndex ? t("update_now") : t("offline_download")}</button></div>
    ${note ? html`<p class="muted">${note}</p>` : ""}`);
}

function languagePanel() {
  const button = (v, label) => html`<button class="btn${S.server.language === v ? " primary" : ""}" data-action="set-lang" data-lang="${v}">${label}</button>`;
  return panel(t("s_language"), "", html`<div class="row">${button("auto", t("lang_auto"))}${button("zh", "中文")}${button("en", "English")}</div>`);
}

function regionPanel() {
  const sv = S.server;
  const locked = sv.sync.running || sv.flash.active;
  const current = sv.origin || ORIGINS.cn;
  const button = (o, label) => html`<button class="btn region${current === o ? " primary" : ""}" data-action="set-origin" data-origin="${o}"${locked ? " disabled" : ""}><b>${label}</b><span>${o.replace(/^https?:\/\//, "")}</span></button>`;
  return panel(t("s_region"), t("s_region_sub"), html`<div class="row">${button(ORIGINS.cn, t("region_cn"))}${button(ORIGINS.global, t("region_global"))}</div>`);
}

function aboutPanel() {
  const sv = S.server;
  return panel(t("s_about"), "", html`<dl class="kv">
    <div><dt>${t("version")}</dt><dd><button class="linkish" data-action="version-tap">${sv.version}</button></dd></div>
    <div><dt>${t("worker")}</dt><dd>${sv.worker ? t("worker_ok") : t("worker_missing")}</dd></div>
    <div><dt>${t("source")}</dt><dd>${String(sv.origin || "").replace(/^https?:\/\//, "")}</dd></div></dl>
    <div id="app-update">${appUpdateBlock()}</div>`);
}

export function page() {
  return html`<div class="settings narrow"><a class="back" href="#/me">${t("back_me")}</a><h2>${t("settings_title")}</h2>
    ${libraryPanel()}${dataPanel()}${languagePanel()}${regionPanel()}${S.advanced ? batchPanel() : ""}${aboutPanel()}</div>`;
}

export function afterRender() {
  loadUsage();
}

export function update() {
  updateBatch();
}

function appUpdateBlock() {
  const u = S.appUpdate;
  const d = u.data;
  let note = "";
  if (u.checking) note = t("app_update_checking");
  else if (u.error) note = u.error;
  else if (d && d.available) {
    const summary = getLanguage() === "zh" ? d.summaryZh || d.summaryEn : d.summaryEn || d.summaryZh;
    note = t("app_update_found", d.latestVersion || "") + (summary ? " — " + summary : "");
  } else if (u.checked) note = t("app_update_latest");
  return html`<div class="row"><button class="btn" data-action="check-app-update"${u.checking ? " disabled" : ""}>${t("app_update_check")}</button>
    ${d && d.available ? html`<button class="btn primary" data-action="open-update" data-url="${d.downloadUrl || ""}">${t("app_update_download")}</button>
    <button class="btn" data-action="open-update" data-url="${d.notesUrl || ""}">${t("app_update_notes")}</button>` : ""}</div>
    ${note ? html`<p class="muted">${note}</p>` : ""}`;
}

function redrawAppUpdate() {
  const el = document.getElementById("app-update");
  if (el) el.innerHTML = appUpdateBlock();
}

// The application update check; at most one at a time. A silent check says
// nothing and keeps the last answer when it fails.
export async function checkAppUpdate(silent) {
  const u = S.appUpdate;
  if (u.checking) return;
  patch(u, { checking: true, error: silent ? u.error : "" });
  redrawAppUpdate();
  try {
    patch(u, { data: await api("app-update"), checked: true, error: "" });
    if (!silent && !(u.data && u.data.available)) toast(t("app_update_latest"));
  } catch {
    if (!silent) {
      patch(u, { error: t("app_update_err") });
      toast(t("app_update_err"), true);
    }
  }
  patch(u, { checking: false });
  if (S.server) renderTopbar();
  redrawAppUpdate();
}

function loadUsage() {
  return once("usage", async () => {
    try {
      patch(S, { usage: await api("library/usage") });
    } catch {
      patch(S, { usage: null });
    }
    const el = document.getElementById("usage-line");
    if (el && S.usage) el.textContent = usageLine();
  });
}

// The language and region buttons post one change at a time.
function postSetting(body, done) {
  return once("settings", async () => {
    try {
      await api("settings", body);
      done();
    } catch (e) {
      showError(e);
    }
    poll(true);
  });
}

// Redraws the Me page's home when it shows (its update row follows the check).
function redrawMeHome() {
  if (S.route.page === "me" && !S.route.list) render();
}

export const actions = {
  "reveal-library": () => api("reveal", { target: "library" }).catch(showError),
  "check-lib-update": async () => {
    patch(S, { checking: true });
    render();
    try {
      await api("update/check", {});
      await new Promise((r) => setTimeout(r, 1200));
    } catch (e) {
      showError(e);
    }
    patch(S, { checking: false });
    poll(true);
  },
  "set-lang": (el) => postSetting({ language: el.dataset.lang }, () => {
    patch(S.server, { language: el.dataset.lang });
    render();
  }),
  "set-origin": (el) => postSetting({ origin: el.dataset.origin }, () => {
    toast(t("region_switched"));
    originChanged();
  }),
  "version-tap": () => {
    const now = Date.now();
    const taps = S.versionTaps.filter((x) => now - x <= 3000).concat(now);
    if (taps.length < 5) { patch(S, { versionTaps: taps }); return; }
    patch(S, { versionTaps: [], advanced: !S.advanced });
    writeStore("plays-advanced", S.advanced ? "1" : "0");
    toast(S.advanced ? t("hidden_on") : t("hidden_off"));
    render();
  },
  "check-app-update": async () => {
    const check = checkAppUpdate(false);
    redrawMeHome();
    await check;
    redrawMeHome();
  },
  "open-update": (el) => api("open-update", { url: el.dataset.url }).catch(showError),
};

// The work card's profile editor ("#/device/kestrel?id=…"): name, title,
// intro, avatar and full-screen picture with a preview and undo; the tune,
// sleep and volume; entering install mode.
import { html } from "../lib/html.js";
import { VELA_AVATAR_NAMES, draftFromRecord, newDraft, profileProblem, settingsProblem, toBase64,
  tuneProblem } from "../lib/profile.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { Superseded, bleConnect, closeLink, dropLink, errMessage, nearbyDevice, redrawBle, rememberBleDevice,
  searchAgain } from "../shell/bluetooth.js";
import { BLE, patch } from "../shell/store.js";
import { chip, spinLine } from "./parts.js";

function blobUrl(bytes, type) {
  return bytes ? URL.createObjectURL(new Blob([bytes], { type })) : "";
}

// The device font's characters, fetched once; null when that failed (then
// nothing is checked). Local: the one request under way.
let charsetRequest = null;

function loadCharset() {
  if (BLE.charset !== undefined || charsetRequest) return charsetRequest;
  charsetRequest = fetch("/kestrel/charset.txt").then((r) => (r.ok ? r.text() : Promise.reject(new Error(r.statusText))))
    .then((text) => patch(BLE, { charset: new Set(Array.from(text)) }))
    .catch(() => patch(BLE, { charset: null }))
    .finally(() => { charsetRequest = null; });
  return charsetRequest;
}

// Connects as a work card, asks the device's edition and builds the draft
// from the stored record.
export async function openEditor(id) {
  const ed = {
    id, stage: "connecting", error: "", message: "", vela: false, rk: false, features: true, sn: "",
    client: null, draft: newDraft(false), history: [], form: { name: "", title: "", intro: "", tune: "", sleep: "", volume: "" },
    sync: null, busy: "",
  };
  dropLink();
  patch(BLE, { editor: ed });
  redrawBle();
  loadCharset();
  try {
    const link = await bleConnect(id, "workcard");
    if (BLE.editor !== ed) { closeLink(); return; }
    const d = nearbyDevice(id);
    patch(ed, { client: new BLE.kl.WorkCardClient(link.conn) });
    const identity = await ed.client.connect(d ? d.name : link.conn.name);
    if (BLE.editor !== ed) return;
    patch(ed, { sn: identity.sn });
    rememberBleDevice({ id, name: d ? d.label : link.conn.name, sn: identity.sn, mode: "workcard" });
    let product = "unknown";
    try { product = (await api("kestrel/product", { sn: identity.sn })).product || "unknown"; } catch { /* unknown */ }
    if (BLE.editor !== ed) return;
    if (product === "rk") { patch(ed, { rk: true, stage: "rk" }); redrawBle(); return; }
    patch(ed, { vela: product === "vela" });
    let record = null;
    try { record = (await api("kestrel/load", { sn: identity.sn })).record; } catch { /* start from the defaults */ }
    if (BLE.editor !== ed) return;
    const { draft, form } = draftFromRecord(ed.vela, record);
    patch(draft, { avatarUrl: blobUrl(draft.avatar, "image/png"), fullUrl: blobUrl(draft.full, "image/jpeg") });
    patch(ed, { draft, form: { name: draft.name, title: draft.title, intro: draft.intro, ...form }, stage: "ready" });
  } catch (e) {
    if (e instanceof Superseded || BLE.editor !== ed) return;
    patch(ed, { stage: "error", error: errMessage(e) });
  }
  redrawBle();
}

// Puts the typed values back into their fields after a redraw.
export function fillInputs(set) {
  const ed = BLE.editor;
  if (!ed || !ed.form) return;
  set("ed-name", ed.form.name);
  set("ed-job", ed.form.title);
  set("ed-intro", ed.form.intro);
  set("ed-tune", ed.form.tune);
  set("ed-sleep", ed.form.sleep);
  set("ed-volume", ed.form.volume);
}

function previewHtml(ed) {
  const dr = ed.draft;
  const avatarSrc = ed.vela ? `/kestrel/vela-avatars/${dr.velaAvatar}.png` : dr.avatarUrl;
  return html`<div class="card-preview"><div class="card-screen">${dr.fullUrl ? html`<img class="card-full" src="${dr.fullUrl}" alt="">` : ""}
      ${avatarSrc ? html`<img class="card-avatar" src="${avatarSrc}" alt="">` : html`<span class="card-avatar empty"></span>`}
      <b class="card-name">${dr.name}</b>${ed.vela ? "" : html`<span class="card-title">${dr.title}</span><span class="card-intro">${dr.intro}</span>`}</div>
      <span class="muted">${t("ed_preview_note")}</span></div>`;
}

function formHtml(ed, dis) {
  const dr = ed.draft;
  const changed = dr.dirty.profile || dr.dirty.avatar || dr.dirty.picture;
  const avatars = ed.vela
    ? html`<div class="vela-avatars">${VELA_AVATAR_NAMES.map((n) => html`<button class="vela-avatar${dr.velaAvatar === n ? " active" : ""}" data-action="ed-vela-avatar" data-name="${n}"${dis}><img src="/kestrel/vela-avatars/${n}.png" alt="${n}"></button>`)}</div>`
    : html`<button class="btn" data-action="crop-open" data-target="avatar"${dis}>${t("ed_avatar")} · ${t("ed_choose_pic")}</button>`;
  const sync = ed.sync;
  const progress = sync ? html`<p class="ble-status"><span class="spin"></span> ${t("ed_sending", t("ed_item_" + sync.item), sync.index, sync.count)} ${sync.percent}%</p>
    <div class="bar"><i data-w="${sync.percent}"></i></div>` : "";
  return html`<div class="editor-form">
    <label>${t("ed_name")}<input id="ed-name" class="input" autocomplete="off"></label>
    ${ed.vela ? "" : html`<label>${t("ed_job")}<input id="ed-job" class="input" autocomplete="off"></label>
    <label>${t("ed_intro")}<input id="ed-intro" class="input" autocomplete="off"></label>`}
    <div class="row"><button class="btn" data-action="ed-preview"${dis}>${t("ed_preview")}</button>
      <button class="btn" data-action="ed-undo"${ed.history.length && !ed.busy ? "" : " disabled"}>${t("ed_undo")}</button></div>
    ${avatars}
    <button class="btn" data-action="crop-open" data-target="full"${dis}>${t("ed_full")} · ${t("ed_choose_pic")}</button>
    ${changed ? html`<p class="notice">${t("ed_changed")}</p>` : ""}
    ${ed.error ? html`<p class="error-text">${ed.error}</p>` : ""}${ed.message ? html`<p class="ok-text">${ed.message}</p>` : ""}
    ${progress}
    <button class="btn primary" data-action="ed-sync"${dis}>${t("ed_sync")}</button></div>`;
}

export function editorPageHtml() {
  const ed = BLE.editor;
  if (!ed || ed.stage === "connecting") return spinLine(t("ble_connecting"));
  const d = nearbyDevice(ed.id);
  const head = html`<h2>${d ? d.label : t("ed_title")} ${chip(t("ed_title"), "violet")}</h2>${ed.sn ? html`<p class="ble-facts">${t("ble_sn")} ${ed.sn}</p>` : ""}`;
  if (!ed.features) {
    return html`${head}<div class="result bad"><h4>${t("ed_unavailable")}</h4><p class="muted">${t("ed_unavailable_sub")}</p>
      <a class="btn primary" href="#/tools/restore">${t("ed_restore")}</a></div>`;
  }
  if (ed.stage === "rk") return html`${head}<p class="notice">${t("ed_rk")}</p>`;
  if (ed.stage === "error") {
    return html`${head}<p class="error-text">${ed.error}</p><div class="row">
      <button class="btn" data-action="ed-reconnect">${t("retry")}</button></div>`;
  }
  const dis = ed.busy ? " disabled" : "";
  return html`${head}<div class="editor">${previewHtml(ed)}${formHtml(ed, dis)}</div>
    <section class="panel"><h4>${t("ed_tune")}</h4><textarea id="ed-tune" class="input" rows="2"></textarea>
      <div class="row"><button class="btn" data-action="ed-tune-send"${dis}>${t("ed_tune_send")}</button>
      <button class="btn" data-action="ed-tune-clear"${dis}>${t("ed_tune_clear")}</button></div></section>
    <section class="panel"><h4>${t("ed_settings")}</h4>
      <label>${t("ed_sleep")}<input id="ed-sleep" class="input" inputmode="numeric"></label>
      <label>${t("ed_volume")}<input id="ed-volume" class="input" inputmode="numeric"></label>
      <button class="btn" data-action="ed-settings-send"${dis}>${t("ed_settings_send")}</button></section>
    <div class="row"><button class="btn" data-action="ed-enter-installer"${dis}>${t("ed_enter_installer")}</button>
      <button class="btn" data-action="ble-disconnect"${dis}>${t("ble_disconnect")}</button></div>`;
}

// The editor when it can act: connected, with its features, nothing running.
export function editorReady() {
  const ed = BLE.editor;
  return ed && ed.stage === "ready" && ed.features && !ed.busy ? ed : null;
}

function pushHistory(ed) {
  const dr = ed.draft;
  patch(ed, { history: [...ed.history, { ...dr, dirty: { ...dr.dirty } }] });
}

// A picture from the cropper into the draft.
export function setEditorPicture(target, bytes) {
  const ed = editorReady();
  if (!ed) return;
  pushHistory(ed);
  if (target === "avatar") patch(ed.draft, { avatar: bytes, avatarUrl: blobUrl(bytes, "image/png") });
  else patch(ed.draft, { full: bytes, fullUrl: blobUrl(bytes, "image/jpeg") });
  patch(ed.draft.dirty, target === "avatar" ? { avatar: true } : { picture: true });
  redrawBle();
}

// A refusal with status 0x18 means the device lost its work card features.
function failed(ed, e) {
  if (e instanceof BLE.kl.WorkCardStatusError && e.workspaceUnavailable) patch(ed, { features: false });
  patch(ed, { error: errMessage(e) });
}

// Sends what changed, in order: profile, avatar, full-screen picture. What
// was sent is cleared from the draft and stored; a failure stops there.
async function sync() {
  const ed = editorReady();
  if (!ed) return;
  const dr = ed.draft;
  const items = ["profile", "avatar", "picture"].filter((k) => dr.dirty[k]);
  patch(ed, { error: "", message: "" });
  if (!items.length) { patch(ed, { message: t("ed_nothing") }); redrawBle(); return; }
  patch(ed, { busy: "sync" });
  const save = { sn: ed.sn };
  let sent = 0;
  try {
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      patch(ed, { sync: { item, index: i + 1, count: items.length, percent: 0 } });
      redrawBle();
      const progress = (f) => {
        if (ed.sync) { patch(ed.sync, { percent: Math.round(Math.max(0, Math.min(1, f)) * 100) }); redrawBle(); }
      };
      if (item === "profile") {
        await ed.client.sendConfig(ed.vela ? { name: dr.name } : { nickname: dr.name, title: dr.title, intro: dr.intro }, progress);
        Object.assign(save, ed.vela ? { name: dr.name } : { name: dr.name, title: dr.title, intro: dr.intro });
      } else if (item === "avatar" && ed.vela) {
        await ed.client.sendVelaAvatar(dr.velaAvatar);
        save.velaAvatar = dr.velaAvatar;
      } else if (item === "avatar") {
        await ed.client.sendAvatar(dr.avatar, progress);
        save.avatar = toBase64(dr.avatar);
      } else {
        await ed.client.sendFullscreen(dr.full, ed.vela, progress);
        save.fullscreen = toBase64(dr.full);
      }
      patch(dr.dirty, { [item]: false });
      sent++;
    }
    patch(ed, { message: t("ed_synced") });
  } catch (e) {
    failed(ed, e);
  }
  if (sent) {
    patch(ed, { history: [] });
    api("kestrel/save", save).catch(() => {});
  }
  patch(ed, { sync: null, busy: "" });
  redrawBle();
}

// Sends a device setting after its check: `problem` is the check's answer,
// `send` the call, `record` what is stored, `done` the success text.
async function sendSetting(ed, busy, problem, send, record, done) {
  patch(ed, { error: problem, message: "" });
  if (problem) { redrawBle(); return; }
  patch(ed, { busy });
  redrawBle();
  try {
    await send();
    patch(ed, { message: done });
    api("kestrel/save", { sn: ed.sn, ...record }).catch(() => {});
  } catch (e) {
    failed(ed, e);
  }
  patch(ed, { busy: "" });
  redrawBle();
}

function sendTune(clear) {
  const ed = editorReady();
  if (!ed) return;
  const score = clear ? "" : ed.form.tune.trim();
  return sendSetting(ed, "tune", tuneProblem(score, clear), () => ed.client.sendScore(clear ? "a:" : score), { score },
    t(clear ? "ed_tune_cleared" : "ed_tune_sent"));
}

function sendSettings() {
  const ed = editorReady();
  if (!ed) return;
  const sleep = ed.form.sleep.trim();
  const volume = ed.form.volume.trim();
  return sendSetting(ed, "settings", settingsProblem(sleep, volume),
    () => ed.client.sendConfig({ sleep_min: Number(sleep), volume: Number(volume) }), { sleepMin: sleep, volume },
    t("ed_settings_sent"));
}

export const actions = {
  "ed-reconnect": () => { if (BLE.editor) openEditor(BLE.editor.id); },
  "ed-preview": () => {
    const ed = editorReady();
    if (!ed) return;
    const problem = profileProblem(ed.form, ed.vela, BLE.charset);
    patch(ed, { message: "", error: problem });
    if (!problem) {
      pushHistory(ed);
      patch(ed.draft, ed.vela ? { name: ed.form.name.trim() }
        : { name: ed.form.name.trim(), title: ed.form.title.trim(), intro: ed.form.intro.trim() });
      patch(ed.draft.dirty, { profile: true });
    }
    redrawBle();
  },
  "ed-undo": () => {
    const ed = editorReady();
    if (!ed || !ed.history.length) return;
    const draft = ed.history[ed.history.length - 1];
    patch(ed, { draft, history: ed.history.slice(0, -1), error: "", message: "" });
    patch(ed.form, { name: draft.name, title: draft.title, intro: draft.intro });
    redrawBle();
  },
  "ed-vela-avatar": (el) => {
    const ed = editorReady();
    if (!ed || !VELA_AVATAR_NAMES.includes(el.dataset.name) || ed.draft.velaAvatar === el.dataset.name) return;
    pushHistory(ed);
    patch(ed.draft, { velaAvatar: el.dataset.name });
    patch(ed.draft.dirty, { avatar: true });
    redrawBle();
  },
  "ed-sync": () => sync(),
  "ed-tune-send": () => sendTune(false),
  "ed-tune-clear": () => sendTune(true),
  "ed-settings-send": () => sendSettings(),
  "ed-enter-installer": async () => {
    const ed = editorReady();
    if (!ed || !confirm(t("ed_enter_q"))) return;
    patch(ed, { busy: "installer" });
    redrawBle();
    try {
      await ed.client.requestEnterInstaller();
    } catch (e) {
      patch(ed, { busy: "", error: e instanceof BLE.kl.WorkCardStatusError && e.status === 0x18 ? t("wl_no_remote") : errMessage(e) });
      redrawBle();
      return;
    }
    dropLink();
    location.hash = "#/device";
    setTimeout(searchAgain, 1500);
  },
};

const form = (key) => (el) => { if (BLE.editor) patch(BLE.editor.form, { [key]: el.value }); };

export const fields = {
  input: {
    "ed-name": form("name"), "ed-job": form("title"), "ed-intro": form("intro"),
    "ed-tune": form("tune"), "ed-sleep": form("sleep"), "ed-volume": form("volume"),
  },
};

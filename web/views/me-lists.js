// The Me tab's lists ("#/me/<list>"): messages, own submissions, saved and
// liked plays, install history.
import { fmtTime, media } from "../lib/format.js";
import { html } from "../lib/html.js";
import { hasText, pick, t } from "../texts/index.js";
import { cm, failText, isLatestListLoad, nextListLoad } from "../shell/community.js";
import { setHtml, toast } from "../shell/dom.js";
import { render } from "../shell/router.js";
import { C, S, once, patch } from "../shell/store.js";

export const ME_LISTS = ["messages", "mine", "fav", "likes", "history"];

const TITLES = { messages: "me_messages", mine: "me_mine", fav: "me_fav", likes: "me_likes", history: "me_history" };

// Each list's site call: path and query.
const CALLS = {
  messages: ["/api/me/notifications", "category=all&status=all&limit=30"],
  mine: ["/api/me/submissions", ""],
  fav: ["/api/me/follows", "kind=play&page=1"],
  likes: ["/api/me/likes", "page=1"],
  history: ["/api/me/install-history", "page=1"],
};

export function signInPanel() {
  return html`<section class="panel me-signin"><h3>${t("me_signin_title")}</h3><p class="muted">${t("me_signin_lead")}</p>
    <button class="btn primary" data-action="login">${t("sign_in")}</button></section>`;
}

export function meListHtml(list) {
  const head = html`<a class="back" href="#/me">‹ ${t("me_title")}</a><h2>${t(TITLES[list])}</h2>`;
  if (C.user === undefined) return html`<div class="me-page narrow">${head}<p class="muted">${t("me_loading")}</p></div>`;
  if (!C.user) return html`<div class="me-page narrow">${head}${signInPanel()}</div>`;
  return html`<div class="me-page narrow">${head}<div id="me-list">${itemsHtml(list)}</div></div>`;
}

function bilingual(v) {
  if (v && typeof v === "object") return pick(v);
  return typeof v === "string" ? v : "";
}

// The catalog's play of a list item, by slug or by numeric id.
function itemPlay(item) {
  let slug = typeof item.slug === "string" ? item.slug : "";
  const play = item.play;
  if (!slug && play && typeof play === "object" && typeof play.slug === "string") slug = play.slug;
  if (!slug && typeof play === "string") slug = play;
  let p = slug ? S.bySlug.get(slug) : undefined;
  if (!p) {
    const id = Number(play && typeof play === "object" ? play.id : typeof play === "number" ? play : item.id);
    if (Number.isInteger(id)) p = S.byId.get(id);
  }
  return { p, slug };
}

function messagesHtml(items) {
  if (!items.length) return html`<p class="muted">${t("me_empty")}</p>`;
  const head = items.some((n) => !n.readAt) ? html`<div class="row end"><button class="btn small" data-action="msg-read-all">${t("msg_read_all")}</button></div>` : "";
  return html`${head}${items.map((n) => html`<button class="msg${n.readAt ? "" : " unread"}" data-action="msg-read" data-id="${n.id}">
      <span class="msg-title"><b>${bilingual(n.title) || t("msg_system")}</b><span class="muted">${fmtTime(n.createdAt)}</span></span>
      <span class="msg-body">${bilingual(n.body)}</span></button>`)}`;
}

function submissionsHtml(items) {
  const rows = items.map((s) => {
    const key = "sub_" + s.status;
    const status = hasText(key) ? t(key) : String(s.status ?? "");
    return html`<div class="me-item"><div class="me-item-main"><b>${bilingual(s.title) || s.slug || ""}</b>
      <span class="muted">${status} · ${fmtTime(s.updatedAt || s.createdAt)}</span></div></div>`;
  });
  return html`${rows}<p class="muted mine-note">${t("mine_note")} <a href="#" data-action="open-site" data-target="creator">${t("creator_center")}</a></p>`;
}

function playItemHtml(item, list) {
  const { p, slug } = itemPlay(item);
  const unavailable = !p || item.available === false;
  const title = p ? pick(p.title) : bilingual(item.title) || slug || String(item.id ?? "");
  const when = list === "history" ? (item.hasUpdate ? html`<span class="chip amber">${t("has_update")}</span>` : fmtTime(item.installedAt))
    : fmtTime(item.createdAt);
  const pic = p ? html`<img src="${media(p.thumb || p.cover)}" alt="">` : html`<span class="me-pic"></span>`;
  const inner = html`${pic}<div class="me-item-main"><b>${title}</b><span class="muted">${unavailable ? t("me_unavailable") + " · " : ""}${when}</span></div>`;
  return p ? html`<a class="me-item" href="#/play/${encodeURIComponent(p.slug)}">${inner}</a>` : html`<div class="me-item disabled">${inner}</div>`;
}

function itemsHtml(list) {
  const m = C.me;
  if (m.error) return html`<p class="error-text">${m.error}</p>`;
  if (!m.items || m.list !== list) return html`<div class="row"><span class="spinner"></span><span>${t("me_loading")}</span></div>`;
  if (list === "messages") return messagesHtml(m.items);
  const empty = m.items.length ? "" : html`<p class="muted">${t("me_empty")}</p>`;
  if (list === "mine") return html`${empty}${submissionsHtml(m.items)}`;
  return html`${empty}${m.items.map((item) => playItemHtml(item, list))}`;
}

function redraw() {
  const el = document.getElementById("me-list");
  if (el && S.route.page === "me" && S.route.list) setHtml(el, itemsHtml(S.route.list));
}

export async function loadMeList(list) {
  const seq = nextListLoad();
  patch(C.me, { list, items: null, error: "", loading: true });
  redraw();
  try {
    const [path, query] = CALLS[list];
    const d = await cm("GET", path, undefined, query);
    if (!isLatestListLoad(seq)) return;
    let items = [];
    for (const k of ["items", "notifications", "submissions", "history"]) {
      if (d && Array.isArray(d[k])) { items = d[k]; break; }
    }
    patch(C.me, { items: items.filter((x) => x && typeof x === "object") });
    if (list === "messages" && d && Number.isFinite(d.unreadCount)) patch(C, { unread: d.unreadCount });
  } catch (e) {
    if (!isLatestListLoad(seq)) return;
    patch(C.me, { error: failText(e) });
  }
  patch(C.me, { loading: false });
  if (S.route.page === "me" && S.route.list === list) {
    if (C.user) redraw();
    else render();
  }
}

export const actions = {
  "msg-read": (el) => {
    const n = C.me.items && C.me.items.find((x) => String(x.id) === el.dataset.id);
    if (!n || n.readAt) return;
    patch(n, { readAt: new Date().toISOString() });
    if (C.unread) patch(C, { unread: Math.max(0, C.unread - 1) });
    redraw();
    if (/^\d{1,12}$/.test(String(n.id))) cm("PATCH", `/api/me/notifications/${n.id}/read`).catch(() => {});
  },
  "msg-read-all": () => once("read-all", async () => {
    try {
      await cm("PATCH", "/api/me/notifications/read-all", undefined, "category=all");
      const now = new Date().toISOString();
      for (const n of C.me.items || []) if (!n.readAt) patch(n, { readAt: now });
      patch(C, { unread: 0 });
      redraw();
    } catch (e) {
      toast(failText(e), true);
    }
  }),
};

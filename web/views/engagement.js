// Likes, saves and counts on a play's detail; views and installs reported
// to the site.
import { fmtNum } from "../lib/format.js";
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { cm, failText } from "../shell/community.js";
import { icon, toast } from "../shell/dom.js";
import { C, S, patch } from "../shell/store.js";
import { requireLogin } from "./signin.js";

function playKind(p) {
  return p.source === "official" || p.official ? "official" : "community";
}

// The play's engagement, starting from the catalog's counts.
function engOf(p) {
  if (!C.eng[p.slug]) {
    patch(C.eng, { [p.slug]: {
      hearts: Number(p.hearts) || 0, favorites: Number(p.favorites) || 0, liked: false, saved: false,
      busyHeart: false, busySave: false, loading: false, loaded: false,
    } });
  }
  return C.eng[p.slug];
}

// Reads the site's likes and, signed in, the saved state; failures keep
// the offline counts.
export async function loadEngagement(p) {
  const e = engOf(p);
  if (e.loading) return;
  patch(e, { loading: true, loaded: true });
  const key = playKind(p) + ":" + p.slug;
  try {
    const r = await cm("GET", "/api/engagement", undefined, "targets=" + encodeURIComponent(key));
    const x = r && r.engagement && r.engagement[key];
    if (x) patch(e, { hearts: Number.isFinite(x.hearts) ? x.hearts : e.hearts, liked: !!x.liked });
  } catch { /* offline counts stay */ }
  if (C.user && Number.isInteger(p.id)) {
    try {
      const r = await cm("GET", "/api/me/follows/play/" + p.id);
      if (r && typeof r.saved === "boolean") patch(e, { saved: r.saved });
      if (r && Number.isFinite(r.count)) patch(e, { favorites: r.count });
    } catch { /* offline counts stay */ }
  }
  patch(e, { loading: false });
  redrawEngagement(p);
}

export function engagementButtons(p) {
  const e = engOf(p);
  if (!e.loaded) queueMicrotask(() => loadEngagement(p));
  const list = C.comments[p.slug] && C.comments[p.slug].list;
  const comments = list ? list.length : Number(p.comments) || 0;
  return html`<div class="engage" id="engage">
    <button class="eng-btn${e.liked ? " on" : ""}" data-action="heart" data-slug="${p.slug}" title="${t(e.liked ? "liked" : "like")}">${icon("heart")}<span>${fmtNum(e.hearts)}</span></button>
    <button class="eng-btn${e.saved ? " on" : ""}" data-action="favorite" data-slug="${p.slug}" title="${t(e.saved ? "faved" : "fav")}"><span class="star">${e.saved ? "★" : "☆"}</span><span>${fmtNum(e.favorites)}</span></button>
    <button class="eng-btn" data-action="detail-tab" data-tab="comments" title="${t("tab_comments")}">${icon("comment")}<span>${fmtNum(comments)}</span></button>
    <span class="eng-stat">${icon("download")}<span>${fmtNum(p.downloads)}</span></span></div>`;
}

export function redrawEngagement(p) {
  const el = document.getElementById("engage");
  if (el && S.detail.slug === p.slug) el.outerHTML = engagementButtons(p);
}

// A view counted on the site; failures ignored.
export function recordView(p) {
  cm("POST", `/api/engagement/${playKind(p)}/${p.slug}/view`, {}).catch(() => {});
}

// An install recorded in the signed-in user's history; failures ignored.
export function recordInstall(slug) {
  const p = S.bySlug.get(slug);
  if (!C.user || !p || !Number.isInteger(p.id)) return;
  const body = { revisionId: p.revisionId ?? "", firmwareSha256: (p.firmware && p.firmware.sha256) || "" };
  patch(C.me, { items: null });
  return cm("POST", "/api/me/install-history/" + p.id, body).catch(() => {});
}

// Toggles a like or a save: the site's answer, else the requested state and
// the old count moved by one.
async function toggle(p, busy, call, fields) {
  const e = engOf(p);
  if (e[busy]) return;
  patch(e, { [busy]: true });
  const want = !e[fields.on];
  try {
    const r = await call(want);
    patch(e, {
      [fields.on]: r && typeof r[fields.answerOn] === "boolean" ? r[fields.answerOn] : want,
      [fields.count]: r && Number.isFinite(r[fields.answerCount]) ? r[fields.answerCount] : Math.max(0, e[fields.count] + (want ? 1 : -1)),
    });
    if (fields.after) fields.after();
  } catch (err) {
    toast(failText(err), true);
  }
  patch(e, { [busy]: false });
  redrawEngagement(p);
}

export const actions = {
  heart: (el) => {
    const p = S.bySlug.get(el.dataset.slug);
    if (!p) return;
    return toggle(p, "busyHeart", (want) => cm(want ? "PUT" : "DELETE", `/api/engagement/${playKind(p)}/${p.slug}/heart`),
      { on: "liked", count: "hearts", answerOn: "liked", answerCount: "hearts" });
  },
  favorite: (el) => {
    const p = S.bySlug.get(el.dataset.slug);
    if (!p || !requireLogin()) return;
    return toggle(p, "busySave", (want) => cm(want ? "PUT" : "DELETE", "/api/me/follows/play/" + p.id),
      { on: "saved", count: "favorites", answerOn: "saved", answerCount: "count", after: () => patch(C.me, { items: null }) });
  },
};

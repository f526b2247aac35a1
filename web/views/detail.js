// The play detail dialog ("#/play/<slug>"): gallery, install buttons,
// engagement, firmware line and the tabs (intro, usage, changelog, comments).
import { categoryLabel, gallery, isMotionOnly } from "../lib/catalog.js";
import { fmtBytes, media } from "../lib/format.js";
import { html } from "../lib/html.js";
import { prose } from "../lib/prose.js";
import { libraryHash } from "../lib/routes.js";
import { pick, t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { renderModal } from "../shell/dialogs.js";
import { closeBtn, icon, showError } from "../shell/dom.js";
import { S, patch } from "../shell/store.js";
import { commentsBody } from "./comments.js";
import { engagementButtons } from "./engagement.js";
import { revealLabel } from "./parts.js";
import { authorHtml, installButton } from "./plays.js";
import { wirelessButtonHtml } from "./wireless.js";

export function closeDetail() {
  location.hash = libraryHash(S.view);
}

function galleryHtml(pics, i) {
  if (!pics.length) return "";
  const arrows = pics.length > 1 ? html`<button class="icon-btn gal-prev" data-action="img" data-step="-1">${icon("left")}</button><button class="icon-btn gal-next" data-action="img" data-step="1">${icon("right")}</button>` : "";
  const thumbs = pics.length > 1 ? html`<div class="thumbs">${pics.map((src, k) => html`<button class="thumb-btn${k === i ? " active" : ""}" data-action="img" data-to="${k}"><img src="${media(src)}" alt=""></button>`)}</div>` : "";
  return html`<div class="detail-media"><div class="gallery"><img class="gallery-main" src="${media(pics[i])}" alt="">
      ${arrows}<span class="gal-pos">${i + 1} / ${pics.length}</span></div>${thumbs}</div>`;
}

export function detailHtml() {
  const p = S.bySlug.get(S.detail.slug);
  if (!p) {
    return html`<div class="overlay" data-action="overlay"><div class="dialog detail"><div class="dialog-head"><h3>${t("detail_title")}</h3>${closeBtn("close-detail")}</div>
      <div class="dialog-body"><p class="muted">${S.catalog ? t("empty_title") : t("online_loading")}</p></div></div></div>`;
  }
  const pics = gallery(p);
  const i = Math.min(S.detail.img, Math.max(0, pics.length - 1));
  const hint = p.removed ? t("removed_note") : p.ready ? t("flash_hint") : p.downloadable ? t("not_ready") : t("no_firmware");
  const fw = p.firmware || {};
  const sha = fw.sha256 ? ` · SHA-256 ${String(fw.sha256).slice(0, 16)}…` : "";
  const tabs = [["intro", t("tab_intro")], ["usage", t("tab_usage")], ["changelog", t("tab_changelog")], ["comments", t("tab_comments")]];
  const body = { intro: p.description, usage: p.instructions, changelog: p.changelog }[S.detail.tab];
  const tabBody = S.detail.tab === "comments" ? commentsBody(p.slug) : prose(pick(body));
  return html`<div class="overlay" data-action="overlay"><div class="dialog detail" role="dialog" aria-label="${pick(p.title)}">
    <div class="dialog-head">${authorHtml(p.author)}${closeBtn("close-detail")}</div>
    <div class="dialog-body detail-body${pics.length ? "" : " no-media"}">${galleryHtml(pics, i)}
    <div class="detail-info"><h2 class="detail-title">${pick(p.title)}${isMotionOnly(p) ? html` <span class="chip violet">${t("motion_only")}</span>` : ""}</h2>
    <div class="row wrap install-row">${installButton(p, true)}${wirelessButtonHtml(p)}
      <button class="btn" data-action="reveal-play" data-slug="${p.slug}">${revealLabel()}</button>
      <button class="btn" data-action="open-web" data-slug="${p.slug}">${t("open_web")}</button></div>
    <p class="hint${p.removed ? " warn" : ""}">${hint}</p>
    ${engagementButtons(p)}
    <p class="fw-line muted">${t("firmware")} ${fmtBytes(fw.size)}${sha} · ${categoryLabel(S.catalog, p.category)}</p>
    <div class="tabs small">${tabs.map(([k, label]) => html`<button class="tab${S.detail.tab === k ? " active" : ""}" data-action="detail-tab" data-tab="${k}">${label}</button>`)}</div>
    <div class="prose">${tabBody}</div></div></div></div></div>`;
}

export const actions = {
  "close-detail": () => closeDetail(),
  img: (el) => {
    const p = S.bySlug.get(S.detail.slug);
    if (!p) return;
    const n = gallery(p).length;
    if (!n) return;
    const d = el.dataset;
    patch(S.detail, { img: d.to !== undefined ? Number(d.to) : (S.detail.img + Number(d.step) + n) % n });
    renderModal();
  },
  "detail-tab": (el) => {
    patch(S.detail, { tab: el.dataset.tab });
    renderModal();
  },
  "reveal-play": (el) => api("reveal", { target: "play", slug: el.dataset.slug }).catch(showError),
  "open-web": (el) => api("open-web", { slug: el.dataset.slug }).catch(showError),
};

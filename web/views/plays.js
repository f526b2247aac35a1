// The Plays page ("#/"): sidebar, banner, featured row, tabs, search, device
// filter, sort and the grid of cards that grows 60 at a time.
import { authorBadge, categoryLabel, categoryName, featured, filterPlays, filtersActive, isMotionOnly,
  updatedDays } from "../lib/catalog.js";
import { fmtNum, media } from "../lib/format.js";
import { html } from "../lib/html.js";
import { libraryHash } from "../lib/routes.js";
import { pick, t } from "../texts/index.js";
import { icon } from "../shell/dom.js";
import { loadCatalog } from "../shell/poll.js";
import { hashDrawn, render } from "../shell/router.js";
import { S, patch } from "../shell/store.js";
import { renderTopbar } from "../shell/topbar.js";

// The last filtered list, kept while the view and the catalog are the same:
// a memo of filterPlays, local to this page.
let memo = null;

export function filtered() {
  if (!S.catalog) return [];
  const key = JSON.stringify(S.view);
  if (!memo || memo.key !== key || memo.catalog !== S.catalog) {
    memo = { key, catalog: S.catalog, list: filterPlays(S.catalog, S.topicSets, S.view) };
  }
  return memo.list;
}

export function page() {
  if (!S.catalog) {
    if (S.catalogLoading || !S.catalogError) {
      return html`<div class="center-page"><div class="spinner big"></div><p>${t("online_loading")}</p></div>`;
    }
    return html`<div class="center-page"><h2>${t("online_err_title")}</h2><p class="muted">${t("online_err_sub")}</p>
      <p class="error-text">${S.catalogError}</p>
      <div class="row"><button class="btn primary" data-action="refresh-catalog">${t("retry")}</button>
      <a class="btn" href="#/settings">${t("open_settings")}</a></div></div>`;
  }
  return html`<div class="plays-layout">${sidebarHtml()}<div class="plays-main">${bannerHtml()}${headHtml()}
    <div id="featured-wrap"${filtersActive(S.view) ? " hidden" : ""}>${featuredHtml()}</div>
    ${tabsHtml()}${toolbarHtml()}<p id="result-line" class="muted result-line">${resultLine()}</p>
    <div id="grid" class="grid">${gridCards()}</div><div id="sentinel"></div></div></div>`;
}

export function afterRender() {
  watchSentinel();
}

function sidebarHtml() {
  const cat = S.catalog;
  const live = cat.plays.filter((p) => !p.removed);
  const counts = new Map();
  for (const p of live) counts.set(p.category, (counts.get(p.category) || 0) + 1);
  const item = (key, iconText, label, n) =>
    html`<button class="side-item${S.view.cat === key ? " active" : ""}" data-action="cat" data-cat="${key}"><span class="side-icon">${iconText}</span><span class="side-label">${label}</span><span class="side-count">${n}</span></button>`;
  const topics = cat.topics.length ? html`<h3>${t("topics")}</h3>${cat.topics.map((tp) =>
    item("topic:" + tp.key, tp.key === "must-play" ? "★" : "#", pick(tp.name) || tp.key, (tp.ids || []).length))}` : "";
  return html`<aside class="sidebar"><h3>${t("sidebar_title")}</h3>${item("all", "◎", t("all_plays"), live.length)}${
    cat.categories.map((c) => item(c.key, c.icon || "•", categoryName(c), counts.get(c.key) || 0))}${topics}</aside>`;
}

function bannerHtml() {
  const sv = S.server;
  if (sv.sync.running && sv.sync.phase === "firmware") {
    return html`<div class="banner"><span>${t("browse_while")}</span><button class="btn small" data-action="open-sync">${t("sync_running")}</button></div>`;
  }
  if (sv.library.hasIndex && !sv.sync.running && !sv.library.complete) {
    return html`<div class="banner amber"><span>${t("banner_incomplete")}</span><button class="btn small" data-action="start-sync">${t("continue_update")}</button></div>`;
  }
  return "";
}

function headHtml() {
  const n = S.catalog.plays.filter((p) => !p.removed).length;
  const refresh = S.server.library.hasIndex ? "" :
    html`<button class="btn small" data-action="refresh-catalog"${S.catalogLoading ? " disabled" : ""}>${t("refresh_online")}</button>`;
  return html`<div class="page-head"><div><h2>${t("hero_title")} <span class="count">${t("hero_count", n)}</span></h2>
    <p class="muted">${t("hero_sub")}</p></div>${refresh}</div>`;
}

function featuredHtml() {
  const list = featured(S.catalog, S.byId);
  if (!list.length) return "";
  const cards = list.map((p) => html`<button class="feat-card" data-action="open-play" data-slug="${p.slug}">
    <img src="${media(p.cover || p.thumb)}" alt="" loading="lazy"><span class="feat-badge">${t("featured_badge")}</span>
    <span class="feat-title">${pick(p.title)}</span></button>`);
  return html`<section class="featured"><div class="section-head"><div><span class="kicker">${t("featured_kicker")}</span><h3>${t("featured")}</h3></div>
    <div class="row"><button class="icon-btn" data-action="rail" data-dir="-1" aria-label="‹">${icon("left")}</button><button class="icon-btn" data-action="rail" data-dir="1" aria-label="›">${icon("right")}</button></div></div>
    <div class="rail" id="rail">${cards}</div></section>`;
}

function tabsHtml() {
  const topics = S.catalog.topics.filter((tp) => tp.key !== "must-play");
  if (!topics.length) return "";
  const tab = (key, label) => html`<button class="tab${S.view.tab === key ? " active" : ""}" data-action="tab" data-tab="${key}">${label}</button>`;
  return html`<div class="tabs">${tab("all", t("tab_all"))}${topics.map((tp) => tab(tp.key, pick(tp.name) || tp.key))}</div>`;
}

function toolbarHtml() {
  const v = S.view;
  const seg = (action, attr, cur, items) => html`<div class="seg">${items.map(([k, label]) =>
    html`<button class="${cur === k ? "active" : ""}" data-action="${action}" data-${attr}="${k}">${label}</button>`)}</div>`;
  return html`<div class="toolbar"><label class="search">${icon("search")}<input id="search" type="search" value="${v.q}" placeholder="${t("search_ph")}" autocomplete="off"></label>
    ${seg("device-filter", "device", v.device, [["all", t("dev_filter_all")], ["motion", t("dev_filter_motion")], ["standard", t("dev_filter_standard")]])}
    ${seg("sort", "sort", v.sort, [["newest", t("sort_newest")], ["downloads", t("sort_downloads")], ["hearts", t("sort_hearts")], ["comments", t("sort_comments")]])}</div>`;
}

function resultLine() {
  return filtersActive(S.view) ? t("results", filtered().length) : "";
}

function gridCards() {
  const list = filtered();
  if (!list.length) return html`<div class="empty"><h3>${t("empty_title")}</h3><p class="muted">${t("empty_sub")}</p></div>`;
  return html`${list.slice(0, S.limit).map(cardHtml)}`;
}

// The author's picture over a letter badge: a picture that fails to load
// (hidden by the error listener) leaves the badge.
export function avatarHtml(author) {
  const { letter, tone } = authorBadge((author && author.name) || "");
  const picture = author && author.avatar ? html`<img src="${media(author.avatar)}" alt="">` : "";
  return html`<span class="avatar letter tone${tone}">${letter}${picture}</span>`;
}

export function authorHtml(author) {
  return html`<div class="card-author">${avatarHtml(author)}<span>${(author && author.name) || ""}</span></div>`;
}

function updatedLabel(p) {
  const days = updatedDays(p.updatedAt);
  if (days === null) return "";
  const text = days === 0 ? t("updated_today") : days === 1 ? t("updated_yesterday") : t("updated_days", days);
  return html`<span class="updated">${text}</span>`;
}

function cardHtml(p) {
  const chips = [];
  if (p.removed) chips.push(html`<span class="chip red">${t("removed")}</span>`);
  else if (p.category) chips.push(html`<span class="chip">${categoryLabel(S.catalog, p.category)}</span>`);
  if (isMotionOnly(p)) chips.push(html`<span class="chip violet">${t("motion_badge")}</span>`);
  return html`<article class="card${p.removed ? " is-removed" : ""}" data-action="open-play" data-slug="${p.slug}">
    <div class="thumb"><img src="${media(p.thumb || p.cover)}" alt="" loading="lazy"><div class="chips">${chips}</div>${updatedLabel(p)}</div>
    <div class="card-body"><h4 class="card-title">${pick(p.title)}</h4><p class="card-desc">${pick(p.description)}</p>
    ${authorHtml(p.author)}
    <div class="card-foot"><span class="stats"><span>${icon("download")}${fmtNum(p.downloads)}</span><span>${icon("heart")}${fmtNum(p.hearts)}</span><span>${icon("comment")}${fmtNum(p.comments)}</span></span>
    ${installButton(p, false)}</div></div></article>`;
}

// The install button of a card or of the detail: disabled without firmware.
export function installButton(p, inDetail) {
  const size = inDetail ? "" : "small ";
  const place = inDetail ? "detail" : "card";
  if (!p.ready && !p.downloadable) {
    return html`<button class="btn ${size}disabled-btn" data-install-slug="${p.slug}" data-install-place="${place}" disabled>${t("no_fw_btn")}</button>`;
  }
  const title = p.ready ? "" : html` title="${t("not_ready")}"`;
  return html`<button class="btn ${size}${p.ready ? "primary" : "soft"}" data-install-slug="${p.slug}" data-install-place="${place}" data-action="flash" data-slug="${p.slug}"${title}>${inDetail ? icon("usb") : ""}${inDetail ? t("flash_device") : t("install")}</button>`;
}

export function redrawInstallButtons(slug) {
  const p = S.bySlug.get(slug);
  if (!p) return;
  for (const el of document.querySelectorAll("[data-install-slug]")) {
    if (el.dataset.installSlug === slug) el.outerHTML = installButton(p, el.dataset.installPlace === "detail");
  }
}

function redrawGrid() {
  const grid = document.getElementById("grid");
  if (!grid) return;
  grid.innerHTML = gridCards();
  const line = document.getElementById("result-line");
  if (line) line.textContent = resultLine();
  const feat = document.getElementById("featured-wrap");
  if (feat) feat.hidden = filtersActive(S.view);
}

// The observer of the element below the grid; one for the page on screen.
let sentinelObserver = null;

function watchSentinel() {
  if (sentinelObserver) sentinelObserver.disconnect();
  const el = document.getElementById("sentinel");
  if (!el) return;
  sentinelObserver = new IntersectionObserver((entries) => {
    if (!entries.some((e) => e.isIntersecting)) return;
    const list = filtered();
    if (S.limit >= list.length) return;
    const from = S.limit;
    patch(S, { limit: S.limit + 60 });
    document.getElementById("grid").insertAdjacentHTML("beforeend", String(html`${list.slice(from, S.limit).map(cardHtml)}`));
    // Still in view: grow again on the next frame.
    sentinelObserver.unobserve(el);
    requestAnimationFrame(() => sentinelObserver && sentinelObserver.observe(el));
  }, { rootMargin: "0px 0px 600px 0px" });
  sentinelObserver.observe(el);
}

function setView(changes) {
  location.hash = libraryHash({ ...S.view, ...changes });
}

// The search waits for a pause in typing; local to the search field.
let searchTimer = 0;

function searchTyped(el) {
  clearTimeout(searchTimer);
  const value = el.value;
  searchTimer = setTimeout(() => {
    patch(S, { view: { ...S.view, q: value }, limit: 60 });
    history.replaceState(null, "", libraryHash(S.view));
    hashDrawn();
    redrawGrid();
    renderTopbar();
  }, 160);
}

export const actions = {
  cat: (el) => setView({ cat: el.dataset.cat }),
  tab: (el) => setView({ tab: el.dataset.tab }),
  "device-filter": (el) => setView({ device: el.dataset.device }),
  sort: (el) => setView({ sort: el.dataset.sort }),
  "open-play": (el, ev) => {
    // Buttons inside a card do their own thing.
    const inner = ev.target.closest("[data-action]");
    if (inner && inner !== el && inner.dataset.action !== "open-play") return;
    location.hash = "#/play/" + encodeURIComponent(el.dataset.slug);
  },
  rail: (el) => {
    const rail = document.getElementById("rail");
    if (rail) rail.scrollBy({ left: Number(el.dataset.dir) * rail.clientWidth, behavior: "smooth" });
  },
  "refresh-catalog": async () => {
    patch(S, { catalogError: "", catalogLoading: true });
    render();
    await loadCatalog(true);
    render();
  },
};

export const fields = { input: { search: searchTyped } };

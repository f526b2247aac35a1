// The Me tab ("#/me"): the application update banner, the account, the
// tiles of the user's lists, messages and the links to settings and the
// site's pages. The lists themselves are views/me-lists.js.
import { fmtNum } from "../lib/format.js";
import { html } from "../lib/html.js";
import { getLanguage } from "../lib/lang.js";
import { t } from "../texts/index.js";
import { displayName, siteUrl } from "../shell/community.js";
import { icon } from "../shell/dom.js";
import { C, S, patch } from "../shell/store.js";
import { ME_LISTS, loadMeList, meListHtml, signInPanel } from "./me-lists.js";

export function page(route) {
  return route.list && ME_LISTS.includes(route.list) ? meListHtml(route.list) : homeHtml();
}

// Each opening of a list loads it once.
export function afterRender(route) {
  if (!route.list || !ME_LISTS.includes(route.list)) { elsewhere(); return; }
  if (!C.user) return;
  if (C.me.hash !== location.hash || (!C.me.items && !C.me.loading && !C.me.error)) {
    patch(C.me, { hash: location.hash });
    loadMeList(route.list);
  }
}

export function elsewhere() {
  patch(C.me, { hash: "" });
}

function appUpdateBanner() {
  const d = S.appUpdate.data;
  if (!d || !d.available) return "";
  return html`<div class="banner amber"><span>${t("app_update_found", d.latestVersion || "")}</span>
    <a class="btn small" href="#/settings">${t("nav_settings")}</a></div>`;
}

function accountPanel() {
  const u = C.user;
  if (u === undefined) return html`<section class="panel"><p class="muted">${t("me_loading")}</p></section>`;
  if (!u) return signInPanel();
  const name = displayName(u);
  const avatar = u.avatarUrl ? html`<img class="avatar big" src="${siteUrl(u.avatarUrl)}" alt="">`
    : html`<span class="avatar letter big tone1">${(Array.from(name)[0] || "?").toUpperCase()}</span>`;
  return html`<section class="panel me-account">${avatar}<div class="me-who"><b class="me-name">${name}</b>
    <span class="muted">${u.maskedPhone || u.email || ""} · ${t("followers")} ${fmtNum(u.followers)}</span></div>
    <a href="#" class="linkish" data-action="open-site" data-target="account">${t("me_profile")} ›</a></section>`;
}

function tile(list, key) {
  return C.user ? html`<a class="tile purple" href="#/me/${list}"><b>${t(key)}</b></a>`
    : html`<button class="tile purple" data-action="login"><b>${t(key)}</b></button>`;
}

function appUpdateRow() {
  const u = S.appUpdate;
  let right;
  if (u.checking) right = t("app_update_checking");
  else if (u.data && u.data.available) right = html`<span class="chip amber">v${u.data.latestVersion || ""}</span>`;
  else if (u.checked) right = t("app_update_latest");
  else right = "v" + S.server.version;
  return html`<button class="link-row" data-action="check-app-update"><span>${t("app_update_check")}</span><span class="muted">${right}</span></button>`;
}

function homeHtml() {
  const signed = !!C.user;
  const badge = signed && C.unread ? html`<span class="badge">${C.unread > 99 ? "99+" : C.unread}</span>` : "";
  const messages = signed ? html`<a class="panel link-row" href="#/me/messages"><span>${t("me_messages")}</span>${badge}${icon("right")}</a>`
    : html`<button class="panel link-row" data-action="login"><span>${t("me_messages")}</span>${icon("right")}</button>`;
  const en = getLanguage() !== "zh";
  const site = (target, title, sub) => html`<button class="link-row" data-action="open-site" data-target="${target}"><span>${title}${sub ? html`<small class="muted">${sub}</small>` : ""}</span>${icon("right")}</button>`;
  const rows = [
    signed ? site("account", t("me_account"), t("me_account_sub")) : "",
    html`<a class="link-row" href="#/settings"><span>${t("nav_settings")}<small class="muted">${t("me_settings_sub")}</small></span>${icon("right")}</a>`,
    appUpdateRow(),
    site(en ? "terms-en" : "terms", t("terms_title")),
    site(en ? "privacy-en" : "privacy", t("privacy_title")),
    signed ? html`<button class="link-row danger" data-action="sign-out"><span>${t("sign_out")}</span></button>` : "",
  ];
  return html`<div class="me-page narrow"><h2>${t("me_title")}</h2>${appUpdateBanner()}${accountPanel()}
    <div class="tiles four">${tile("mine", "me_mine")}${tile("fav", "me_fav")}${tile("likes", "me_likes")}${tile("history", "me_history")}</div>
    ${messages}<section class="panel me-rows">${rows}</section></div>`;
}

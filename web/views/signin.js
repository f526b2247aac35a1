// The sign-in dialog: a code by mobile number or e-mail, the country
// picker, the terms box; also signing out.
import { html } from "../lib/html.js";
import { getLanguage } from "../lib/lang.js";
import { PHONE_COUNTRIES, countryGroups, countryOf, englishName, normalisePhone, searchCountries,
  validEmail } from "../lib/phone.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { cm, displayName, failText, refreshMe, signedOut, dropMeList } from "../shell/community.js";
import { closeModal, openModal, updateModal } from "../shell/dialogs.js";
import { showError, toast } from "../shell/dom.js";
import { render } from "../shell/router.js";
import { C, S, newLoginDialog, patch } from "../shell/store.js";
import { loadEngagement } from "./engagement.js";

export function openLogin() {
  openModal("account");
}

// True when signed in; otherwise asks to sign in.
export function requireLogin() {
  if (C.user) return true;
  toast(t("need_login"));
  openLogin();
  return false;
}

export function dialogTitle() {
  return t("login_title");
}

function countryRow(e) {
  const name = getLanguage() === "zh" ? e[2] : englishName(e[0]);
  return html`<button class="cc-row${C.dlg.country === e[0] ? " chosen" : ""}" data-action="cc-pick" data-cc="${e[0]}"><span>${name}</span><span class="muted">+${e[1]}</span></button>`;
}

function countryList() {
  const found = searchCountries(C.dlg.search);
  if (found) return found.length ? html`${found.map(countryRow)}` : html`<p class="muted">${t("cc_none")}</p>`;
  return html`${countryGroups(getLanguage()).map(([head, list]) => html`${head ? html`<h4 class="cc-head">${head}</h4>` : ""}${list.map(countryRow)}`)}`;
}

export function dialogBody() {
  const d = C.dlg;
  if (d.picker) {
    return html`<div class="cc-picker"><div class="row"><button class="btn small" data-action="cc-close">‹ ${t("back")}</button><b>${t("cc_title")}</b></div>
      <input id="cc-search" class="input" type="search" value="${d.search}" placeholder="${t("cc_search")}" autocomplete="off">
      <div class="cc-list" id="cc-list">${countryList()}</div></div>`;
  }
  const host = String((S.server && S.server.origin) || "").replace(/^https?:\/\//, "");
  const entry = countryOf(d.country) || PHONE_COUNTRIES[0];
  const seg = (ch, label) => html`<button class="${d.channel === ch ? "active" : ""}" data-action="login-channel" data-channel="${ch}">${t(label)}</button>`;
  const who = d.channel === "phone"
    ? html`<div class="phone-row"><button class="btn cc-btn" data-action="cc-open">+${entry[1]} ▾</button>
       <input id="login-phone" class="input" type="tel" value="${d.phone}" placeholder="${t("ph_phone")}" autocomplete="tel"></div>`
    : html`<input id="login-email" class="input" type="email" value="${d.email}" placeholder="${t("ph_email")}" autocomplete="email">`;
  const sendLabel = d.sending ? t("sending") : d.cooldown > 0 ? `${d.cooldown}s` : t("send_code");
  const en = getLanguage() !== "zh";
  return html`<div class="login"><p class="login-hero"><b>${t("login_hero1")}</b></p><p class="muted">${t("login_hero2")}</p>
    <p class="muted">${t("login_same", host)}</p>
    <div class="seg">${seg("email", "by_email")}${seg("phone", "by_phone")}</div>${who}
    <div class="code-row"><input id="login-code" class="input" type="text" inputmode="numeric" maxlength="6" value="${d.code}"
      placeholder="${t(d.channel === "phone" ? "sms_code" : "email_code")}" autocomplete="one-time-code">
      <button class="btn" data-action="send-code"${d.busy || d.sending || d.cooldown > 0 ? " disabled" : ""}>${sendLabel}</button></div>
    <p class="error-text" id="login-error">${d.error}</p>
    <button class="btn primary wide" data-action="do-login"${d.busy ? " disabled" : ""}>${t("submit_login")}</button>
    <label class="agree"><input type="checkbox" id="login-terms"${d.agreed ? " checked" : ""}> <span>${t("agree_pre")}
      <a href="#" data-action="open-site" data-target="${en ? "terms-en" : "terms"}">${t("terms")}</a> ${t("and")}
      <a href="#" data-action="open-site" data-target="${en ? "privacy-en" : "privacy"}">${t("privacy")}</a>${t("agree_post")}</span></label></div>`;
}

function redraw() {
  if (S.modal === "account") updateModal();
}

function target() {
  const d = C.dlg;
  return d.channel === "phone" ? normalisePhone(d.phone, d.country) : validEmail(d.email);
}

function badTarget() {
  return t(C.dlg.channel === "phone" ? "bad_phone" : "bad_email");
}

function locale() {
  return getLanguage() === "zh" ? "zh" : "en";
}

// The send button's cooldown, counted down once a second; local to it.
let cooldownTimer = 0;

function startCooldown() {
  patch(C.dlg, { cooldown: 60 });
  clearInterval(cooldownTimer);
  cooldownTimer = setInterval(() => {
    patch(C.dlg, { cooldown: Math.max(0, C.dlg.cooldown - 1) });
    if (!C.dlg.cooldown) clearInterval(cooldownTimer);
    redraw();
  }, 1000);
}

async function sendCode() {
  const d = C.dlg;
  if (d.busy || d.sending || d.cooldown > 0) return;
  const to = target();
  if (!to) { patch(d, { error: badTarget() }); redraw(); return; }
  patch(d, { sending: true, error: "" });
  redraw();
  try {
    const r = await cm("POST", "/api/auth/code-login/verification-code/request", { [d.channel]: to, channel: d.channel, locale: locale() });
    toast((r && typeof r.message === "string" && r.message) || t("code_sent"));
    startCooldown();
  } catch (e) {
    patch(d, { error: failText(e) });
  }
  patch(d, { sending: false });
  redraw();
}

async function signIn() {
  const d = C.dlg;
  if (d.busy) return;
  const to = target();
  let problem = "";
  if (!to) problem = badTarget();
  else if (!/^\d{6}$/.test(d.code.trim())) problem = t("bad_code");
  else if (!d.agreed) problem = t("must_agree");
  if (problem) { patch(d, { error: problem }); redraw(); return; }
  patch(d, { busy: true, error: "" });
  redraw();
  try {
    const r = await cm("POST", "/api/auth/code-login", {
      [d.channel]: to, channel: d.channel, verification_code: d.code.trim(), terms_accepted: true, locale: locale(),
    });
    patch(C, { user: r && r.user && typeof r.user === "object" ? r.user : C.user, unread: undefined, eng: {} });
    dropMeList();
    await refreshMe();
    patch(C, { dlg: { ...newLoginDialog(d.channel, d.country), cooldown: d.cooldown } });
    closeModal();
    toast(t("welcome_back", displayName(C.user)));
    const p = S.detail.slug && S.bySlug.get(S.detail.slug);
    if (p) loadEngagement(p);
    return;
  } catch (e) {
    patch(d, { error: failText(e) });
  } finally {
    patch(d, { busy: false });
  }
  redraw();
}

// Enter in a field of the dialog signs in, unless the picker is open.
function enter(el, ev) {
  if (S.modal !== "account" || C.dlg.picker) return;
  ev.preventDefault();
  signIn();
}

export const actions = {
  login: () => openLogin(),
  "login-channel": (el) => {
    const d = C.dlg;
    if (d.channel === el.dataset.channel) return;
    patch(C, { dlg: { ...newLoginDialog(el.dataset.channel, d.country), agreed: d.agreed, cooldown: d.cooldown } });
    redraw();
  },
  "cc-open": () => { patch(C.dlg, { picker: true, search: "" }); redraw(); },
  "cc-close": () => { patch(C.dlg, { picker: false }); redraw(); },
  "cc-pick": (el) => { patch(C.dlg, { country: el.dataset.cc, picker: false }); redraw(); },
  "send-code": () => sendCode(),
  "do-login": () => signIn(),
  "sign-out": async () => {
    try { await cm("POST", "/api/auth/logout", {}); } catch { /* signed out here whatever the site says */ }
    signedOut();
    toast(t("signed_out"));
    render();
  },
  "open-site": (el) => api("open-site", { target: el.dataset.target }).catch(showError),
};

export const fields = {
  input: {
    "login-phone": (el) => patch(C.dlg, { phone: el.value }),
    "login-email": (el) => patch(C.dlg, { email: el.value }),
    "login-code": (el) => patch(C.dlg, { code: el.value }),
    "cc-search": (el) => {
      patch(C.dlg, { search: el.value });
      const list = document.getElementById("cc-list");
      if (list) list.innerHTML = countryList();
    },
  },
  change: { "login-terms": (el) => patch(C.dlg, { agreed: el.checked }) },
  enter: { "login-phone": enter, "login-email": enter, "login-code": enter },
};

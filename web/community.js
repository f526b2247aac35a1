"use strict";
// The community member features: code sign-in by mobile number or e-mail,
// likes, saves, view counting, comments and reviews on a play's detail,
// install history, and the Me tab with its lists. Every site call goes
// through the application's community proxy, which keeps the session.

Object.assign(I18N.zh, {
  sign_in: "登录", sign_out: "退出登录", signed_out: "已退出登录", back: "返回",
  login_title: "登录", login_hero1: "登录 Kestrel 玩法社区", login_hero2: "点赞、收藏和评论玩法，记录安装历史。",
  login_same: (host) => `与 ${host} 是同一个账号。`,
  by_email: "邮箱登录", by_phone: "手机号登录", ch_phone: "手机号", ch_email: "邮箱",
  ph_phone: "手机号", ph_email: "邮箱地址", sms_code: "短信验证码", email_code: "邮箱验证码", ph_code: "6 位验证码",
  send_code: "获取验证码", sending: "发送中…", code_sent: "验证码已发送",
  bad_phone: "请输入有效的手机号，或带国家区号的完整号码。", bad_email: "请输入有效的邮箱地址。",
  bad_code: "请输入 6 位数字验证码。", must_agree: "请先阅读并同意用户协议和隐私政策。",
  agree_pre: "我已阅读并同意", terms: "用户协议", and: "和", privacy: "隐私政策", agree_post: "。新账号会在首次登录时创建。",
  cc_title: "选择国家或地区", cc_search: "搜索国家、地区或区号", cc_none: "没有找到",
  submit_login: "登录", welcome_back: (name) => `欢迎回来，${name}`, need_login: "请先登录",
  like: "喜欢", liked: "已喜欢", fav: "收藏", faved: "已收藏",
  tab_comments: "评论", comments_empty: "还没有评论，来写第一条吧。", comments_loading: "正在加载评论…",
  c_review: "评价", c_suggestion: "建议", c_ph: "说说你的看法…", c_send: "发布", c_sending: "发布中…",
  c_rating: "评分", c_need_rating: "请先选择评分。", c_need_body: "请输入内容。", c_posted: "已发布",
  c_pending_note: "已发送，审核通过后显示。", c_pending: "审核中", c_reply: "回复", c_replying: (name) => `回复 ${name}`,
  c_cancel: "取消", c_delete: "删除", c_deleted: "已删除", c_author: "作者", c_confirm_delete: "删除这条评论吗？",
  c_login_to_comment: "登录后即可发表评论。", c_avg: (avg, n) => `${avg} 分 · ${n} 人评分`,
  c_rate_limited: "操作太频繁，请稍后再试。",
  me_title: "我的", me_loading: "正在加载…", me_signin_title: "登录社区账号", me_signin_lead: "登录后可以点赞、收藏、评论，并查看安装历史。",
  followers: "粉丝", me_profile: "个人主页", me_messages: "消息", me_mine: "我的投稿", me_fav: "收藏", me_likes: "喜欢",
  me_history: "安装历史", me_account: "账号设置", me_account_sub: "在网站上修改资料和密码", me_settings_sub: "玩法目录、语言和地区",
  terms_title: "用户协议", privacy_title: "隐私政策", me_empty: "这里还没有内容。", me_unavailable: "已不可用",
  has_update: "有更新", msg_read_all: "全部已读", msg_system: "系统消息",
  mine_note: "投稿和修改请在网站的创作者中心进行。", creator_center: "创作者中心",
  sub_pending: "审核中", sub_approved: "已通过", sub_published: "已发布", sub_rejected: "未通过", sub_draft: "草稿", sub_withdrawn: "已撤回",
});

Object.assign(I18N.en, {
  sign_in: "Sign in", sign_out: "Sign out", signed_out: "Signed out", back: "Back",
  login_title: "Sign in", login_hero1: "Sign in to the Kestrel community", login_hero2: "Like, save and comment on plays and keep your install history.",
  login_same: (host) => `Same account as ${host}.`,
  by_email: "E-mail", by_phone: "Mobile number", ch_phone: "Mobile number", ch_email: "E-mail",
  ph_phone: "Mobile number", ph_email: "E-mail address", sms_code: "SMS code", email_code: "E-mail code", ph_code: "6-digit code",
  send_code: "Send code", sending: "Sending…", code_sent: "Code sent",
  bad_phone: "Enter a valid mobile number, or the full number with its country code.", bad_email: "Enter a valid e-mail address.",
  bad_code: "Enter the 6-digit code.", must_agree: "Please read and agree to the Terms of Service and Privacy Policy first.",
  agree_pre: "I have read and agree to the", terms: "Terms of Service", and: "and", privacy: "Privacy Policy",
  agree_post: ". New accounts are created on first sign-in.",
  cc_title: "Country or region", cc_search: "Search country, region or code", cc_none: "No match",
  submit_login: "Sign in", welcome_back: (name) => `Welcome back, ${name}`, need_login: "Please sign in first",
  like: "Like", liked: "Liked", fav: "Save", faved: "Saved",
  tab_comments: "Comments", comments_empty: "No comments yet. Be the first.", comments_loading: "Loading comments…",
  c_review: "Review", c_suggestion: "Suggestion", c_ph: "Share your thoughts…", c_send: "Post", c_sending: "Posting…",
  c_rating: "Rating", c_need_rating: "Choose a rating first.", c_need_body: "Write something first.", c_posted: "Posted",
  c_pending_note: "Sent. It will show once it is approved.", c_pending: "In review", c_reply: "Reply",
  c_replying: (name) => `Replying to ${name}`, c_cancel: "Cancel", c_delete: "Delete", c_deleted: "Deleted",
  c_author: "Author", c_confirm_delete: "Delete this comment?", c_login_to_comment: "Sign in to comment.",
  c_avg: (avg, n) => `${avg} · ${n} ratings`, c_rate_limited: "Too many requests. Try again in a moment.",
  me_title: "Me", me_loading: "Loading…", me_signin_title: "Sign in to the community",
  me_signin_lead: "Signed in, you can like, save and comment on plays and see your install history.",
  followers: "Followers", me_profile: "Profile", me_messages: "Messages", me_mine: "My submissions", me_fav: "Saved",
  me_likes: "Liked", me_history: "Install history", me_account: "Account settings", me_account_sub: "Change your profile and password on the site",
  me_settings_sub: "Library folder, language and region", terms_title: "Terms of Service", privacy_title: "Privacy Policy",
  me_empty: "Nothing here yet.", me_unavailable: "Unavailable", has_update: "Update available",
  msg_read_all: "Mark all read", msg_system: "System message",
  mine_note: "Submit and edit plays in the creator center on the site.", creator_center: "Creator center",
  sub_pending: "In review", sub_approved: "Approved", sub_published: "Published", sub_rejected: "Not approved",
  sub_draft: "Draft", sub_withdrawn: "Withdrawn",
});

const ME_LISTS = ["messages", "mine", "fav", "likes", "history"];

function newLoginDialog(channel = "phone", country = "CN") {
  return {
    channel, country, busy: false, sending: false, error: "",
    phone: "", email: "", code: "", agreed: false, cooldown: 0, picker: false, search: "",
  };
}

// Community state. `user` and `unread` are undefined while not yet known.
const C = {
  user: undefined,
  dlg: newLoginDialog(),
  unread: undefined,
  eng: {},
  comments: {},
  composer: { kind: "review", rating: 0, body: "", replyTo: null, busy: false },
  me: { list: "fav", items: null, loading: false, error: "", hash: "" },
  confirmComment: "",
};

// ---------------------------------------------------------------- site calls

class SiteError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// The proxy stands in the reason phrase for an answer that was not JSON;
// that phrase is not the site's own message.
const REASONS = {
  400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 429: "Too Many Requests",
  500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout",
};

function siteMessage(data, status) {
  if (data && typeof data === "object") {
    for (const k of ["detail", "error", "message"]) {
      const v = data[k];
      if (typeof v === "string" && v.trim() && v !== REASONS[status]) return v;
    }
  }
  return status === 429 ? t("c_rate_limited") : t("err_other");
}

async function cm(method, path, body, query = "") {
  const r = await api("community", { method, path, query, body: body === undefined ? null : body });
  const status = Number(r && r.status) || 0;
  const data = r ? r.data : undefined;
  if (status >= 400) {
    if (status === 401) markSignedOut();
    throw new SiteError(siteMessage(data, status), status);
  }
  return data;
}

function failText(e) {
  if (e instanceof SiteError) return e.message;
  return errText(e && e.code, e && e.message);
}

function markSignedOut() {
  if (C.user === null) return;
  C.user = null;
  C.unread = undefined;
  dropMeList();
  if (S.server) redrawCommunity();
}

// Forgets the open Me list so that the next opening loads it again.
function dropMeList() {
  meLoadSeq++;
  Object.assign(C.me, { items: null, loading: false, error: "", hash: "" });
}

function siteUrl(address) {
  const a = String(address || "");
  if (!a) return "";
  if (/^https?:\/\//i.test(a)) return a;
  return String((S.server && S.server.origin) || "") + (a.startsWith("/") ? a : "/" + a);
}

function displayName(u) {
  if (!u) return "";
  return u.name || u.email || u.maskedPhone || "";
}

// Redraws what shows the user: the top bar and the Me page, or the detail.
function redrawCommunity() {
  if (!S.server) return;
  if (route.page === "me") render();
  else {
    renderTopbar();
    if (S.detail.slug && !S.modal) renderModal();
  }
}

let meSeq = 0;
async function refreshMe() {
  const seq = ++meSeq;
  try {
    const d = await cm("GET", "/api/me");
    if (seq !== meSeq) return;
    C.user = (d && d.user && typeof d.user === "object") ? d.user : null;
  } catch {
    if (seq !== meSeq) return;
    if (C.user === undefined) C.user = null;
  }
  if (C.user && C.unread === undefined) loadUnread();
  redrawCommunity();
}

function requireLogin() {
  if (C.user) return true;
  toast(t("need_login"));
  openLogin();
  return false;
}

let unreadLoading = false;
async function loadUnread() {
  if (unreadLoading) return;
  unreadLoading = true;
  try {
    const d = await cm("GET", "/api/me/notifications", undefined, "category=all&status=unread&limit=30");
    C.unread = Number.isFinite(d && d.unreadCount) ? d.unreadCount : Array.isArray(d && d.notifications) ? d.notifications.length : 0;
  } catch { /* stays unknown */ }
  unreadLoading = false;
  if (route.page === "me" && !route.list) render();
}

// ---------------------------------------------------------------- phone numbers

const E164 = /^\+[1-9]\d{6,14}$/;

// The number in E.164 form, or "" when it is not a valid mobile number. A
// number typed with its own "+" or "00" wins over the chosen country.
function normalisePhone(text, country) {
  const raw = String(text ?? "");
  if (!/^[0-9+\s().-]{1,80}$/.test(raw)) return "";
  let s = raw.replace(/[\s().-]/g, "");
  if (s.startsWith("00")) s = "+" + s.slice(2);
  if (/^\+861[3-9]\d{9}$/.test(s)) return s;
  if (country === "CN") {
    const m = s.match(/^(?:86)?(1[3-9]\d{9})$/);
    if (m) return "+86" + m[1];
  }
  if (s.startsWith("+")) {
    if (s.startsWith("+86")) return "";
    return E164.test(s) ? s : "";
  }
  if (country === "CN") return "";
  const digits = s.replace(/^0+/, "");
  const entry = PHONE_COUNTRIES.find((e) => e[0] === country);
  if (!entry || !/^\d{4,}$/.test(digits)) return "";
  const full = "+" + entry[1] + digits;
  return E164.test(full) ? full : "";
}

function validEmail(text) {
  const s = String(text ?? "").trim();
  const m = s.match(/^([^\s@]+)@([^\s@]+)$/);
  if (!m) return "";
  const domain = m[2];
  const dot = domain.indexOf(".");
  if (dot <= 0 || domain.endsWith(".")) return "";
  return s;
}

function loginTarget() {
  const d = C.dlg;
  return d.channel === "phone" ? normalisePhone(d.phone, d.country) : validEmail(d.email);
}

// ---------------------------------------------------------------- country picker

let regionNames = null;
try { regionNames = new Intl.DisplayNames(["en"], { type: "region" }); } catch { regionNames = null; }

function englishName(iso) {
  if (!regionNames) return iso;
  try { return regionNames.of(iso) || iso; } catch { return iso; }
}

function fold(s) {
  return String(s || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
}

// Rows of the picker: [heading or "", entries].
function countryGroups() {
  const pinned = PHONE_COUNTRIES.slice(0, 4);
  const rest = PHONE_COUNTRIES.slice(4);
  const groups = [["", pinned]];
  if (LANG === "zh") {
    for (const e of rest) {
      const last = groups[groups.length - 1];
      if (last[0] === e[3]) last[1].push(e);
      else groups.push([e[3], [e]]);
    }
    return groups;
  }
  const named = rest.map((e) => [fold(englishName(e[0])), e]).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  for (const [name, e] of named) {
    const letter = (name[0] || "#").toUpperCase();
    const last = groups[groups.length - 1];
    if (last[0] === letter) last[1].push(e);
    else groups.push([letter, [e]]);
  }
  return groups;
}

function countryMatches(e, q) {
  return fold(englishName(e[0])).includes(q) || e[2].includes(q) || e[0].toLowerCase() === q || e[1].startsWith(q);
}

function countryRow(e) {
  const chosen = C.dlg.country === e[0];
  const name = LANG === "zh" ? e[2] : englishName(e[0]);
  return `<button class="cc-row${chosen ? " chosen" : ""}" data-action="cc-pick" data-cc="${esc(e[0])}"><span>${esc(name)}</span><span class="muted">+${esc(e[1])}</span></button>`;
}

function countryListHtml() {
  const q = fold(C.dlg.search).trim().replace(/^\+/, "");
  if (q) {
    const rows = PHONE_COUNTRIES.filter((e) => countryMatches(e, q));
    return rows.length ? rows.map(countryRow).join("") : `<p class="muted">${esc(t("cc_none"))}</p>`;
  }
  return countryGroups().map(([head, list]) => (head ? `<h4 class="cc-head">${esc(head)}</h4>` : "") + list.map(countryRow).join("")).join("");
}

// ---------------------------------------------------------------- sign-in dialog

function openLogin() {
  S.modal = "account";
  renderModal();
}

function loginBody() {
  const d = C.dlg;
  if (d.picker) {
    return `<div class="cc-picker"><div class="row"><button class="btn small" data-action="cc-close">‹ ${esc(t("back"))}</button><b>${esc(t("cc_title"))}</b></div>
      <input id="cc-search" class="input" type="search" value="${esc(d.search)}" placeholder="${esc(t("cc_search"))}" autocomplete="off">
      <div class="cc-list" id="cc-list">${countryListHtml()}</div></div>`;
  }
  const host = String((S.server && S.server.origin) || "").replace(/^https?:\/\//, "");
  const entry = PHONE_COUNTRIES.find((e) => e[0] === d.country) || PHONE_COUNTRIES[0];
  const seg = (ch, label) => `<button class="${d.channel === ch ? "active" : ""}" data-action="login-channel" data-channel="${ch}">${esc(t(label))}</button>`;
  const who = d.channel === "phone"
    ? `<div class="phone-row"><button class="btn cc-btn" data-action="cc-open">+${esc(entry[1])} ▾</button>
       <input id="login-phone" class="input" type="tel" value="${esc(d.phone)}" placeholder="${esc(t("ph_phone"))}" autocomplete="tel"></div>`
    : `<input id="login-email" class="input" type="email" value="${esc(d.email)}" placeholder="${esc(t("ph_email"))}" autocomplete="email">`;
  const sendLabel = d.sending ? t("sending") : d.cooldown > 0 ? `${d.cooldown}s` : t("send_code");
  const en = LANG !== "zh";
  return `<div class="login"><p class="login-hero"><b>${esc(t("login_hero1"))}</b></p><p class="muted">${esc(t("login_hero2"))}</p>
    <p class="muted">${esc(t("login_same", host))}</p>
    <div class="seg">${seg("email", "by_email")}${seg("phone", "by_phone")}</div>${who}
    <div class="code-row"><input id="login-code" class="input" type="text" inputmode="numeric" maxlength="6" value="${esc(d.code)}"
      placeholder="${esc(t(d.channel === "phone" ? "sms_code" : "email_code"))}" autocomplete="one-time-code">
      <button class="btn" data-action="send-code"${d.busy || d.sending || d.cooldown > 0 ? " disabled" : ""}>${esc(sendLabel)}</button></div>
    <p class="error-text" id="login-error">${esc(d.error)}</p>
    <button class="btn primary wide" data-action="do-login"${d.busy ? " disabled" : ""}>${esc(t("submit_login"))}</button>
    <label class="agree"><input type="checkbox" id="login-terms"${d.agreed ? " checked" : ""}> <span>${esc(t("agree_pre"))}
      <a href="#" data-action="open-site" data-target="${en ? "terms-en" : "terms"}">${esc(t("terms"))}</a> ${esc(t("and"))}
      <a href="#" data-action="open-site" data-target="${en ? "privacy-en" : "privacy"}">${esc(t("privacy"))}</a>${esc(t("agree_post"))}</span></label></div>`;
}

function redrawLogin() {
  if (S.modal === "account") updateModal();
}

actions.login = () => openLogin();
actions["login-channel"] = (el) => {
  const d = C.dlg;
  if (d.channel === el.dataset.channel) return;
  const fresh = newLoginDialog(el.dataset.channel, d.country);
  fresh.agreed = d.agreed;
  fresh.cooldown = d.cooldown;
  C.dlg = fresh;
  redrawLogin();
};
actions["cc-open"] = () => { C.dlg.picker = true; C.dlg.search = ""; redrawLogin(); };
actions["cc-close"] = () => { C.dlg.picker = false; redrawLogin(); };
actions["cc-pick"] = (el) => { C.dlg.country = el.dataset.cc; C.dlg.picker = false; redrawLogin(); };

document.addEventListener("input", (ev) => {
  const el = ev.target;
  const d = C.dlg;
  switch (el.id) {
    case "login-phone": d.phone = el.value; break;
    case "login-email": d.email = el.value; break;
    case "login-code": d.code = el.value; break;
    case "cc-search": {
      d.search = el.value;
      const list = document.getElementById("cc-list");
      if (list) list.innerHTML = countryListHtml();
      break;
    }
    case "c-body": C.composer.body = el.value; break;
  }
});
document.addEventListener("change", (ev) => {
  if (ev.target.id === "login-terms") C.dlg.agreed = ev.target.checked;
});
document.addEventListener("keydown", (ev) => {
  if (ev.key !== "Enter" || S.modal !== "account" || C.dlg.picker) return;
  if (["login-phone", "login-email", "login-code"].includes(ev.target.id)) {
    ev.preventDefault();
    actions["do-login"]();
  }
});

let cooldownTimer = 0;
function startCooldown() {
  C.dlg.cooldown = 60;
  clearInterval(cooldownTimer);
  cooldownTimer = setInterval(() => {
    C.dlg.cooldown = Math.max(0, C.dlg.cooldown - 1);
    if (!C.dlg.cooldown) clearInterval(cooldownTimer);
    redrawLogin();
  }, 1000);
}

function locale() { return LANG === "zh" ? "zh" : "en"; }

actions["send-code"] = async () => {
  const d = C.dlg;
  if (d.busy || d.sending || d.cooldown > 0) return;
  const target = loginTarget();
  if (!target) { d.error = t(d.channel === "phone" ? "bad_phone" : "bad_email"); redrawLogin(); return; }
  d.sending = true;
  d.error = "";
  redrawLogin();
  try {
    const r = await cm("POST", "/api/auth/code-login/verification-code/request", { [d.channel]: target, channel: d.channel, locale: locale() });
    toast((r && typeof r.message === "string" && r.message) || t("code_sent"));
    startCooldown();
  } catch (e) {
    d.error = failText(e);
  }
  d.sending = false;
  redrawLogin();
};

actions["do-login"] = async () => {
  const d = C.dlg;
  if (d.busy) return;
  const target = loginTarget();
  let problem = "";
  if (!target) problem = t(d.channel === "phone" ? "bad_phone" : "bad_email");
  else if (!/^\d{6}$/.test(d.code.trim())) problem = t("bad_code");
  else if (!d.agreed) problem = t("must_agree");
  if (problem) { d.error = problem; redrawLogin(); return; }
  d.busy = true;
  d.error = "";
  redrawLogin();
  try {
    const r = await cm("POST", "/api/auth/code-login", {
      [d.channel]: target, channel: d.channel, verification_code: d.code.trim(), terms_accepted: true, locale: locale(),
    });
    C.user = r && r.user && typeof r.user === "object" ? r.user : C.user;
    C.unread = undefined;
    dropMeList();
    C.eng = {};
    await refreshMe();
    const keep = newLoginDialog(d.channel, d.country);
    keep.cooldown = d.cooldown;
    C.dlg = keep;
    closeModal();
    toast(t("welcome_back", displayName(C.user)));
    const p = S.detail.slug && S.bySlug.get(S.detail.slug);
    if (p) loadEngagement(p);
    return;
  } catch (e) {
    d.error = failText(e);
  } finally {
    d.busy = false;
  }
  redrawLogin();
};

actions["sign-out"] = async () => {
  try { await cm("POST", "/api/auth/logout", {}); } catch { /* signed out here whatever the site says */ }
  meSeq++;
  C.user = null;
  C.eng = {};
  dropMeList();
  C.unread = undefined;
  toast(t("signed_out"));
  render();
};

actions["open-site"] = (el) => api("open-site", { target: el.dataset.target }).catch(showError);

// ---------------------------------------------------------------- engagement

function playKind(p) {
  return p.source === "official" || p.official ? "official" : "community";
}

function engOf(p) {
  let e = C.eng[p.slug];
  if (!e) {
    e = C.eng[p.slug] = { hearts: Number(p.hearts) || 0, favorites: Number(p.favorites) || 0, liked: false, saved: false, busyHeart: false, busySave: false, loading: false, loaded: false };
  }
  return e;
}

async function loadEngagement(p) {
  const e = engOf(p);
  if (e.loading) return;
  e.loading = true;
  e.loaded = true;
  const key = playKind(p) + ":" + p.slug;
  try {
    const r = await cm("GET", "/api/engagement", undefined, "targets=" + encodeURIComponent(key));
    const x = r && r.engagement && r.engagement[key];
    if (x) {
      if (Number.isFinite(x.hearts)) e.hearts = x.hearts;
      e.liked = !!x.liked;
    }
  } catch { /* offline counts stay */ }
  if (C.user && Number.isInteger(p.id)) {
    try {
      const r = await cm("GET", "/api/me/follows/play/" + p.id);
      if (r && typeof r.saved === "boolean") e.saved = r.saved;
      if (r && Number.isFinite(r.count)) e.favorites = r.count;
    } catch { /* offline counts stay */ }
  }
  e.loading = false;
  redrawEngagement(p);
}

function engagementButtons(p) {
  const e = engOf(p);
  if (!e.loaded) queueMicrotask(() => loadEngagement(p));
  const list = C.comments[p.slug] && C.comments[p.slug].list;
  const comments = list ? list.length : Number(p.comments) || 0;
  return `<div class="engage" id="engage">
    <button class="eng-btn${e.liked ? " on" : ""}" data-action="heart" data-slug="${esc(p.slug)}" title="${esc(t(e.liked ? "liked" : "like"))}">${icon("heart")}<span>${esc(fmtNum(e.hearts))}</span></button>
    <button class="eng-btn${e.saved ? " on" : ""}" data-action="favorite" data-slug="${esc(p.slug)}" title="${esc(t(e.saved ? "faved" : "fav"))}"><span class="star">${e.saved ? "★" : "☆"}</span><span>${esc(fmtNum(e.favorites))}</span></button>
    <button class="eng-btn" data-action="detail-tab" data-tab="comments" title="${esc(t("tab_comments"))}">${icon("comment")}<span>${esc(fmtNum(comments))}</span></button>
    <span class="eng-stat">${icon("download")}<span>${esc(fmtNum(p.downloads))}</span></span></div>`;
}

function redrawEngagement(p) {
  const el = document.getElementById("engage");
  if (el && S.detail.slug === p.slug) el.outerHTML = engagementButtons(p);
}

actions.heart = async (el) => {
  const p = S.bySlug.get(el.dataset.slug);
  if (!p) return;
  const e = engOf(p);
  if (e.busyHeart) return;
  e.busyHeart = true;
  const want = !e.liked;
  try {
    const r = await cm(want ? "PUT" : "DELETE", `/api/engagement/${playKind(p)}/${p.slug}/heart`);
    e.liked = r && typeof r.liked === "boolean" ? r.liked : want;
    e.hearts = r && Number.isFinite(r.hearts) ? r.hearts : Math.max(0, e.hearts + (want ? 1 : -1));
  } catch (err) {
    toast(failText(err), true);
  }
  e.busyHeart = false;
  redrawEngagement(p);
};

actions.favorite = async (el) => {
  const p = S.bySlug.get(el.dataset.slug);
  if (!p || !requireLogin()) return;
  const e = engOf(p);
  if (e.busySave) return;
  e.busySave = true;
  const want = !e.saved;
  try {
    const r = await cm(want ? "PUT" : "DELETE", "/api/me/follows/play/" + p.id);
    e.saved = r && typeof r.saved === "boolean" ? r.saved : want;
    e.favorites = r && Number.isFinite(r.count) ? r.count : Math.max(0, e.favorites + (want ? 1 : -1));
    C.me.items = null;
  } catch (err) {
    toast(failText(err), true);
  }
  e.busySave = false;
  redrawEngagement(p);
};

function recordView(p) {
  cm("POST", `/api/engagement/${playKind(p)}/${p.slug}/view`, {}).catch(() => {});
}

function recordInstall(slug) {
  const p = S.bySlug.get(slug);
  if (!C.user || !p || !Number.isInteger(p.id)) return;
  const body = { revisionId: p.revisionId ?? "", firmwareSha256: (p.firmware && p.firmware.sha256) || "" };
  C.me.items = null;
  return cm("POST", "/api/me/install-history/" + p.id, body).catch(() => {});
}

// ---------------------------------------------------------------- comments

function stars(n) {
  const k = Math.max(0, Math.min(5, Math.round(Number(n) || 0)));
  return `<span class="stars">${"★".repeat(k)}${"☆".repeat(5 - k)}</span>`;
}

function commentAvatar(c) {
  if (c.avatarUrl) return `<img class="avatar" src="${esc(siteUrl(c.avatarUrl))}" alt="">`;
  const letter = Array.from(String(c.authorName || "?"))[0].toUpperCase();
  return `<span class="avatar letter tone0">${esc(letter)}</span>`;
}

function validId(id) {
  return /^\d{1,12}$/.test(String(id));
}

function commentHtml(c, slug, isReply) {
  if (!c || typeof c !== "object") return "";
  const id = String(c.id);
  const confirming = C.confirmComment === id;
  const tags = (c.isAuthor ? `<span class="chip green">${esc(t("c_author"))}</span>` : "") +
    (c.status === "pending" ? `<span class="chip amber">${esc(t("c_pending"))}</span>` : "");
  const rating = Number(c.rating) > 0 ? stars(c.rating) : "";
  const replies = !isReply && Array.isArray(c.replies) ? c.replies.map((r) => commentHtml(r, slug, true)).join("") : "";
  const del = c.canDelete ? (confirming
    ? `<span class="notice amber">${esc(t("c_confirm_delete"))}</span><button class="linkish" data-action="comment-delete" data-id="${esc(id)}" data-confirmed="1">${esc(t("c_delete"))}</button><button class="linkish" data-action="comment-delete-cancel">${esc(t("c_cancel"))}</button>`
    : `<button class="linkish" data-action="comment-delete" data-id="${esc(id)}">${esc(t("c_delete"))}</button>`) : "";
  return `<div class="comment${isReply ? " reply" : ""}" data-comment-id="${esc(id)}">${commentAvatar(c)}<div class="comment-main">
    <div class="comment-head"><b class="c-author">${esc(c.authorName || "—")}</b>${tags}${rating}<span class="muted">${esc(fmtTime(c.createdAt))}</span></div>
    <p class="c-body">${esc(c.body)}</p>
    <div class="comment-actions"><button class="linkish${c.liked ? " on" : ""}" data-action="comment-like" data-id="${esc(id)}">${icon("heart")} ${esc(fmtNum(c.likes))}</button>
    ${isReply ? "" : `<button class="linkish" data-action="comment-reply" data-id="${esc(id)}">${esc(t("c_reply"))}</button>`}${del}</div>
    ${replies ? `<div class="replies">${replies}</div>` : ""}</div></div>`;
}

function composerHtml() {
  if (!C.user) {
    return `<div class="composer signed-out"><span>${esc(t("c_login_to_comment"))}</span><button class="btn small primary" data-action="login">${esc(t("sign_in"))}</button></div>`;
  }
  const k = C.composer;
  let head;
  if (k.replyTo) {
    head = `<p class="muted">${esc(t("c_replying", k.replyTo.name))} <a href="#" data-action="comment-cancel-reply">${esc(t("c_cancel"))}</a></p>`;
  } else {
    const seg = (kind) => `<button class="${k.kind === kind ? "active" : ""}" data-action="comment-kind" data-kind="${kind}">${esc(t("c_" + kind))}</button>`;
    const rate = k.kind === "review" ? `<span class="rate" title="${esc(t("c_rating"))}">${[1, 2, 3, 4, 5].map((n) =>
      `<button class="star-btn${n <= k.rating ? " on" : ""}" data-action="comment-rate" data-rate="${n}">${n <= k.rating ? "★" : "☆"}</button>`).join("")}</span>` : "";
    head = `<div class="row"><div class="seg">${seg("review")}${seg("suggestion")}</div>${rate}</div>`;
  }
  return `<div class="composer">${head}<textarea id="c-body" class="input" maxlength="2000" rows="3" placeholder="${esc(t("c_ph"))}">${esc(k.body)}</textarea>
    <div class="row end"><button class="btn primary small" data-action="comment-send"${k.busy ? " disabled" : ""}>${esc(t(k.busy ? "c_sending" : "c_send"))}</button></div></div>`;
}

function commentsInner(slug) {
  const st = C.comments[slug];
  let list;
  if (!st || (st.loading && !st.list)) list = `<p class="muted">${esc(t("comments_loading"))}</p>`;
  else if (st.error) list = `<p class="error-text">${esc(st.error)}</p>`;
  else if (!st.list.length) list = `<p class="muted">${esc(t("comments_empty"))}</p>`;
  else list = st.list.map((c) => commentHtml(c, slug, false)).join("");
  const sum = st && st.summary;
  const avg = sum && Number(sum.averageRating) > 0
    ? `<p class="c-summary">${stars(sum.averageRating)} ${esc(t("c_avg", Number(sum.averageRating).toFixed(1), Number(sum.ratingCount) || 0))}</p>` : "";
  return composerHtml() + avg + `<div class="comment-list">${list}</div>`;
}

function commentsBody(slug) {
  const st = C.comments[slug];
  if (!st) queueMicrotask(() => loadComments(slug));
  return `<div id="comments-box" data-slug="${esc(slug)}">${commentsInner(slug)}</div>`;
}

function redrawComments(slug) {
  const el = document.getElementById("comments-box");
  if (el && el.dataset.slug === slug) setHtml(el, commentsInner(slug));
}

async function loadComments(slug, force) {
  const st = C.comments[slug] || (C.comments[slug] = { list: null, summary: null, loading: false, error: "" });
  if (st.loading || (st.list && !force)) return;
  st.loading = true;
  redrawComments(slug);
  try {
    const r = await cm("GET", `/api/plays/${slug}/comments`, undefined, "sort=default");
    st.list = Array.isArray(r && r.comments) ? r.comments : [];
    st.summary = r && r.summary && typeof r.summary === "object" ? r.summary : null;
    st.error = "";
  } catch (e) {
    if (e.status === 404) { st.list = []; st.error = ""; } else st.error = failText(e);
  }
  st.loading = false;
  redrawComments(slug);
  const p = S.bySlug.get(slug);
  if (p) redrawEngagement(p);
}

actions["comment-kind"] = (el) => { C.composer.kind = el.dataset.kind; redrawComments(S.detail.slug); };
actions["comment-rate"] = (el) => { C.composer.rating = Number(el.dataset.rate) || 0; redrawComments(S.detail.slug); };
actions["comment-reply"] = (el) => {
  if (!requireLogin()) return;
  const st = C.comments[S.detail.slug];
  const c = st && st.list && st.list.find((x) => String(x.id) === el.dataset.id);
  if (!c) return;
  C.composer.replyTo = { id: String(c.id), name: c.authorName || "—" };
  redrawComments(S.detail.slug);
  const box = document.getElementById("c-body");
  if (box) box.focus();
};
actions["comment-cancel-reply"] = () => { C.composer.replyTo = null; redrawComments(S.detail.slug); };

actions["comment-send"] = async () => {
  const slug = S.detail.slug;
  const k = C.composer;
  if (!slug || k.busy || !requireLogin()) return;
  const box = document.getElementById("c-body");
  if (box) k.body = box.value;
  const body = k.body.trim();
  if (!body) { toast(t("c_need_body"), true); return; }
  let payload;
  if (k.replyTo) payload = { body, kind: "suggestion", parentCommentId: Number(k.replyTo.id) };
  else if (k.kind === "review") {
    if (!(k.rating >= 1 && k.rating <= 5)) { toast(t("c_need_rating"), true); return; }
    payload = { body, kind: "review", rating: k.rating };
  } else payload = { body, kind: "suggestion" };
  k.busy = true;
  redrawComments(slug);
  try {
    const r = await cm("POST", `/api/plays/${slug}/comments`, payload);
    toast(t(r && r.comment && r.comment.status === "pending" ? "c_pending_note" : "c_posted"));
    C.composer = { kind: k.kind, rating: 0, body: "", replyTo: null, busy: false };
    await loadComments(slug, true);
  } catch (e) {
    k.busy = false;
    toast(failText(e), true);
    redrawComments(slug);
  }
};

const commentBusy = new Set();
actions["comment-like"] = async (el) => {
  const slug = S.detail.slug;
  const id = el.dataset.id;
  if (!validId(id) || commentBusy.has(id)) return;
  const st = C.comments[slug];
  const all = st && st.list ? st.list.flatMap((c) => [c, ...(Array.isArray(c.replies) ? c.replies : [])]) : [];
  const c = all.find((x) => String(x.id) === id);
  if (!c) return;
  commentBusy.add(id);
  const want = !c.liked;
  try {
    const r = await cm(want ? "PUT" : "DELETE", `/api/plays/${slug}/comments/${id}/like`);
    c.liked = r && typeof r.liked === "boolean" ? r.liked : want;
    c.likes = r && Number.isFinite(r.likes) ? r.likes : Math.max(0, (Number(c.likes) || 0) + (want ? 1 : -1));
  } catch (e) {
    toast(failText(e), true);
  }
  commentBusy.delete(id);
  redrawComments(slug);
};

actions["comment-delete-cancel"] = () => { C.confirmComment = ""; redrawComments(S.detail.slug); };
actions["comment-delete"] = async (el) => {
  const slug = S.detail.slug;
  const id = el.dataset.id;
  if (!validId(id)) return;
  if (el.dataset.confirmed !== "1") { C.confirmComment = id; redrawComments(slug); return; }
  if (commentBusy.has(id)) return;
  commentBusy.add(id);
  C.confirmComment = "";
  try {
    await cm("DELETE", `/api/plays/${slug}/comments/${id}`);
    toast(t("c_deleted"));
    await loadComments(slug, true);
  } catch (e) {
    toast(failText(e), true);
  }
  commentBusy.delete(id);
};

// ---------------------------------------------------------------- Me page

function signInPanel() {
  return `<section class="panel me-signin"><h3>${esc(t("me_signin_title"))}</h3><p class="muted">${esc(t("me_signin_lead"))}</p>
    <button class="btn primary" data-action="login">${esc(t("sign_in"))}</button></section>`;
}

function accountPanel() {
  const u = C.user;
  if (u === undefined) return `<section class="panel"><p class="muted">${esc(t("me_loading"))}</p></section>`;
  if (!u) return signInPanel();
  const name = displayName(u);
  const avatar = u.avatarUrl ? `<img class="avatar big" src="${esc(siteUrl(u.avatarUrl))}" alt="">`
    : `<span class="avatar letter big tone1">${esc((Array.from(name)[0] || "?").toUpperCase())}</span>`;
  const contact = u.maskedPhone || u.email || "";
  return `<section class="panel me-account">${avatar}<div class="me-who"><b class="me-name">${esc(name)}</b>
    <span class="muted">${esc(contact)} · ${esc(t("followers"))} ${esc(fmtNum(u.followers))}</span></div>
    <a href="#" class="linkish" data-action="open-site" data-target="account">${esc(t("me_profile"))} ›</a></section>`;
}

function meTile(list, key) {
  return C.user ? `<a class="tile purple" href="#/me/${list}"><b>${esc(t(key))}</b></a>`
    : `<button class="tile purple" data-action="login"><b>${esc(t(key))}</b></button>`;
}

function appUpdateRow() {
  const u = S.appUpdate;
  let right;
  if (u.checking) right = esc(t("app_update_checking"));
  else if (u.data && u.data.available) right = `<span class="chip amber">v${esc(u.data.latestVersion || "")}</span>`;
  else if (u.checked) right = esc(t("app_update_latest"));
  else right = "v" + esc(S.server.version);
  return `<button class="link-row" data-action="check-app-update"><span>${esc(t("app_update_check"))}</span><span class="muted">${right}</span></button>`;
}

function meHomeHtml() {
  const signed = !!C.user;
  const badge = signed && C.unread ? `<span class="badge">${esc(C.unread > 99 ? "99+" : C.unread)}</span>` : "";
  const messages = signed ? `<a class="panel link-row" href="#/me/messages"><span>${esc(t("me_messages"))}</span>${badge}${icon("right")}</a>`
    : `<button class="panel link-row" data-action="login"><span>${esc(t("me_messages"))}</span>${icon("right")}</button>`;
  const en = LANG !== "zh";
  const rows = [
    signed ? `<button class="link-row" data-action="open-site" data-target="account"><span>${esc(t("me_account"))}<small class="muted">${esc(t("me_account_sub"))}</small></span>${icon("right")}</button>` : "",
    `<a class="link-row" href="#/settings"><span>${esc(t("nav_settings"))}<small class="muted">${esc(t("me_settings_sub"))}</small></span>${icon("right")}</a>`,
    appUpdateRow(),
    `<button class="link-row" data-action="open-site" data-target="${en ? "terms-en" : "terms"}"><span>${esc(t("terms_title"))}</span>${icon("right")}</button>`,
    `<button class="link-row" data-action="open-site" data-target="${en ? "privacy-en" : "privacy"}"><span>${esc(t("privacy_title"))}</span>${icon("right")}</button>`,
    signed ? `<button class="link-row danger" data-action="sign-out"><span>${esc(t("sign_out"))}</span></button>` : "",
  ].join("");
  return `<div class="me-page narrow"><h2>${esc(t("me_title"))}</h2>${appUpdateBanner()}${accountPanel()}
    <div class="tiles four">${meTile("mine", "me_mine")}${meTile("fav", "me_fav")}${meTile("likes", "me_likes")}${meTile("history", "me_history")}</div>
    ${messages}<section class="panel me-rows">${rows}</section></div>`;
}

const LIST_TITLES = { messages: "me_messages", mine: "me_mine", fav: "me_fav", likes: "me_likes", history: "me_history" };

function meListHtml(list) {
  const back = `<a class="back" href="#/me">‹ ${esc(t("me_title"))}</a>`;
  const title = `<h2>${esc(t(LIST_TITLES[list]))}</h2>`;
  if (C.user === undefined) return `<div class="me-page narrow">${back}${title}<p class="muted">${esc(t("me_loading"))}</p></div>`;
  if (!C.user) return `<div class="me-page narrow">${back}${title}${signInPanel()}</div>`;
  return `<div class="me-page narrow">${back}${title}<div id="me-list">${meItemsHtml(list)}</div></div>`;
}

function bilingual(v) {
  if (v && typeof v === "object") return pick(v);
  return typeof v === "string" ? v : "";
}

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

function meItemsHtml(list) {
  const m = C.me;
  if (m.error) return `<p class="error-text">${esc(m.error)}</p>`;
  if (!m.items || m.list !== list) return `<div class="row"><span class="spinner"></span><span>${esc(t("me_loading"))}</span></div>`;
  if (list === "messages") {
    const unread = m.items.some((n) => !n.readAt);
    const head = unread ? `<div class="row end"><button class="btn small" data-action="msg-read-all">${esc(t("msg_read_all"))}</button></div>` : "";
    if (!m.items.length) return `<p class="muted">${esc(t("me_empty"))}</p>`;
    return head + m.items.map((n) => `<button class="msg${n.readAt ? "" : " unread"}" data-action="msg-read" data-id="${esc(n.id)}">
      <span class="msg-title"><b>${esc(bilingual(n.title) || t("msg_system"))}</b><span class="muted">${esc(fmtTime(n.createdAt))}</span></span>
      <span class="msg-body">${esc(bilingual(n.body))}</span></button>`).join("");
  }
  let html = "";
  if (!m.items.length) html = `<p class="muted">${esc(t("me_empty"))}</p>`;
  if (list === "mine") {
    html += m.items.map((s) => {
      const key = "sub_" + s.status;
      const status = Object.hasOwn(I18N.zh, key) ? t(key) : String(s.status ?? "");
      return `<div class="me-item"><div class="me-item-main"><b>${esc(bilingual(s.title) || s.slug || "")}</b>
        <span class="muted">${esc(status)} · ${esc(fmtTime(s.updatedAt || s.createdAt))}</span></div></div>`;
    }).join("");
    return html + `<p class="muted mine-note">${esc(t("mine_note"))} <a href="#" data-action="open-site" data-target="creator">${esc(t("creator_center"))}</a></p>`;
  }
  return html + m.items.map((item) => {
    const { p, slug } = itemPlay(item);
    const unavailable = !p || item.available === false;
    const title = p ? pick(p.title) : bilingual(item.title) || slug || String(item.id ?? "");
    const when = list === "history" ? (item.hasUpdate ? `<span class="chip amber">${esc(t("has_update"))}</span>` : esc(fmtTime(item.installedAt)))
      : esc(fmtTime(item.createdAt));
    const pic = p ? `<img src="${esc(media(p.thumb || p.cover))}" alt="">` : `<span class="me-pic"></span>`;
    const inner = `${pic}<div class="me-item-main"><b>${esc(title)}</b><span class="muted">${unavailable ? esc(t("me_unavailable")) + " · " : ""}${when}</span></div>`;
    return p ? `<a class="me-item" href="#/play/${esc(encodeURIComponent(p.slug))}">${inner}</a>` : `<div class="me-item disabled">${inner}</div>`;
  }).join("");
}

function redrawMeList() {
  const el = document.getElementById("me-list");
  if (el && route.page === "me" && route.list) setHtml(el, meItemsHtml(route.list));
}

let meLoadSeq = 0;
async function loadMeList(list) {
  const seq = ++meLoadSeq;
  const m = C.me;
  m.list = list;
  m.items = null;
  m.error = "";
  m.loading = true;
  redrawMeList();
  const calls = {
    messages: ["/api/me/notifications", "category=all&status=all&limit=30"],
    mine: ["/api/me/submissions", ""],
    fav: ["/api/me/follows", "kind=play&page=1"],
    likes: ["/api/me/likes", "page=1"],
    history: ["/api/me/install-history", "page=1"],
  };
  try {
    const [path, query] = calls[list];
    const d = await cm("GET", path, undefined, query);
    if (seq !== meLoadSeq) return;
    let items = [];
    for (const k of ["items", "notifications", "submissions", "history"]) {
      if (d && Array.isArray(d[k])) { items = d[k]; break; }
    }
    m.items = items.filter((x) => x && typeof x === "object");
    if (list === "messages" && d && Number.isFinite(d.unreadCount)) C.unread = d.unreadCount;
  } catch (e) {
    if (seq !== meLoadSeq) return;
    m.error = failText(e);
  }
  m.loading = false;
  if (route.page === "me" && route.list === list) {
    if (C.user) redrawMeList();
    else render();
  }
}

actions["msg-read"] = (el) => {
  const n = C.me.items && C.me.items.find((x) => String(x.id) === el.dataset.id);
  if (!n || n.readAt) return;
  n.readAt = new Date().toISOString();
  if (C.unread) C.unread = Math.max(0, C.unread - 1);
  redrawMeList();
  if (validId(n.id)) cm("PATCH", `/api/me/notifications/${n.id}/read`).catch(() => {});
};

let readAllBusy = false;
actions["msg-read-all"] = async () => {
  if (readAllBusy) return;
  readAllBusy = true;
  try {
    await cm("PATCH", "/api/me/notifications/read-all", undefined, "category=all");
    const now = new Date().toISOString();
    for (const n of C.me.items || []) if (!n.readAt) n.readAt = now;
    C.unread = 0;
    redrawMeList();
  } catch (e) {
    toast(failText(e), true);
  }
  readAllBusy = false;
};

// The Me page shows the application update check as it runs.
actions["check-app-update"] = async () => {
  const check = checkAppUpdate(false);
  if (route.page === "me" && !route.list) render();
  await check;
  if (route.page === "me" && !route.list) render();
};

pages.me = (list) => {
  if (list && ME_LISTS.includes(list)) return meListHtml(list);
  return meHomeHtml();
};

// ---------------------------------------------------------------- hooks

addHook("modalTitle", (kind) => (kind === "account" ? t("login_title") : undefined));
addHook("modalBody", (kind) => (kind === "account" ? loginBody() : undefined));
addHook("countView", recordView);
hooks.engagement = engagementButtons;
hooks.commentsTab = () => t("tab_comments");
hooks.commentsBody = (p) => commentsBody(p.slug);
addHook("jobDone", (job) => {
  if (job.kind === "flash" && job.slug) recordInstall(job.slug);
});
addHook("originChanged", () => {
  C.eng = {};
  C.comments = {};
  dropMeList();
  C.unread = undefined;
  refreshMe();
});
// Each opening of a Me list loads it once.
addHook("afterRender", (r) => {
  if (r.page !== "me" || !r.list || !ME_LISTS.includes(r.list)) { C.me.hash = ""; return; }
  if (!C.user) return;
  if (C.me.hash !== location.hash || (!C.me.items && !C.me.loading && !C.me.error)) {
    C.me.hash = location.hash;
    loadMeList(r.list);
  }
});

refreshMe();

// The community site through the application's proxy (POST /api/community),
// which keeps the signed-in session; and the signed-in user.
import { errText, t } from "../texts/index.js";
import { api } from "./api.js";
import { renderModal } from "./dialogs.js";
import { render } from "./router.js";
import { C, S, once, patch } from "./store.js";
import { renderTopbar } from "./topbar.js";

export class SiteError extends Error {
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

// A site call: the site's answer, or a SiteError with its message for a
// status of 400 or more (a 401 also signs the user out here).
export async function cm(method, path, body, query = "") {
  const r = await api("community", { method, path, query, body: body === undefined ? null : body });
  const status = Number(r && r.status) || 0;
  const data = r ? r.data : undefined;
  if (status >= 400) {
    if (status === 401) markSignedOut();
    throw new SiteError(siteMessage(data, status), status);
  }
  return data;
}

export function failText(e) {
  if (e instanceof SiteError) return e.message;
  return errText(e && e.code, e && e.message);
}

function markSignedOut() {
  if (C.user === null) return;
  patch(C, { user: null, unread: undefined });
  dropMeList();
  if (S.server) redrawCommunity();
}

// Sequence numbers of the user and Me list requests: only the latest
// answer counts. Local to these requests.
let meSeq = 0;
let meLoadSeq = 0;

export function nextListLoad() {
  return ++meLoadSeq;
}

export function isLatestListLoad(seq) {
  return seq === meLoadSeq;
}

// Forgets the open Me list so that the next opening loads it again.
export function dropMeList() {
  meLoadSeq++;
  patch(C.me, { items: null, loading: false, error: "", hash: "" });
}

// An address of the site: absolute ones as they are.
export function siteUrl(address) {
  const a = String(address || "");
  if (!a) return "";
  if (/^https?:\/\//i.test(a)) return a;
  return String((S.server && S.server.origin) || "") + (a.startsWith("/") ? a : "/" + a);
}

export function displayName(u) {
  if (!u) return "";
  return u.name || u.email || u.maskedPhone || "";
}

// Redraws what shows the user: the Me page, or the top bar and the detail.
export function redrawCommunity() {
  if (!S.server) return;
  if (S.route.page === "me") render();
  else {
    renderTopbar();
    if (S.detail.slug && !S.modal) renderModal();
  }
}

export async function refreshMe() {
  const seq = ++meSeq;
  try {
    const d = await cm("GET", "/api/me");
    if (seq !== meSeq) return;
    patch(C, { user: d && d.user && typeof d.user === "object" ? d.user : null });
  } catch {
    if (seq !== meSeq) return;
    if (C.user === undefined) patch(C, { user: null });
  }
  if (C.user && C.unread === undefined) loadUnread();
  redrawCommunity();
}

// Forgets the user here, whatever the site answered.
export function signedOut() {
  meSeq++;
  patch(C, { user: null, eng: {}, unread: undefined });
  dropMeList();
}

function loadUnread() {
  return once("unread", async () => {
    try {
      const d = await cm("GET", "/api/me/notifications", undefined, "category=all&status=unread&limit=30");
      const n = Number.isFinite(d && d.unreadCount) ? d.unreadCount : Array.isArray(d && d.notifications) ? d.notifications.length : 0;
      patch(C, { unread: n });
    } catch { /* stays unknown */ }
    if (S.route.page === "me" && !S.route.list) render();
  });
}

// After a region switch: everything of the old site is forgotten and the
// user read again.
export function originChanged() {
  patch(C, { eng: {}, comments: {}, unread: undefined });
  dropMeList();
  refreshMe();
}

// Every request of the page to the application's API.
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";

export class ApiError extends Error {
  constructor(message, code, status) {
    super(message);
    this.code = code || "";
    this.status = status;
  }
}

function token() {
  return document.querySelector('meta[name="plays-token"]').content;
}

// Calls "/api/" + path: a POST of `body` as JSON, or a GET without one. The
// answer's JSON (undefined when empty or unreadable); a status outside
// 200–299 throws an ApiError with the answer's error text and code.
export async function api(path, body) {
  const init = { headers: { "X-Plays-Token": token() } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch("/api/" + path, init);
  } catch (e) {
    throw new ApiError(e.message || "network", "network", 0);
  }
  const text = await res.text();
  let data;
  try { data = text ? JSON.parse(text) : undefined; } catch { data = undefined; }
  if (res.status < 200 || res.status > 299) {
    // The token check answers in plain text; a JSON 403 is a route's own refusal.
    if (res.status === 403 && data === undefined) staleToken();
    const msg = (data && data.error) || text.trim() || res.statusText;
    throw new ApiError(msg, data && data.code, res.status);
  }
  return data;
}

export const actions = { reload: () => location.reload() };

// A 403 means the token no longer matches (the application restarted): no
// call can succeed until the page is reloaded, so say so once and for good.
function staleToken() {
  const el = document.getElementById("notice");
  if (!el.hidden) return;
  el.innerHTML = html`<span>${t("stale_token")}</span><button class="btn primary" data-action="reload">${t("reload")}</button>`;
  el.hidden = false;
}

// Hash routes: the part of the address after "#", split at "?" into a path
// and a query. The router (shell/router.js) draws each route's view.
import { VIEW_DEFAULTS } from "./catalog.js";

const TOOLS = ["restore", "backup", "backups", "blufi"];

function safeDecode(s) {
  try { return decodeURIComponent(s); } catch { return s; }
}

// The route of `hash`: the page (the top bar's section), the view that
// draws it and the route's own values.
export function parseRoute(hash) {
  const raw = String(hash || "").replace(/^#/, "");
  const qi = raw.indexOf("?");
  const path = qi < 0 ? raw : raw.slice(0, qi);
  const query = new URLSearchParams(qi < 0 ? "" : raw.slice(qi + 1));
  let m;
  if ((m = path.match(/^\/play\/(.+)$/))) return { page: "plays", view: "plays", play: safeDecode(m[1]), query };
  if (path === "/settings") return { page: "settings", view: "settings", query };
  if (path === "/device") return { page: "device", view: "device", query };
  if ((m = path.match(/^\/device\/(.+)$/))) return { page: "bleDevice", view: "bleDevice", sub: safeDecode(m[1]), query };
  if (path === "/restore") return { page: "tools", view: "restore", tool: "restore", query };
  if (path === "/tools" || path.startsWith("/tools/")) {
    const tool = path.slice(7) || "restore";
    if (TOOLS.includes(tool)) return { page: "tools", view: tool, tool, query };
    return { page: "device", view: "device", query };
  }
  if (path === "/me" || path.startsWith("/me/")) return { page: "me", view: "me", list: path.slice(4), query };
  return { page: "plays", view: "plays", play: "", query };
}

// The Plays page's view from a route's query.
export function viewOfQuery(query) {
  const view = {};
  for (const k of Object.keys(VIEW_DEFAULTS)) view[k] = query.get(k) || VIEW_DEFAULTS[k];
  return view;
}

// The Plays page's hash with only the values that differ from the defaults.
export function libraryHash(view) {
  const q = new URLSearchParams();
  for (const k of Object.keys(VIEW_DEFAULTS)) {
    if (view[k] && view[k] !== VIEW_DEFAULTS[k]) q.set(k, view[k]);
  }
  const s = q.toString();
  return "#/" + (s ? "?" + s : "");
}

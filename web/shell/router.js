// The router: which view draws each hash route, and the full redraw of the
// page. Every view module exports page(route) and may export afterRender()
// (after a full redraw) and update() (redraws in place on a poll).
import { libraryHash, parseRoute, viewOfQuery } from "../lib/routes.js";
import { getLanguage, setLanguage } from "../lib/lang.js";
import * as plays from "../views/plays.js";
import * as settings from "../views/settings.js";
import * as device from "../views/device.js";
import * as bleDevice from "../views/ble-device.js";
import * as restore from "../views/restore.js";
import * as backup from "../views/backup.js";
import * as backups from "../views/backups.js";
import * as blufi from "../views/blufi.js";
import * as me from "../views/me.js";
import { recordView } from "../views/engagement.js";
import { afterRender as bluetoothAfterRender } from "./bluetooth.js";
import { renderModal } from "./dialogs.js";
import { applyBars } from "./dom.js";
import { S, patch } from "./store.js";
import { renderTopbar } from "./topbar.js";

// The view of each route (the route's `view`, read by lib/routes.js). A view
// may also export elsewhere(), called after a full redraw of another view.
const VIEWS = {
  plays,      // "#/" with the filters ?cat= &tab= &device= &q= &sort=; "#/play/<slug>" adds the
              //   play's detail dialog (views/detail.js)
  settings,   // "#/settings"
  device,     // "#/device", and "#/tools/<anything else>"
  bleDevice,  // "#/device/installer?id=…" (views/ble-installer.js), "#/device/kestrel?id=…" (views/editor.js)
  restore,    // "#/tools/restore", "#/tools", "#/restore"
  backup,     // "#/tools/backup"
  backups,    // "#/tools/backups"
  blufi,      // "#/tools/blufi"
  me,         // "#/me", and its lists "#/me/<list>" (views/me-lists.js)
};

export function currentView() {
  return VIEWS[S.route.view];
}

// The hash of the last full redraw: drawing the same hash again keeps the
// scroll position. Local to the redraw.
let lastHash = null;

// Marks the current hash as drawn (a view that redrew itself in place).
export function hashDrawn() {
  lastHash = location.hash;
}

export function resolveLanguage() {
  const sv = S.server;
  const stored = sv && sv.language;
  if (stored === "zh" || stored === "en") return stored;
  if (sv) return sv.systemLanguage === "zh" ? "zh" : "en";
  return String(navigator.language || "").toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function applyLanguage() {
  setLanguage(resolveLanguage());
  document.documentElement.lang = getLanguage() === "zh" ? "zh-CN" : "en";
  document.title = "Kestrel";
}

// Redraws the whole page; nothing before the first snapshot.
export function render() {
  if (!S.server) return;
  applyLanguage();
  renderTopbar();
  const route = S.route;
  const view = currentView();
  const app = document.getElementById("app");
  const keepScroll = location.hash === lastHash;
  const scrollY = window.scrollY;
  app.innerHTML = view.page(route);
  app.className = "page-" + route.page;
  window.scrollTo(0, keepScroll ? scrollY : 0);
  lastHash = location.hash;
  applyBars(app);
  renderModal();
  if (view.afterRender) view.afterRender(route);
  for (const other of Object.values(VIEWS)) if (other !== view && other.elsewhere) other.elsewhere();
  device.watchUsb(route.page === "device" || route.page === "tools");
  bluetoothAfterRender();
}

// Follows the hash: the Plays page's filters from its query, the play
// detail opened or closed (a play opened by route counts a view), then a
// redraw; opening or closing a play leaves the grid as it is.
export function applyRoute() {
  const before = S.route;
  const viewBefore = libraryHash(S.view);
  const route = parseRoute(location.hash);
  patch(S, { route });
  if (route.page === "plays" && !route.play) patch(S, { view: viewOfQuery(route.query) });
  const detailOnly = before.page === "plays" && route.page === "plays" && libraryHash(S.view) === viewBefore &&
    before.play !== route.play && document.getElementById("grid");
  if (!detailOnly && route.page === "plays") patch(S, { limit: 60 });
  if (route.page === "plays" && route.play) {
    if (route.play !== S.detail.slug) {
      patch(S, { detail: { slug: route.play, img: 0, tab: "intro" } });
      const play = S.bySlug.get(route.play);
      if (play) recordView(play);
    }
  } else {
    patch(S, { detail: { slug: "", img: 0, tab: "intro" } });
  }
  if (detailOnly && S.server) {
    lastHash = location.hash;
    renderTopbar();
    renderModal();
    return;
  }
  render();
}

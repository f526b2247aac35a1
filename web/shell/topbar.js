// The top bar: the three section links and the sync pill.
import { html } from "../lib/html.js";
import { syncPill } from "../lib/progress.js";
import { libraryHash } from "../lib/routes.js";
import { t } from "../texts/index.js";
import { icon, setHtml } from "./dom.js";
import { S } from "./store.js";

export function renderTopbar() {
  const page = S.route.page;
  const active = {
    device: page === "device" || page === "tools" || page === "bleDevice",
    plays: page === "plays",
    me: page === "me" || page === "settings",
  };
  const dot = S.appUpdate.data && S.appUpdate.data.available ? html`<span class="dot"></span>` : "";
  const link = (key, href, label, extra = "") =>
    html`<a class="navlink${active[key] ? " active" : ""}" href="${href}">${icon(key, active[key])}<span>${label}</span>${extra}</a>`;
  document.getElementById("topnav").innerHTML =
    html`${link("device", "#/device", t("nav_device"))}${link("plays", libraryHash(S.view), t("nav_plays"))}${link("me", "#/me", t("nav_me"), dot)}`;
  renderPill();
}

export function renderPill() {
  setHtml(document.getElementById("topright"), pillHtml());
}

function pillHtml() {
  const sv = S.server;
  if (!sv) return "";
  const pill = syncPill(sv.sync);
  if (pill) {
    return html`<button class="pill${pill.amber ? " amber" : ""}" data-action="open-sync"><span class="spin"></span><span class="pill-text">${pill.text}</span><span class="pill-bar"><i data-w="${pill.percent}"></i></span></button>`;
  }
  if (sv.update && sv.update.available && sv.library.hasIndex) {
    return html`<button class="pill amber" data-action="start-sync">${t("update_available")} · ${t("update_now")}</button>`;
  }
  return "";
}

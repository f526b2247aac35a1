// Small pieces of markup that several views draw alike.
import { html } from "../lib/html.js";
import { errText, t } from "../texts/index.js";
import { icon } from "../shell/dom.js";
import { S } from "../shell/store.js";

export function spinnerRow(text) {
  return html`<div class="row"><span class="spinner"></span><span>${text}</span></div>`;
}

// A spinner line as the Bluetooth pages draw it.
export function spinLine(text) {
  return html`<p class="muted"><span class="spin"></span> ${text}</p>`;
}

export function bigTick() {
  return html`<div class="big-tick">${icon("check")}</div>`;
}

export function chip(text, tone = "") {
  return html`<span class="chip${tone ? " " + tone : ""}">${text}</span>`;
}

// Chip, MAC and flash size of a device job, where known.
export function chipInfo(job) {
  const rows = [[t("chip"), job.chip], [t("mac"), job.mac], [t("flash_size"), job.flash]].filter(([, v]) => v);
  if (!rows.length) return "";
  return html`<dl class="kv">${rows.map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl>`;
}

// A job's log lines in a collapsible section.
export function logHtml(lines, { open = false, id = "" } = {}) {
  if (!lines || !lines.length) return "";
  return html`<details class="log"${id ? html` id="${id}"` : ""}${open ? " open" : ""}><summary>${t("log")}</summary><pre>${lines.join("\n")}</pre></details>`;
}

// A failed job's text by its code, and the application's own message below
// when it says more.
export function errorLines(job) {
  const text = errText(job.errorCode, job.error);
  const detail = job.errorCode && job.error && job.error !== text ? html`<p class="muted detail-text">${job.error}</p>` : "";
  return html`<p class="error-text">${text}</p>${detail}`;
}

// The label of the button that shows a folder in the system's file manager.
export function revealLabel() {
  const pf = S.server.platform;
  return pf === "windows" ? t("reveal_win") : pf === "linux" ? t("reveal_linux") : t("reveal");
}

// Drawing helpers: markup into elements, progress bars, toasts and icons.
import { html, trusted } from "../lib/html.js";
import { errText, t } from "../texts/index.js";

// Replaces an element's markup only when it changed: most polls change
// nothing, and rewriting costs style and layout work.
export function setHtml(el, markup) {
  const text = String(markup);
  if (el.__html === text) return false;
  el.__html = text;
  el.innerHTML = text;
  applyBars(el);
  return true;
}

// Progress bars carry their width in data-w: the policy forbids inline styles.
export function applyBars(root) {
  for (const el of root.querySelectorAll("[data-w]")) {
    const w = Math.max(0, Math.min(100, Number(el.dataset.w) || 0));
    el.style.width = w + "%";
  }
}

// The toast's hiding timer; local to the one toast element.
let toastTimer = 0;

export function toast(message, isError) {
  const el = document.getElementById("toast");
  el.textContent = message;
  el.className = isError ? "error" : "";
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 3800);
}

export function showError(e) {
  toast(errText(e && e.code, e && e.message), true);
}

// Icons as SVG bodies; those with two forms are outlined and filled.
const ICONS = {
  device: ['<rect x="6" y="3" width="12" height="18" rx="3" fill="none" stroke="currentColor" stroke-width="1.8"/><circle cx="12" cy="16" r="1.6" fill="currentColor"/>',
    '<rect x="6" y="3" width="12" height="18" rx="3" fill="currentColor"/><circle cx="12" cy="16" r="1.6" fill="#0c0c0d"/>'],
  plays: ['<rect x="3.5" y="3.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="13.5" y="3.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="3.5" y="13.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/><rect x="13.5" y="13.5" width="7" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/>',
    '<rect x="3" y="3" width="8" height="8" rx="2" fill="currentColor"/><rect x="13" y="3" width="8" height="8" rx="2" fill="currentColor"/><rect x="3" y="13" width="8" height="8" rx="2" fill="currentColor"/><rect x="13" y="13" width="8" height="8" rx="2" fill="currentColor"/>'],
  me: ['<circle cx="12" cy="8.5" r="4" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M4.5 20.5c1-4 4-6 7.5-6s6.5 2 7.5 6" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>',
    '<circle cx="12" cy="8.5" r="4.5" fill="currentColor"/><path d="M4 21c1-4.5 4.2-6.8 8-6.8s7 2.3 8 6.8z" fill="currentColor"/>'],
  download: '<path d="M12 4v11m0 0-4.5-4.5M12 15l4.5-4.5M5 20h14" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>',
  heart: '<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/>',
  comment: '<path d="M4 5h16v11H9l-5 4z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/>',
  search: '<circle cx="11" cy="11" r="6.5" fill="none" stroke="currentColor" stroke-width="2"/><path d="m16 16 4.5 4.5" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
  close: '<path d="m6 6 12 12M18 6 6 18" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
  left: '<path d="m15 5-7 7 7 7" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>',
  right: '<path d="m9 5 7 7-7 7" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>',
  usb: '<path d="M12 3v14m0 0a2.5 2.5 0 1 0 0 .01M12 7l-4 3v3m4-2 4-2v3" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>',
};

export function icon(name, filled) {
  const v = ICONS[name];
  const body = Array.isArray(v) ? v[filled ? 1 : 0] : v;
  return html`<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">${trusted(body)}</svg>`;
}

export function closeBtn(action) {
  return html`<button class="icon-btn close" data-action="${action}" aria-label="${t("close")}">${icon("close")}</button>`;
}

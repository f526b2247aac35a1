// Dialogs: one at a time in "modal-root", by kind; the play detail shows
// when no other dialog is open. Each dialog's module draws its title and
// body and may refuse closing or clean up after it.
import { html } from "../lib/html.js";
import * as sync from "../views/sync.js";
import * as move from "../views/move.js";
import * as install from "../views/install.js";
import * as signin from "../views/signin.js";
import * as wireless from "../views/wireless.js";
import * as cropper from "../views/cropper.js";
import { closeDetail, detailHtml } from "../views/detail.js";
import { adjustScan } from "./bluetooth.js";
import { applyBars, closeBtn, setHtml } from "./dom.js";
import { S, patch } from "./store.js";

// dialogTitle(), dialogBody(); optional dialogClosable() and dialogClosed().
const DIALOGS = { sync, flash: install, move, account: signin, wireless, crop: cropper };

export function modalClosable() {
  const d = DIALOGS[S.modal];
  return !d || !d.dialogClosable || d.dialogClosable();
}

export function openModal(kind) {
  patch(S, { modal: kind });
  renderModal();
}

export function closeModal() {
  if (!modalClosable()) return;
  const d = DIALOGS[S.modal];
  patch(S, { modal: "" });
  if (d && d.dialogClosed) d.dialogClosed();
  // Scanning follows what is on screen.
  adjustScan();
  renderModal();
}

export function renderModal() {
  const root = document.getElementById("modal-root");
  if (!S.server) return;
  if (!S.modal) {
    root.innerHTML = S.detail.slug ? detailHtml() : "";
    document.body.classList.toggle("has-modal", !!S.detail.slug);
    applyBars(root);
    return;
  }
  const d = DIALOGS[S.modal];
  const body = d.dialogBody();
  root.innerHTML = html`<div class="overlay" data-action="overlay"><div class="dialog narrow" role="dialog">
    <div class="dialog-head"><h3 id="modal-title">${d.dialogTitle()}</h3>${modalClosable() ? closeBtn("close-modal") : ""}</div>
    <div class="dialog-body" id="modal-body">${body}</div></div></div>`;
  // The body as drawn, so that a redraw in place leaves it alone until it changes.
  document.getElementById("modal-body").__html = String(body);
  document.body.classList.add("has-modal");
  applyBars(root);
}

// Redraws the open dialog's body in place; an open log stays open and, when
// it was scrolled to the end, stays at the end. The detail dialog changes
// between renders only through its install buttons, redrawn on their own.
export function updateModal() {
  if (!S.modal) return;
  const body = document.getElementById("modal-body");
  if (!body) { renderModal(); return; }
  const d = DIALOGS[S.modal];
  const log = body.querySelector("details.log");
  const logOpen = log && log.open;
  const pre = log && log.querySelector("pre");
  const atEnd = !pre || pre.scrollHeight - pre.scrollTop - pre.clientHeight <= 8;
  const keepTop = pre ? pre.scrollTop : 0;
  const title = document.getElementById("modal-title");
  const newTitle = d.dialogTitle();
  if (title.textContent !== newTitle) title.textContent = newTitle;
  // A field being typed in keeps its focus and caret across the redraw.
  const focused = body.contains(document.activeElement) && document.activeElement.id ? document.activeElement : null;
  const caret = focused && typeof focused.selectionStart === "number" ? [focused.selectionStart, focused.selectionEnd] : null;
  const head = body.parentElement.querySelector(".dialog-head");
  const closer = head.querySelector(".close");
  if (modalClosable() && !closer) head.insertAdjacentHTML("beforeend", String(closeBtn("close-modal")));
  if (!modalClosable() && closer) closer.remove();
  if (!setHtml(body, d.dialogBody())) return;
  if (focused) {
    const again = document.getElementById(focused.id);
    if (again) {
      again.focus();
      if (caret) try { again.setSelectionRange(caret[0], caret[1]); } catch { /* not a text field */ }
    }
  }
  const nlog = body.querySelector("details.log");
  if (nlog && logOpen) {
    nlog.open = true;
    const npre = nlog.querySelector("pre");
    npre.scrollTop = atEnd ? npre.scrollHeight : keepTop;
  }
  applyBars(body);
}

// Escape closes a dialog that may close, or else the play detail.
export function onEscape() {
  if (S.modal) {
    if (modalClosable()) closeModal();
  } else if (S.detail.slug) {
    closeDetail();
  }
}

export const actions = {
  "close-modal": () => closeModal(),
  overlay: (el, ev) => {
    if (ev.target !== el) return;
    if (S.modal) { if (modalClosable()) closeModal(); } else closeDetail();
  },
};

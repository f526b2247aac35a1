// Changing the library folder: straight away without an index, or through
// the move dialog, which asks whether to move the downloaded plays.
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { api } from "../shell/api.js";
import { openModal, renderModal } from "../shell/dialogs.js";
import { showError, toast } from "../shell/dom.js";
import { poll } from "../shell/poll.js";
import { S, patch } from "../shell/store.js";

export function dialogTitle() {
  return t("move_title");
}

export function dialogBody() {
  return html`<p>${t("move_q")}</p><p class="path">${S.pendingDir}</p><p class="muted">${t("move_no_sub")}</p>
    <div class="dialog-foot"><button class="btn" data-action="close-modal">${t("cancel")}</button>
    <button class="btn" data-action="set-dir" data-mode="switch">${t("move_no")}</button>
    <button class="btn primary" data-action="set-dir" data-mode="move">${t("move_yes")}</button></div>`;
}

// A folder change under way; local to this flow.
let busy = false;

export const actions = {
  "choose-dir": async () => {
    if (busy) return;
    let dir;
    if (S.server.native) {
      try { dir = ((await api("library/choose", {})) || {}).dir || ""; } catch (e) { showError(e); return; }
    } else {
      const input = document.getElementById("lib-path");
      dir = input ? input.value.trim() : "";
    }
    if (!dir || dir === S.server.library.dir) return;
    patch(S, { pendingDir: dir });
    if (S.server.library.hasIndex) { openModal("move"); return; }
    busy = true;
    try {
      await api("library/set", { dir, mode: "switch" });
      toast(t("lib_dir_updated"));
    } catch (e) {
      showError(e);
    } finally {
      busy = false;
    }
    poll(true);
  },
  "set-dir": async (el) => {
    if (busy) return;
    const mode = el.dataset.mode;
    busy = true;
    try {
      await api("library/set", { dir: S.pendingDir, mode });
      if (mode === "move") patch(S, { modal: "sync" });
      else { patch(S, { modal: "" }); toast(t("dir_changed")); }
      renderModal();
    } catch (e) {
      patch(S, { modal: "" });
      renderModal();
      showError(e);
    } finally {
      busy = false;
    }
    poll(true);
  },
};

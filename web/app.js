// The page's entry module: it draws the shell (top bar and navigation) at
// once, asks for the state snapshot and the catalog side by side, and keeps
// polling. Where each page is drawn: shell/router.js.
import { listen, register } from "./shell/actions.js";
import { loadModules } from "./shell/bluetooth.js";
import { onEscape } from "./shell/dialogs.js";
import { refreshMe } from "./shell/community.js";
import { MODULES } from "./shell/modules.js";
import { poll, prefetchCatalog } from "./shell/poll.js";
import { applyLanguage, applyRoute } from "./shell/router.js";
import { renderTopbar } from "./shell/topbar.js";
import { checkAppUpdate } from "./views/settings.js";

register(MODULES);
listen(onEscape);
window.addEventListener("hashchange", applyRoute);

// Before the first snapshot the browser's language decides.
applyLanguage();
applyRoute();
renderTopbar();
prefetchCatalog();
poll(true);
setTimeout(() => checkAppUpdate(true), 2500);
refreshMe();
loadModules();

// The page's texts: one table from key to an {en, zh} record, gathered from
// the areas' modules, with the failure texts under "err_" + code.
import { getLanguage, tr } from "../lib/lang.js";
import bluetooth from "./bluetooth.js";
import community from "./community.js";
import device from "./device.js";
import { ERRORS } from "./errors.js";
import install from "./install.js";
import library from "./library.js";
import plays from "./plays.js";
import shell from "./shell.js";

export const AREAS = { shell, plays, library, install, device, community, bluetooth };

export const TEXTS = Object.assign({}, ...Object.values(AREAS));
for (const [code, record] of Object.entries(ERRORS)) TEXTS["err_" + code] = record;

// The text of `key` in the current language; the key itself when unknown.
export function t(key, ...args) {
  return Object.hasOwn(TEXTS, key) ? tr(TEXTS[key], ...args) : key;
}

export function hasText(key) {
  return Object.hasOwn(TEXTS, key);
}

// A bilingual record of the catalog ({zh, en}): the current language's text,
// else the other one.
export function pick(rec) {
  if (rec == null) return "";
  if (typeof rec === "string") return rec;
  return getLanguage() === "en" ? rec.en || rec.zh || "" : rec.zh || rec.en || "";
}

// The text for a failure code; for a code without one, the failure's own
// message, else the generic text.
export function errText(code, fallback) {
  if (code && Object.hasOwn(ERRORS, code)) return tr(ERRORS[code]);
  return fallback || t("err_other");
}

// The work card's profile: limits, defaults, the draft built from a stored
// record, and the checks made before anything is sent to the device.
import { t } from "../texts/index.js";

export const LIMITS = Object.freeze({
  name: 47, title: 47, introChars: 15, introBytes: 45, tune: 1024, full: 124 * 1024, fullTarget: 28 * 1024,
});
export const DEFAULTS = Object.freeze({
  tune: "kestrel:d=4,o=5,b=120:c,e,g,c6", intro: "探索 AI 的无限可能", nameVela: "VelaWork", name: "Tavrin",
  sleep: "5", volume: "50", velaAvatar: "avatar-01",
});
export const VELA_AVATAR_NAMES = Object.freeze(
  ["avatar-01", "avatar-02", "avatar-03", "avatar-04", "avatar-05", "avatar-06", "avatar-07", "avatar-08"]);

const encoder = new TextEncoder();

export function utf8Length(s) {
  return encoder.encode(s).length;
}

export function toBase64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(s);
}

export function fromBase64(text) {
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export function newDraft(vela) {
  return {
    name: vela ? DEFAULTS.nameVela : DEFAULTS.name, title: "", intro: DEFAULTS.intro, velaAvatar: DEFAULTS.velaAvatar,
    avatar: null, avatarUrl: "", full: null, fullUrl: "", dirty: { profile: false, avatar: false, picture: false },
  };
}

// The draft and the other fields (tune, sleep, volume) from the defaults and
// the stored record: title and intro only together, sleep and volume only
// together, a vela avatar only when it is one of the eight.
export function draftFromRecord(vela, r) {
  const d = newDraft(vela);
  const form = { tune: DEFAULTS.tune, sleep: DEFAULTS.sleep, volume: DEFAULTS.volume };
  if (!r || typeof r !== "object") return { draft: d, form };
  if (typeof r.name === "string" && r.name) d.name = r.name;
  if (typeof r.title === "string" && typeof r.intro === "string") { d.title = r.title; d.intro = r.intro; }
  if (VELA_AVATAR_NAMES.includes(r.velaAvatar)) d.velaAvatar = r.velaAvatar;
  if (typeof r.avatar === "string" && r.avatar) d.avatar = fromBase64(r.avatar);
  if (typeof r.fullscreen === "string" && r.fullscreen) d.full = fromBase64(r.fullscreen);
  if (typeof r.sleepMin === "string" && typeof r.volume === "string") { form.sleep = r.sleepMin; form.volume = r.volume; }
  if (typeof r.score === "string" && r.score) form.tune = r.score;
  return { draft: d, form };
}

const CHAR_NAMES = { "\n": "ch_newline", "\r": "ch_newline", "\t": "ch_tab", "\u200b": "ch_zwsp", "\u00a0": "ch_nbsp" };
const CHAR_SUGGEST = { "，": ",", "？": "?", "：": ":", "；": ";", "“": '"', "”": '"', "‘": "'", "’": "'" };

// Names every character of `text` that the device font (`charset`, a Set)
// lacks, with plain replacements for full-width punctuation; "" when all are
// there or the font is unknown.
export function charsetProblem(charset, field, text) {
  if (!charset) return "";
  const missing = [];
  for (const ch of text) if (!charset.has(ch) && !missing.includes(ch)) missing.push(ch);
  if (!missing.length) return "";
  const names = missing.map((ch) => (CHAR_NAMES[ch] ? t(CHAR_NAMES[ch]) : `“${ch}”`));
  const hints = missing.filter((ch) => CHAR_SUGGEST[ch]).map((ch) => t("ed_suggest", ch, CHAR_SUGGEST[ch]));
  return t("ed_chars", field, names.join(" ")) + (hints.length ? " · " + hints.join(", ") : "");
}

// The first problem of the typed profile, or "".
export function profileProblem(form, vela, charset) {
  const name = form.name.trim();
  if (!name) return t("ed_name_empty");
  if (utf8Length(name) > LIMITS.name) return t("ed_name_long");
  const checks = [[t("ed_name"), name]];
  if (!vela) {
    const title = form.title.trim();
    const intro = form.intro.trim();
    if (!title) return t("ed_job_empty");
    if (utf8Length(title) > LIMITS.title) return t("ed_job_long");
    if (!intro) return t("ed_intro_empty");
    if ([...intro].length > LIMITS.introChars || utf8Length(intro) > LIMITS.introBytes) return t("ed_intro_long");
    checks.push([t("ed_job"), title], [t("ed_intro"), intro]);
  }
  for (const [field, text] of checks) {
    const msg = charsetProblem(charset, field, text);
    if (msg) return msg;
  }
  return "";
}

// The problem of a tune (trimmed score, "" to clear), or "".
export function tuneProblem(score, clear) {
  if (!clear && !score) return t("ed_tune_empty");
  if (utf8Length(score) > LIMITS.tune) return t("ed_tune_big");
  return "";
}

// The problem of typed sleep minutes and volume, or "".
export function settingsProblem(sleep, volume) {
  if (!/^\d+$/.test(sleep)) return t("ed_bad_sleep");
  if (!/^\d+$/.test(volume) || Number(volume) > 100) return t("ed_bad_volume");
  return "";
}

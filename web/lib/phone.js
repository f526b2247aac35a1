// Sign-in identities: mobile numbers to E.164, e-mail addresses, and the
// country picker's groups and search.
import { PHONE_COUNTRIES } from "./countries.js";

export { PHONE_COUNTRIES };

const E164 = /^\+[1-9]\d{6,14}$/;

// The number in E.164 form, or "" when it is not a valid mobile number. A
// number typed with its own "+" or "00" wins over the chosen country.
export function normalisePhone(text, country) {
  const raw = String(text ?? "");
  if (!/^[0-9+\s().-]{1,80}$/.test(raw)) return "";
  let s = raw.replace(/[\s().-]/g, "");
  if (s.startsWith("00")) s = "+" + s.slice(2);
  if (/^\+861[3-9]\d{9}$/.test(s)) return s;
  if (country === "CN") {
    const m = s.match(/^(?:86)?(1[3-9]\d{9})$/);
    if (m) return "+86" + m[1];
  }
  if (s.startsWith("+")) {
    if (s.startsWith("+86")) return "";
    return E164.test(s) ? s : "";
  }
  if (country === "CN") return "";
  const digits = s.replace(/^0+/, "");
  const entry = countryOf(country);
  if (!entry || !/^\d{4,}$/.test(digits)) return "";
  const full = "+" + entry[1] + digits;
  return E164.test(full) ? full : "";
}

// The trimmed address, or "" when it is not one.
export function validEmail(text) {
  const s = String(text ?? "").trim();
  const m = s.match(/^([^\s@]+)@([^\s@]+)$/);
  if (!m) return "";
  const domain = m[2];
  const dot = domain.indexOf(".");
  if (dot <= 0 || domain.endsWith(".")) return "";
  return s;
}

export function countryOf(iso) {
  return PHONE_COUNTRIES.find((e) => e[0] === iso);
}

const regionNames = (() => {
  try { return new Intl.DisplayNames(["en"], { type: "region" }); } catch { return null; }
})();

// The English name of a region, or its code where the runtime has no names.
export function englishName(iso) {
  if (!regionNames) return iso;
  try { return regionNames.of(iso) || iso; } catch { return iso; }
}

function fold(s) {
  return String(s || "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
}

// The picker's rows as [heading or "", entries]: the pinned four, then in
// Chinese by pinyin initial in table order, otherwise by English name.
export function countryGroups(lang) {
  const groups = [["", PHONE_COUNTRIES.slice(0, 4)]];
  const rest = PHONE_COUNTRIES.slice(4);
  const named = lang === "zh" ? rest.map((e) => [e[3], e])
    : rest.map((e) => [fold(englishName(e[0])), e]).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .map(([name, e]) => [(name[0] || "#").toUpperCase(), e]);
  for (const [head, e] of named) {
    const last = groups[groups.length - 1];
    if (last[0] === head) last[1].push(e);
    else groups.push([head, [e]]);
  }
  return groups;
}

// The entries a search finds: by English or Chinese name, by ISO code, or
// by the start of the calling code (a leading "+" ignored); null for no search.
export function searchCountries(search) {
  const q = fold(search).trim().replace(/^\+/, "");
  if (!q) return null;
  return PHONE_COUNTRIES.filter((e) => fold(englishName(e[0])).includes(q) || e[2].includes(q) ||
    e[0].toLowerCase() === q || e[1].startsWith(q));
}

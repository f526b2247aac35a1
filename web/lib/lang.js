// The language of the page and of the Bluetooth modules, and the one way a
// text is written: a record {en, zh} whose entries are texts, lists or
// functions of arguments. Runs in a browser page or in Node.

// The one language switch. It lives here, not in the page's store, because
// the Bluetooth modules read it too and know nothing of the page.
let language = "zh";

// "en" selects English; anything else Chinese, the default.
export function setLanguage(lang) {
  language = lang === "en" ? "en" : "zh";
}

export function getLanguage() {
  return language;
}

// The record's entry in the current language (English falls back to
// Chinese); a function entry is called with `args`.
export function tr(record, ...args) {
  const v = language === "en" && record.en !== undefined ? record.en : record.zh;
  return typeof v === "function" ? v(...args) : v;
}

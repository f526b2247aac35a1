// The browser's local storage, where the page keeps what outlives it. A
// storage that is missing or full loses the value and nothing else.
export function readStore(key) {
  try { return localStorage.getItem(key) || ""; } catch { return ""; }
}

export function writeStore(key, value) {
  try { localStorage.setItem(key, value); } catch { /* storage unavailable */ }
}

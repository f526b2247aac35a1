// Formatting of sizes, counts, times and picture paths.
import { getLanguage } from "./lang.js";
import { t } from "../texts/index.js";

export function fmtBytes(n) {
  if (n == null || !Number.isFinite(Number(n))) return "—";
  let v = Number(n);
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i < 2 ? String(Math.round(v)) : v.toFixed(1)) + " " + units[i];
}

// The zero time of the application's records reads "0001-01-01…".
export function isZeroTime(s) {
  return !s || String(s).startsWith("0");
}

export function fmtTime(s) {
  if (isZeroTime(s)) return t("never");
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return t("never");
  return d.toLocaleString(getLanguage() === "zh" ? "zh-CN" : "en-US", {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
  });
}

// Minutes and seconds left until `until` (rounded up), or "" when nothing is left.
export function countdown(until, now = Date.now()) {
  if (isZeroTime(until)) return "";
  const ms = new Date(until).getTime() - now;
  if (!(ms > 0)) return "";
  const secs = Math.ceil(ms / 1000);
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
}

// Whole seconds since `since`, never below zero (0 for no time).
export function secondsSince(since, now = Date.now()) {
  if (isZeroTime(since)) return 0;
  return Math.max(0, Math.floor((now - new Date(since).getTime()) / 1000));
}

export function fmtNum(n) {
  n = Number(n) || 0;
  if (n < 10000) return String(n);
  if (getLanguage() === "zh") return (n / 10000).toFixed(1) + "万";
  return (n / 1000).toFixed(n < 100000 ? 1 : 0) + "k";
}

// A picture path of the library as a page address; site addresses unchanged.
export function media(path) {
  if (!path) return "";
  if (/^https?:\/\//i.test(path)) return path;
  return "/media/" + String(path).split("/").filter((s) => s !== "").map(encodeURIComponent).join("/");
}

export function hex4(n) {
  return (Number(n) || 0).toString(16).padStart(4, "0");
}

// A MAC address as colon-separated upper-case pairs, when it is one.
export function macText(mac) {
  const hex = String(mac || "").replace(/[^0-9a-fA-F]/g, "");
  if (hex.length !== 12) return String(mac || "").toUpperCase();
  return hex.toUpperCase().match(/../g).join(":");
}


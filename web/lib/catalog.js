// The catalog's plays: indexing, the motion-model test, the Plays page's
// filters, search and sort, the featured row and the batch download's list.
import { pick } from "../texts/index.js";
import { getLanguage } from "./lang.js";
import { isZeroTime } from "./format.js";

export const VIEW_DEFAULTS = Object.freeze({ cat: "all", tab: "all", device: "all", q: "", sort: "newest" });

// English names that replace the catalog's category names.
const CATEGORY_EN = {
  games: "Games", productivity: "Productivity", information: "Info & Displays", learning: "Learn & Create",
  media: "Music & Visuals", social: "Events & Social", developer: "Experiments",
};

export function normaliseCatalog(cat) {
  if (!cat || typeof cat !== "object") return { plays: [], categories: [], topics: [], recommendations: [] };
  for (const k of ["plays", "categories", "topics", "recommendations"]) if (!Array.isArray(cat[k])) cat[k] = [];
  return cat;
}

// The catalog's maps: plays by id and by slug, the ready slugs and the
// topics' id sets.
export function indexCatalog(catalog) {
  const index = { byId: new Map(), bySlug: new Map(), ready: new Set(), topicSets: new Map() };
  if (!catalog) return index;
  for (const p of catalog.plays) {
    index.byId.set(p.id, p);
    index.bySlug.set(p.slug, p);
    if (p.ready) index.ready.add(p.slug);
  }
  index.topicSets = new Map(catalog.topics.map((tp) => [tp.key, new Set(tp.ids || [])]));
  return index;
}

function devicesOf(p) {
  return (p.supportedDevices || []).map((d) => String(d).toLowerCase());
}
const namesMotion = (devs) => devs.some((d) => d.includes("wz") || d.includes("motion"));
const namesStandard = (devs) => devs.some((d) => d.includes("rv") || d.includes("standard"));

function keywordMotion(p) {
  const text = [p.title && p.title.zh, p.title && p.title.en, p.description && p.description.zh,
    p.description && p.description.en, ...(p.tags || [])].join(" ").toLowerCase();
  return ["motion", "w-z", "wz", "体感", "陀螺仪"].some((w) => text.includes(w));
}

// A play that runs only on the motion model.
export function isMotionOnly(p) {
  if (p.motionOnly) return true;
  const devs = devicesOf(p);
  if (devs.length) return namesMotion(devs) && !namesStandard(devs);
  return keywordMotion(p);
}

export function matchesDevice(p, filter) {
  const devs = devicesOf(p);
  if (filter === "motion") {
    if (isMotionOnly(p)) return true;
    return devs.length ? namesMotion(devs) : keywordMotion(p);
  }
  if (filter === "standard") return !isMotionOnly(p) && (!devs.length || namesStandard(devs));
  return true;
}

// The text a search looks in, made once per play record: a memo, local to
// the search.
const searchTexts = new WeakMap();

function searchText(p) {
  let text = searchTexts.get(p);
  if (text === undefined) {
    text = [p.title && p.title.zh, p.title && p.title.en, p.description && p.description.zh,
      p.description && p.description.en, p.author && p.author.name, p.slug].join(" ").toLowerCase();
    searchTexts.set(p, text);
  }
  return text;
}

const byIdDesc = (a, b) => (b.id || 0) - (a.id || 0);

// Newest first by publication, ties by id descending.
export function byNewest(a, b) {
  const x = a.publishedAt || "", y = b.publishedAt || "";
  return x < y ? 1 : x > y ? -1 : byIdDesc(a, b);
}

// The plays of the Plays page for `view`, removed plays last.
export function filterPlays(catalog, topicSets, view) {
  let list = catalog.plays;
  const inTopic = (key) => {
    const ids = topicSets.get(key) || new Set();
    return (p) => ids.has(p.id);
  };
  if (view.cat !== "all") list = list.filter(view.cat.startsWith("topic:") ? inTopic(view.cat.slice(6)) : (p) => p.category === view.cat);
  if (view.tab !== "all") list = list.filter(inTopic(view.tab));
  if (view.device !== "all") list = list.filter((p) => matchesDevice(p, view.device));
  const words = view.q.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length) list = list.filter((p) => { const s = searchText(p); return words.every((w) => s.includes(w)); });
  list = list.slice();
  if (["downloads", "hearts", "comments"].includes(view.sort)) {
    list.sort((a, b) => (b[view.sort] || 0) - (a[view.sort] || 0) || byIdDesc(a, b));
  } else {
    list.sort(byNewest);
  }
  const kept = list.filter((p) => !p.removed);
  return kept.length === list.length ? list : kept.concat(list.filter((p) => p.removed));
}

export function filtersActive(view) {
  return view.cat !== "all" || view.tab !== "all" || view.device !== "all" || view.q.trim() !== "";
}

// The recommendations that are known and not removed, topped up from the
// "must-play" topic to four; at most 12.
export function featured(catalog, byId) {
  const out = [];
  const seen = new Set();
  const add = (id) => {
    const p = byId.get(id);
    if (p && !p.removed && !seen.has(id)) { out.push(p); seen.add(id); }
  };
  catalog.recommendations.forEach(add);
  if (out.length < 4) {
    const must = catalog.topics.find((tp) => tp.key === "must-play");
    ((must && must.ids) || []).forEach(add);
  }
  return out.slice(0, 12);
}

// The first screen of the Plays page (the featured row, then all plays newest
// first): up to 16 slugs of plays that are not removed and can be installed.
export function batchSlugs(catalog, byId) {
  if (!catalog) return [];
  const out = [];
  const add = (p) => {
    if (out.length >= 16 || !p || p.removed || !(p.ready || p.downloadable) || out.includes(p.slug)) return;
    out.push(p.slug);
  };
  featured(catalog, byId).forEach(add);
  catalog.plays.slice().sort(byNewest).forEach(add);
  return out;
}

export function categoryName(c) {
  if (getLanguage() === "en" && CATEGORY_EN[c.key]) return CATEGORY_EN[c.key];
  return pick(c.name) || c.key;
}

export function categoryLabel(catalog, key) {
  const c = catalog && catalog.categories.find((x) => x.key === key);
  if (c) return categoryName(c);
  return getLanguage() === "en" && CATEGORY_EN[key] ? CATEGORY_EN[key] : key || "";
}

// The letter badge of an author: the first character upper-cased ("A" for
// no name) in one of six tones chosen by the name's string hash.
export function authorBadge(name = "") {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(31, h) + name.charCodeAt(i)) | 0;
  return { letter: name ? Array.from(name)[0].toUpperCase() : "A", tone: Math.abs(h) % 6 };
}

// Whole days since the play was updated, when that is 0 to 7; else null.
export function updatedDays(updatedAt, now = Date.now()) {
  if (isZeroTime(updatedAt)) return null;
  const ms = now - new Date(updatedAt).getTime();
  if (!(ms >= 0)) return null;
  const days = Math.floor(ms / 86400000);
  return days > 7 ? null : days;
}

// The pictures of the detail's gallery.
export function gallery(p) {
  if (p.gallery && p.gallery.length) return p.gallery;
  return [p.cover || p.thumb].filter(Boolean);
}

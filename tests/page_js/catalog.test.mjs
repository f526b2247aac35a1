// The Plays page's logic: the motion-model test, filters, search and sort,
// the featured row, the batch list, routes and the author badge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { VIEW_DEFAULTS, authorBadge, batchSlugs, featured, filterPlays, indexCatalog, isMotionOnly, matchesDevice,
  normaliseCatalog, updatedDays } from "../../web/lib/catalog.js";
import { libraryHash, parseRoute, viewOfQuery } from "../../web/lib/routes.js";

function play(id, fields = {}) {
  return {
    id, slug: `play-${id}`, title: { zh: `玩法 ${id}`, en: `Play ${id}` }, description: { zh: "", en: "" },
    author: { name: "" }, tags: [], supportedDevices: [], category: "games",
    publishedAt: `2025-01-${String(10 + (id % 20)).padStart(2, "0")}T00:00:00Z`, downloads: 0, hearts: 0, comments: 0,
    ...fields,
  };
}

function catalog(plays, extra = {}) {
  const cat = normaliseCatalog({ plays, ...extra });
  return { cat, ...indexCatalog(cat) };
}

const view = (changes) => ({ ...VIEW_DEFAULTS, ...changes });
const slugs = (list) => list.map((p) => p.slug);

test("motion model: the flag, then the devices named, then words in the texts", () => {
  const cases = [
    ["flag", { motionOnly: true }, true, true, false],
    ["wz only", { supportedDevices: ["Kestrel-WZ"] }, true, true, false],
    ["wz and rv", { supportedDevices: ["wz", "rv"] }, false, true, true],
    ["standard", { supportedDevices: ["standard"] }, false, false, true],
    ["no devices, 体感 in the title", { title: { zh: "体感球", en: "" } }, true, true, false],
    ["no devices, gyro tag", { tags: ["陀螺仪"] }, true, true, false],
    ["nothing", {}, false, false, true],
  ];
  for (const [name, fields, only, motion, standard] of cases) {
    const p = play(1, fields);
    assert.equal(isMotionOnly(p), only, name);
    assert.equal(matchesDevice(p, "motion"), motion, name + " (motion filter)");
    assert.equal(matchesDevice(p, "standard"), standard, name + " (standard filter)");
    assert.equal(matchesDevice(p, "all"), true, name);
  }
});

test("search needs every word; sorts break ties by id; removed plays come last", () => {
  const { cat, topicSets } = catalog([
    play(1, { title: { zh: "", en: "Red Dragon" }, downloads: 5, hearts: 1 }),
    play(2, { title: { zh: "", en: "Blue Dragon" }, downloads: 5, removed: true, hearts: 99 }),
    play(3, { title: { zh: "", en: "Red Fox" }, downloads: 9 }),
    play(4, { author: { name: "Red Author" }, description: { zh: "", en: "a dragon" }, downloads: 5 }),
  ], { topics: [{ key: "weekly", ids: [3, 4] }] });
  assert.deepEqual(slugs(filterPlays(cat, topicSets, view({ q: "red DRAGON" }))), ["play-4", "play-1"]);
  assert.deepEqual(slugs(filterPlays(cat, topicSets, view({ sort: "downloads" }))), ["play-3", "play-4", "play-1", "play-2"]);
  assert.deepEqual(slugs(filterPlays(cat, topicSets, view({ sort: "hearts", q: "dragon" }))), ["play-1", "play-4", "play-2"]);
  assert.deepEqual(slugs(filterPlays(cat, topicSets, view({ cat: "topic:weekly" }))), slugs(filterPlays(cat, topicSets, view({ tab: "weekly" }))));
  assert.deepEqual(slugs(filterPlays(cat, topicSets, view({ tab: "weekly", sort: "downloads" }))), ["play-3", "play-4"]);
  assert.deepEqual(filterPlays(cat, topicSets, view({ cat: "media" })), []);
  // Newest by publication, ties by id descending.
  const { cat: dated, topicSets: none } = catalog([play(1, { publishedAt: "2025-02-01" }), play(2, { publishedAt: "2025-01-01" }),
    play(3, { publishedAt: "2025-02-01" })]);
  assert.deepEqual(slugs(filterPlays(dated, none, view({}))), ["play-3", "play-1", "play-2"]);
});

test("featured: known recommendations not removed, topped up from must-play to four, at most 12", () => {
  const plays = Array.from({ length: 20 }, (_, i) => play(i + 1, { removed: i + 1 === 2 }));
  const { cat, byId } = catalog(plays, { recommendations: [2, 3, 99], topics: [{ key: "must-play", ids: [3, 4, 5, 6, 7] }] });
  assert.deepEqual(featured(cat, byId).map((p) => p.id), [3, 4, 5, 6, 7]);
  const many = catalog(plays, { recommendations: plays.map((p) => p.id) });
  assert.equal(featured(many.cat, many.byId).length, 12);
});

test("the batch list: featured first, then newest, installable and not removed, 16 at most", () => {
  const plays = Array.from({ length: 30 }, (_, i) => play(i + 1, { ready: i % 3 === 0, downloadable: i % 3 === 1 }));
  const { cat, byId } = catalog(plays, { recommendations: [2, 3] });
  const list = batchSlugs(cat, byId);
  assert.equal(list.length, 16);
  assert.equal(list[0], "play-2", "the featured play that can be installed");
  assert.ok(!list.includes("play-3"), "neither ready nor downloadable");
  assert.equal(new Set(list).size, list.length);
  assert.deepEqual(batchSlugs(null, byId), []);
});

test("routes: each path to its page and view; the Plays hash keeps only what differs from the defaults", () => {
  const cases = [
    ["", "plays", "plays"], ["#/", "plays", "plays"], ["#/play/a%20b", "plays", "plays", { play: "a b" }],
    ["#/play/%E0%A4%A", "plays", "plays", { play: "%E0%A4%A" }],
    ["#/settings", "settings", "settings"], ["#/device", "device", "device"],
    ["#/device/installer?id=x", "bleDevice", "bleDevice", { sub: "installer" }],
    ["#/restore", "tools", "restore"], ["#/tools", "tools", "restore"], ["#/tools/backups", "tools", "backups"],
    ["#/tools/blufi", "tools", "blufi"], ["#/tools/nonsense", "device", "device"],
    ["#/me", "me", "me", { list: "" }], ["#/me/fav", "me", "me", { list: "fav" }], ["#/elsewhere", "plays", "plays"],
  ];
  for (const [hash, page, viewName, fields = {}] of cases) {
    const r = parseRoute(hash);
    assert.deepEqual([r.page, r.view], [page, viewName], hash);
    for (const [k, v] of Object.entries(fields)) assert.equal(r[k], v, `${hash} ${k}`);
  }
  assert.equal(parseRoute("#/device/kestrel?id=5A%3A1E").query.get("id"), "5A:1E");
  const v = viewOfQuery(parseRoute("#/?cat=games&q=red+fox&sort=newest").query);
  assert.deepEqual(v, { cat: "games", tab: "all", device: "all", q: "red fox", sort: "newest" });
  assert.equal(libraryHash(v), "#/?cat=games&q=red+fox");
  assert.equal(libraryHash(VIEW_DEFAULTS), "#/");
});

test("the author badge: first letter upper-cased in one of six tones by the name's hash; updated labels within a week", () => {
  assert.deepEqual(authorBadge(""), { letter: "A", tone: 0 });
  assert.equal(authorBadge("émile").letter, "É");
  assert.equal(authorBadge("😀x").letter, "😀");
  for (const name of ["a", "Author 12", "很长的名字".repeat(20)]) {
    const { tone } = authorBadge(name);
    assert.ok(tone >= 0 && tone < 6 && Number.isInteger(tone), name);
  }
  const now = Date.UTC(2026, 0, 10);
  const cases = [["2026-01-10T00:00:00Z", 0], ["2026-01-08T12:00:00Z", 1], ["2026-01-03T00:00:00Z", 7],
    ["2026-01-02T00:00:00Z", null], ["2026-02-01T00:00:00Z", null], ["0001-01-01T00:00:00Z", null]];
  for (const [at, want] of cases) assert.equal(updatedDays(at, now), want, at);
});

// A benchmark, not a test: the page's own work in Chromium against the real
// application. Run it by hand after a build:
//   KESTREL_BIN=build/bin KESTREL_SOURCE=. node bench/page/page_bench.mjs
// It prints two figures:
//   1. from the catalog's arrival (5000 plays, reply text in hand) to the
//      first 60 cards laid out on screen;
//   2. the page's work per state poll while a sync runs (applying the
//      snapshot and the layout it causes), with the sync dialog open.
import { join } from "node:path";
import { Workspace, writeLibrary, makePlay, makeIndex, inPage, untilIn } from "../../tests/web/harness.mjs";

const PLAYS = 5000;
const ROUNDS = 15;

function stats(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  return `median ${at(0.5).toFixed(2)} ms, p90 ${at(0.9).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms, mean ${mean.toFixed(2)} ms (n=${values.length})`;
}

async function catalogToCards(ws, context) {
  const origin = "http://127.0.0.1:9";
  const plays = [];
  for (let id = 1; id <= PLAYS; id++) {
    plays.push(makePlay(id, { thumb: `plays/play-${id}/thumb.png`, author: { name: `Author ${id % 97}`, avatar: "" } }));
  }
  const lib = ws.path("lib-5000");
  writeLibrary(lib, makeIndex(origin, plays, {
    topics: [{ key: "must-play", tag: "must-play", name: { zh: "必玩", en: "Must play" }, ids: [1, 2, 3, 4, 5] }],
    recommendations: [10, 20, 30],
  }));
  const app = await ws.app({ origin, settings: { libraryDir: lib, language: "en" }, state: "state-5000" });
  const page = await context.newPage();
  await page.goto(app.url);
  await untilIn(page, ({ S }) => S.catalog && document.querySelectorAll("#grid .card").length === 60);
  const text = await page.evaluate(async () => {
    const token = document.querySelector('meta[name="plays-token"]').content;
    const r = await fetch("/api/catalog", { headers: { "X-Plays-Token": token } });
    window.__catalogText = await r.text();
    return window.__catalogText.length;
  });
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    times.push(await inPage(page, ({ normaliseCatalog, setCatalog, render }) => new Promise((resolve) => {
      document.getElementById("app").innerHTML = "";
      const t0 = performance.now();
      setCatalog(normaliseCatalog(JSON.parse(window.__catalogText)));
      render();
      if (document.querySelectorAll("#grid .card").length !== 60) throw new Error("not 60 cards");
      void document.body.offsetHeight;  // style and layout
      requestAnimationFrame(() => resolve(performance.now() - t0));
    })));
  }
  console.log(`catalog of ${PLAYS} plays (${(text / 1048576).toFixed(1)} MiB) to the first 60 cards: ${stats(times)}`);
  await page.close();
  await app.stop();
}

async function workPerPoll(ws, context) {
  const site = await ws.devsite(["-plays", "400", "-latency", "40"]);
  const app = await ws.app({ origin: site.origin, settings: { libraryDir: ws.path("lib-sync"), language: "en" }, state: "state-sync" });
  const page = await context.newPage();
  await page.goto(app.url);
  await untilIn(page, ({ S }) => S.server && S.catalog, null, 120000);
  await inPage(page, ({ api, openModal }) => api("sync/start", {}).then(() => openModal("sync")));
  // Applies snapshots as the poll does, timing the work up to the layout it
  // causes, while the sync runs.
  const work = await inPage(page, async ({ api, applySnapshot }) => {
    const out = [];
    for (let i = 0; i < 200 && out.length < 40; i++) {
      const snap = await api("state");
      if (!snap.sync.running && out.length) break;
      const t0 = performance.now();
      const done = applySnapshot(snap, false);
      void document.body.offsetHeight;
      const t1 = performance.now();
      await done;
      if (snap.sync.running) out.push(t1 - t0);
      await new Promise((r) => setTimeout(r, 700));
    }
    return out;
  });
  await inPage(page, ({ api }) => api("sync/cancel", {}));
  console.log(`work per state poll while a sync runs: ${stats(work)}`);
  await page.close();
  await app.stop();
}

const ws = new Workspace("kestrel-page-bench-");
try {
  const context = await ws.browser();
  await catalogToCards(ws, context);
  await workPerPoll(ws, context);
} finally {
  await ws.close();
}
void join;

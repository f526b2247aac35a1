// The page in Chromium against the real application, with a library folder
// written by the test: the shell (language, routes, polling, stale token),
// browsing (filters, search, sort, growing grid) and the play detail.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Workspace, watchProblems, writeLibrary, makePlay, makeIndex, until, untilIn, inPage } from "./harness.mjs";

const ORIGIN = "http://127.0.0.1:9";
let ws, app, context;

const PROSE = [
  "# Getting started",
  "Press **A** to jump and `B` to fire.",
  "second line of the paragraph",
  "",
  "- first point",
  "* second point",
  "",
  "1. one",
  "2) two",
  "【Tips】",
  "<script>window.__pwned = 1</script>",
].join("\n");

function fixturePlays() {
  const plays = [];
  for (let id = 1; id <= 150; id++) plays.push(makePlay(id));
  // Markup from the site must stay text, in every place it is shown.
  plays[0] = makePlay(1, {
    slug: "markup-play",
    title: { zh: '<b data-action="reload">粗体</b>', en: '<b data-action="reload">Bold</b> <img src=x>' },
    description: { zh: PROSE, en: PROSE },
    author: { name: "<i>evil</i>", avatar: "" },
    publishedAt: "2030-01-01T00:00:00Z",
  });
  plays[1] = makePlay(2, { slug: "red-dragon", title: { zh: "红龙", en: "Red Dragon" }, downloads: 99999, hearts: 5 });
  plays[2] = makePlay(3, { slug: "blue-dragon", title: { zh: "蓝龙", en: "Blue Dragon" }, hearts: 9999, removed: true });
  plays[3] = makePlay(4, { slug: "red-fox", title: { zh: "红狐", en: "Red Fox" }, supportedDevices: ["kestrel-wz"] });
  plays[4] = makePlay(5, { slug: "no-fw", title: { zh: "无固件", en: "No Firmware Here" }, downloadable: false });
  return plays;
}

before(async () => {
  ws = new Workspace();
  const lib = ws.path("lib");
  writeLibrary(lib, makeIndex(ORIGIN, fixturePlays(), {
    topics: [
      { key: "must-play", tag: "must-play", name: { zh: "必玩", en: "Must play" }, ids: [2, 6, 7, 8, 9] },
      { key: "weekly", tag: "entry:weekly", name: { zh: "每周精选", en: "Weekly" }, ids: [2, 4, 10] },
    ],
    recommendations: [3, 10],
  }));
  app = await ws.app({ origin: ORIGIN, settings: { libraryDir: lib, language: "en" } });
  context = await ws.browser();
});

after(async () => { await ws?.close(); });

async function open(hash = "", { viewport, browser = context } = {}) {
  const page = await browser.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = watchProblems(page);
  await page.goto(app.url + hash);
  await untilIn(page, ({ S }) => S.catalog && document.getElementById("app").children.length);
  return { page, problems };
}

async function cardTitles(page) {
  return page.$$eval("#grid .card-title", (els) => els.map((e) => e.textContent));
}

async function setLanguage(page, language) {
  await inPage(page, ({ api }, l) => api("settings", { language: l }), language);
}

test("the shell: meta tags, top bar, state and background", async () => {
  const { page, problems } = await open();
  assert.match(await page.getAttribute('meta[name="plays-token"]', "content"), /^[0-9a-f]{48}$/);
  assert.equal(await page.getAttribute('meta[name="plays-native"]', "content"), "false");
  assert.equal(await inPage(page, ({ S }) => typeof S.server), "object");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(12, 12, 13)");
  assert.deepEqual(await page.$$eval("#topnav a", (as) => as.map((a) => a.textContent)), ["Device", "Plays", "Me"]);
  assert.equal(await page.getAttribute("#topnav a.active", "href"), "#/");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.deepEqual(problems, []);
  await page.close();
});

test("first paint: the top bar before any answer, the snapshot and the catalog asked for side by side", async () => {
  const page = await context.newPage();
  const problems = watchProblems(page);
  // Both requests are held until the test lets go: neither may wait for the
  // other's answer, and the shell may wait for neither.
  const asked = new Set();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(/\/api\/(state|catalog)$/, async (route) => {
    asked.add(new URL(route.request().url()).pathname);
    await held;
    await route.continue().catch(() => {});
  });
  await page.goto(app.url);
  await until(page, () => document.querySelectorAll("#topnav a").length === 3);
  for (let i = 0; i < 200 && asked.size < 2; i++) await page.waitForTimeout(50);
  assert.deepEqual([...asked].sort(), ["/api/catalog", "/api/state"]);
  release();
  await untilIn(page, ({ S }) => S.server && S.catalog && document.querySelector("#grid .card"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("language: stored choice wins, auto follows the system, switching redraws", async () => {
  const { page, problems } = await open();
  await setLanguage(page, "zh");
  await inPage(page, ({ poll }) => poll(true));
  await until(page, () => document.documentElement.lang === "zh-CN");
  assert.equal(await page.textContent("#topnav a:nth-child(2)"), "玩法");
  // The application reports an English system: auto is English even though
  // the last choice was Chinese.
  await setLanguage(page, "auto");
  await inPage(page, ({ poll }) => poll(true));
  await until(page, () => document.documentElement.lang === "en");
  // With a Chinese system, auto is Chinese whatever the browser says.
  await inPage(page, ({ S, patch, render }) => { patch(S.server, { systemLanguage: "zh" }); render(); });
  assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
  assert.equal(await page.evaluate(() => navigator.language.startsWith("zh")), false);
  // The settings buttons post the choice.
  await page.goto(app.url + "#/settings");
  await until(page, () => document.querySelector('[data-action="set-lang"]'));
  await page.click('[data-action="set-lang"][data-lang="en"]');
  await until(page, () => document.documentElement.lang === "en" && document.querySelector(".settings h2").textContent === "Settings");
  assert.deepEqual(problems, []);
  await page.close();
});

test("routes: every path draws its page and Escape closes the right thing", async () => {
  const { page, problems } = await open();
  const cases = [
    ["#/settings", "settings", "#/me"],
    ["#/me", "me", "#/me"],
    ["#/device", "device", "#/device"],
    ["#/tools/backup", "tools", "#/device"],
    ["#/tools/nonsense", "device", "#/device"],
    ["#/restore", "tools", "#/device"],
    ["#/?cat=games", "plays", "#/?cat=games"],
  ];
  for (const [hash, pageClass, activeNav] of cases) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await until(page, (c) => document.getElementById("app").className === "page-" + c, pageClass);
    assert.equal(await page.getAttribute("#topnav a.active", "href"), activeNav, hash);
  }
  // Escape closes the detail and returns to the Plays hash with its filters.
  await page.evaluate(() => { location.hash = "#/play/red-dragon"; });
  await until(page, () => document.querySelector(".dialog.detail"));
  await page.keyboard.press("Escape");
  await until(page, () => !document.querySelector(".dialog.detail"));
  assert.equal(await page.evaluate(() => location.hash), "#/?cat=games");
  assert.deepEqual(problems, []);
  await page.close();
});

test("outside text stays text: markup in titles, authors and descriptions", async () => {
  const { page, problems } = await open("#/?sort=newest");
  const first = await page.$("#grid .card");
  assert.equal(await first.$eval(".card-title", (e) => e.textContent), '<b data-action="reload">Bold</b> <img src=x>');
  assert.equal(await first.$$eval("b, img[src=x], i", (els) => els.length), 0);
  assert.equal(await page.$$eval('#grid [data-action="reload"]', (els) => els.length), 0);
  // The detail dialog through a link built from the slug.
  await first.$eval(".card-title", (e) => e.click());
  await until(page, () => document.querySelector(".dialog.detail"));
  assert.equal(await page.evaluate(() => location.hash), "#/play/markup-play");
  assert.equal(await page.textContent(".detail-title"), '<b data-action="reload">Bold</b> <img src=x>');
  assert.equal(await page.$$eval('.dialog [data-action="reload"], .dialog b, .dialog i', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, []);
  await page.close();
});

test("prose rendering: headings, lists, bold, code and literal markup", async () => {
  const { page, problems } = await open("#/play/markup-play");
  await until(page, () => document.querySelector(".prose"));
  const prose = await page.$eval(".prose", (el) => ({
    headings: [...el.querySelectorAll("h4")].map((h) => h.textContent),
    bullets: [...el.querySelectorAll("ul li")].map((li) => li.textContent),
    numbers: [...el.querySelectorAll("ol li")].map((li) => li.textContent),
    bold: [...el.querySelectorAll("strong")].map((b) => b.textContent),
    code: [...el.querySelectorAll("code")].map((c) => c.textContent),
    breaks: el.querySelectorAll("p br").length,
    scripts: el.querySelectorAll("script").length,
    text: el.textContent,
  }));
  assert.deepEqual(prose.headings, ["Getting started", "Tips"]);
  assert.deepEqual(prose.bullets, ["first point", "second point"]);
  assert.deepEqual(prose.numbers, ["one", "two"]);
  assert.deepEqual(prose.bold, ["A"]);
  assert.deepEqual(prose.code, ["B"]);
  assert.equal(prose.breaks, 1);
  assert.equal(prose.scripts, 0);
  assert.match(prose.text, /<script>window.__pwned = 1<\/script>/);
  // An empty text says so.
  await page.click('[data-action="detail-tab"][data-tab="changelog"]');
  assert.equal(await page.textContent(".prose"), "Nothing here yet.");
  assert.deepEqual(problems, []);
  await page.close();
});

test("browsing: search, device filter, sort, removed last, featured row and growth by 60", async () => {
  const { page, problems } = await open();
  assert.equal(await page.$$eval("#grid .card", (c) => c.length), 60);
  assert.equal(await page.isVisible("#featured-wrap"), true);
  // Featured: the recommendation that is not removed, then must-play.
  assert.deepEqual(await page.$$eval(".feat-title", (els) => els.map((e) => e.textContent)),
    ["Play 10", "Red Dragon", "Play 6", "Play 7", "Play 8", "Play 9"]);

  // Two words: only plays with both.
  await page.fill("#search", "red DRAGON");
  await until(page, () => location.hash === "#/?q=red+DRAGON");
  assert.deepEqual(await cardTitles(page), ["Red Dragon"]);
  assert.equal(await page.isVisible("#featured-wrap"), false);
  assert.equal(await page.textContent("#result-line"), "1 plays found");
  // Typing replaced the history entry rather than adding one.
  const historyLength = await page.evaluate(() => history.length);
  await page.fill("#search", "dragon");
  await until(page, () => location.hash === "#/?q=dragon");
  assert.equal(await page.evaluate(() => history.length), historyLength);
  // Sorted by hearts, the removed play still comes last.
  await page.click('[data-action="sort"][data-sort="hearts"]');
  await until(page, () => location.hash.includes("sort=hearts"));
  assert.deepEqual(await cardTitles(page), ["Red Dragon", "Blue Dragon"]);
  assert.equal(await page.$eval("#grid .card:last-child .chip", (e) => e.textContent), "Removed");

  const cases = [
    ["#/?device=motion", ["Red Fox"]],
    ["#/?q=red&device=standard", ["Red Dragon"]],
    ["#/?sort=downloads&q=play+1", null],
    ["#/?cat=topic:weekly", ["Play 10", "Red Fox", "Red Dragon"]],
    ["#/?tab=weekly&sort=downloads", ["Red Dragon", "Play 10", "Red Fox"]],
    ["#/?q=zzzz", []],
  ];
  for (const [hash, titles] of cases) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await until(page, () => !document.querySelector("#grid .spinner"));
    const got = await cardTitles(page);
    if (titles) assert.deepEqual(got, titles, hash);
  }
  // Downloads descending, ties by id descending.
  await page.evaluate(() => { location.hash = "#/?sort=downloads"; });
  await until(page, () => location.hash === "#/?sort=downloads");
  const counts = await inPage(page, ({ filtered }) => filtered().map((p) => [p.downloads, p.id, !!p.removed]));
  for (let i = 1; i < counts.length; i++) {
    const [a, b] = [counts[i - 1], counts[i]];
    if (a[2] !== b[2]) { assert.equal(b[2], true); continue; }
    assert.ok(a[0] > b[0] || (a[0] === b[0] && a[1] > b[1]), JSON.stringify([a, b]));
  }
  await page.evaluate(() => { location.hash = "#/?q=zzzz"; });
  await until(page, () => document.querySelector("#grid .empty"));
  assert.equal(await page.textContent("#grid .empty h3"), "No plays found");

  // Scrolling to the end grows the grid by 60 at a time.
  await page.evaluate(() => { location.hash = "#/"; });
  await until(page, () => document.querySelectorAll("#grid .card").length === 60);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await until(page, () => document.querySelectorAll("#grid .card").length === 120);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await until(page, () => document.querySelectorAll("#grid .card").length === 150);
  // Opening and closing a play keeps the grid where it was.
  const scrolled = await page.evaluate(() => window.scrollY);
  await page.evaluate(() => document.querySelector("#grid .card:last-child").click());
  await until(page, () => document.querySelector(".dialog.detail"));
  await page.keyboard.press("Escape");
  await until(page, () => !document.querySelector(".dialog.detail"));
  assert.equal(await page.evaluate(() => document.querySelectorAll("#grid .card").length), 150);
  assert.equal(await page.evaluate(() => window.scrollY), scrolled);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the sync pill: move, throttled wait, firmware counts, percentage, update offer", async () => {
  // A clock that stands still, in a context of its own (the clock is the
  // context's): the wait is exactly what the record says.
  const own = await ws.browser();
  const { page } = await open("", { browser: own });
  await page.clock.install();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));
  const cases = await inPage(page, ({ S, patch, renderPill }) => {
    const later = new Date(Date.now() + 30000).toISOString();
    const zero = "0001-01-01T00:00:00Z";
    const base = { running: true, kind: "sync", phase: "catalog", total: 40, done: 10, firmwareTotal: 0, firmwareDone: 0,
      bytesDone: 0, bytesTotal: 0, throttledUntil: zero };
    const table = [
      ["move", { ...base, kind: "move", bytesTotal: 100, bytesDone: 50 }],
      ["throttled", { ...base, phase: "firmware", firmwareTotal: 8, firmwareDone: 2, throttledUntil: later }],
      ["firmware", { ...base, phase: "firmware", firmwareTotal: 8, firmwareDone: 2 }],
      ["catalog", base],
      ["ended", { ...base, running: false }],
    ];
    const out = {};
    for (const [name, sync] of table) {
      patch(S.server, { sync });
      renderPill();
      const pill = document.querySelector("#topright .pill");
      out[name] = pill ? [pill.textContent.trim(), pill.classList.contains("amber"), pill.dataset.action,
        pill.querySelector(".pill-bar i")?.style.width || ""] : null;
    }
    patch(S.server, { update: { ...S.server.update, available: true, changes: 3 } });
    renderPill();
    out.offer = document.querySelector("#topright .pill").textContent;
    return out;
  });
  assert.deepEqual(cases.move, ["Moving", false, "open-sync", "50%"]);
  assert.deepEqual(cases.throttled, ["Waiting 0:30", true, "open-sync", "25%"]);
  assert.deepEqual(cases.firmware, ["Firmware 2/8", false, "open-sync", "25%"]);
  assert.deepEqual(cases.catalog, ["Updating 25%", false, "open-sync", "25%"]);
  assert.equal(cases.ended, null);
  assert.equal(cases.offer, "Library updates · Update now");
  await own.close();
});

test("install buttons: no firmware is disabled, others open the install dialog", async () => {
  const { page, problems } = await open("#/?q=firmware");
  const button = await page.$('#grid [data-install-slug="no-fw"]');
  assert.equal(await button.textContent(), "No firmware");
  assert.equal(await button.isDisabled(), true);
  await button.click({ force: true });
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
  // The click did not open the card either.
  assert.equal(await page.evaluate(() => location.hash), "#/?q=firmware");
  assert.deepEqual(problems, []);
  await page.close();
});

test("port listing: one at a time, the next 2.5 s after the previous ended, stopped on close", async () => {
  const { page, problems } = await open();
  let inFlight = 0;
  let maxInFlight = 0;
  const rounds = [];  // [start, end] in ms
  await page.route("**/api/ports", async (route) => {
    const round = [Date.now(), 0];
    rounds.push(round);
    maxInFlight = Math.max(maxInFlight, ++inFlight);
    await new Promise((r) => setTimeout(r, 1500));  // a slow listing
    round[1] = Date.now();
    inFlight--;
    await route.fulfill({ status: 200, contentType: "application/json", body: "[]" });
  });
  await inPage(page, ({ markReady, openFlash }) => {
    markReady("red-dragon");
    openFlash("red-dragon");
  });
  await until(page, () => document.querySelector("#modal-body .notice.pre"), null, 10000);
  assert.match(await page.textContent("#modal-body"), /No device found\. Use a data USB cable/);
  await page.waitForTimeout(7000);
  assert.equal(maxInFlight, 1);
  assert.ok(rounds.length >= 2 && rounds.length <= 3, `${rounds.length} listings`);
  for (let i = 1; i < rounds.length; i++) {
    assert.ok(rounds[i][0] - rounds[i - 1][1] >= 2400, `gap ${rounds[i][0] - rounds[i - 1][1]} ms`);
  }
  await page.click('#modal-body [data-action="close-modal"]');
  const count = rounds.length;
  await page.waitForTimeout(4500);
  assert.ok(rounds.length <= count + 1, "listing goes on after close");
  assert.deepEqual(problems, []);
  await page.close();
});

test("polling: every 4 s when idle, every 700 ms while busy, one at a time", async () => {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.addInitScript(() => {
    window.__polls = 0;
    const original = window.fetch;
    window.fetch = (u, init) => { if (String(u).endsWith("/api/state")) window.__polls++; return original(u, init); };
  });
  await page.clock.install();
  await page.goto(app.url);
  await untilIn(page, ({ S }) => S.server && S.catalog);
  // Seconds ahead: on a loaded machine the page's clock may pass a nearer mark
  // before the pause arrives.
  await page.clock.pauseAt(new Date(await page.evaluate(() => Date.now()) + 5000));
  // Lets the poll that the clock started finish in real time.
  const polls = async () => {
    await page.waitForTimeout(100);
    for (let i = 0; i < 100 && await inPage(page, ({ pollRunningNow }) => pollRunningNow()); i++) await page.waitForTimeout(50);
    return page.evaluate(() => window.__polls);
  };
  // Line up on a poll, then count from there.
  await page.clock.runFor(4100);
  let n = await polls();
  await page.clock.runFor(3900);
  assert.equal(await polls(), n, "no poll before 4 s");
  await page.clock.runFor(200);
  assert.equal(await polls(), n + 1, "one poll at 4 s");
  // Calls while a poll runs fold into one more poll afterwards.
  n = await polls();
  await inPage(page, ({ poll }) => { poll(); poll(); poll(true); });
  assert.equal(await polls(), n + 2);
  // The install dialog open counts as busy.
  await inPage(page, ({ S, patch }) => { patch(S, { modal: "flash" }); });
  await page.clock.runFor(4100);
  n = await polls();
  for (let i = 1; i <= 3; i++) {
    await page.clock.runFor(710);
    assert.equal(await polls(), n + i);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a stale token leaves a lasting notice and the reply text as message", async () => {
  const { page } = await open();
  const message = await inPage(page, async ({ api }) => {
    document.querySelector('meta[name="plays-token"]').content = "x";
    const original = window.fetch;
    window.fetch = (u, init) => original(u, { ...init, headers: { ...init.headers, "X-Plays-Token": "stale" } });
    try { await api("state"); } catch (e) { return e.message; }
    return "";
  });
  assert.equal(message, "Forbidden");
  assert.equal(await page.isVisible("#notice"), true);
  assert.match(await page.textContent("#notice"), /Reload/);
  await page.close();
});

test("settings: five quick taps on the version toggle hidden settings, slow ones do not", async () => {
  const { page, problems } = await open("#/settings");
  await until(page, () => document.querySelector('[data-action="version-tap"]'));
  await page.clock.install();
  for (let i = 0; i < 5; i++) { await page.click('[data-action="version-tap"]'); await page.clock.runFor(800); }
  assert.equal(await inPage(page, ({ S }) => S.advanced), false, "taps over 3.2 s");
  for (let i = 0; i < 5; i++) await page.click('[data-action="version-tap"]');
  assert.equal(await inPage(page, ({ S }) => S.advanced), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("plays-advanced")), "1");
  assert.equal(await page.textContent("#toast"), "Hidden feature shown");
  // A folder change that fails shows the error, never the success toast.
  await page.fill("#lib-path", "relative/folder");
  await page.click('[data-action="choose-dir"]');
  // The library has an index: the move dialog asks first.
  await untilIn(page, ({ S }) => S.modal === "move");
  assert.match(await page.textContent("#modal-body"), /relative\/folder/);
  await page.click('[data-action="set-dir"][data-mode="switch"]');
  await until(page, () => !document.getElementById("toast").hidden && document.getElementById("toast").className === "error");
  assert.equal(await page.textContent("#toast"), "Invalid folder.");
  assert.equal(await inPage(page, ({ S }) => S.modal), "");
  assert.deepEqual(problems, []);
  await page.close();
});

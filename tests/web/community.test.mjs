// The community pages in Chromium against the real application and the
// substitute site: sign-in by mobile number or e-mail, hearts and saves,
// comments and reviews, the Me tab and its lists, and the site's failures.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { Workspace, watchProblems, until, untilIn, inPage, screenshotDir } from "./harness.mjs";

let ws, site, app, context, page, problems, slug;

before(async () => {
  ws = new Workspace("kestrel-community-");
  site = await ws.devsite(["-plays", "6"]);
  app = await ws.app({ origin: site.origin, settings: { language: "en" } });
  context = await ws.browser();
  page = await context.newPage();
  problems = watchProblems(page);
  await page.goto(app.url + "#/me");
  await untilIn(page, ({ S, C }) => S.catalog && C.user !== undefined && document.querySelector(".me-page"));
  slug = await inPage(page, ({ S }) => S.catalog.plays.find((p) => !p.removed).slug);
});

after(async () => {
  assert.deepEqual(problems, []);
  await ws?.close();
});

const shot = async (name) => { if (screenshotDir) await page.screenshot({ path: join(screenshotDir, name) }); };
const text = (sel) => page.textContent(sel);
const siteControl = (command) => fetch(site.origin + "/devsite/account/control", { method: "POST", body: JSON.stringify(command) })
  .then((r) => assert.equal(r.status, 200));

async function lastToast() {
  const t = await until(page, () => !document.getElementById("toast").hidden && document.getElementById("toast").textContent);
  await page.evaluate(() => { document.getElementById("toast").hidden = true; });
  return t;
}

async function go(hash, ready) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await until(page, ready);
}

const state = (fn, arg) => inPage(page, fn, arg);

async function openPlay() {
  await go("#/", () => document.querySelector("#grid .card"));
  await go("#/play/" + slug, () => document.querySelector(".dialog.detail #engage"));
}

test("signed out: a heart counts, a save asks to sign in", async () => {
  await openPlay();
  const hearts = await state(({ C }, s) => C.eng[s].hearts, slug);
  await page.click('#engage [data-action="heart"]');
  await until(page, () => document.querySelector('#engage [data-action="heart"].on'));
  assert.equal(await text('#engage [data-action="heart"] span'), String(hearts + 1));
  assert.equal(await page.getAttribute('#engage [data-action="heart"]', "title"), "Liked");
  await page.click('#engage [data-action="favorite"]');
  assert.equal(await lastToast(), "Please sign in first");
  assert.equal(await state(({ S }) => S.modal), "account");
  await page.click('.dialog [data-action="close-modal"]');
  // Comments ask for a sign-in too.
  await page.click('.dialog.detail [data-action="detail-tab"][data-tab="comments"]');
  await until(page, () => document.querySelector("#comments-box .composer.signed-out"));
  await until(page, () => !/Loading/.test(document.querySelector("#comments-box .comment-list").textContent));
  assert.equal(await text("#comments-box .comment-list"), "No comments yet. Be the first.");
});

test("the sign-in dialog: a short number is refused, the picker finds a country, the code is sent once a minute", async () => {
  await go("#/me", () => document.querySelector(".me-signin"));
  await page.click('.me-signin [data-action="login"]');
  await until(page, () => document.getElementById("login-phone"));
  assert.equal(await text("#modal-title"), "Sign in");
  assert.match(await text("#modal-body"), new RegExp(`Same account as ${site.origin.replace("http://", "")}\\.`));
  assert.equal(await text(".cc-btn"), "+86 ▾");

  await page.fill("#login-phone", "+86 123");
  await page.click('[data-action="send-code"]');
  assert.equal(await text("#login-error"), "Enter a valid mobile number, or the full number with its country code.");

  await page.click('[data-action="cc-open"]');
  await page.fill("#cc-search", "+44");
  const rows = await page.$$eval("#cc-list .cc-row", (els) => els.map((e) => e.dataset.cc));
  assert.deepEqual(rows.sort(), ["GB", "GG", "IM", "JE"]);
  await page.fill("#cc-search", "zzz");
  assert.equal(await text("#cc-list"), "No match");
  await page.fill("#cc-search", "united kingdom");
  await page.click('#cc-list [data-cc="GB"]');
  assert.equal(await text(".cc-btn"), "+44 ▾");
  // The number typed before opening the picker stays.
  assert.equal(await page.inputValue("#login-phone"), "+86 123");

  await page.fill("#login-phone", "020 7946 0958");
  // The cooldown runs on a clock that stands still until the test moves it.
  await page.clock.install();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));
  await page.click('[data-action="send-code"]');
  assert.equal(await lastToast(), "Verification code sent");
  const sent = await (await fetch(site.origin + "/devsite/account/last-code")).json();
  assert.deepEqual(sent, { phone: "+442079460958", email: "", channel: "phone", locale: "en" });
  assert.equal(await text('[data-action="send-code"]'), "60s");
  assert.equal(await page.isDisabled('[data-action="send-code"]'), true);
  await page.clock.runFor(1000);
  assert.equal(await text('[data-action="send-code"]'), "59s");
  await page.clock.resume();
  await shot("login-en-1280.png");

  // Switching to e-mail clears the form but keeps the cooldown.
  await page.click('[data-action="login-channel"][data-channel="email"]');
  assert.equal(await page.inputValue("#login-email"), "");
  assert.equal(await page.isDisabled('[data-action="send-code"]'), true);
  await page.click('[data-action="login-channel"][data-channel="phone"]');
  await page.fill("#login-phone", "020 7946 0958");
});

test("signing in: code and terms are checked, Enter submits, the Me page shows the account", async () => {
  await page.fill("#login-code", "12");
  await page.click('[data-action="do-login"]');
  assert.equal(await text("#login-error"), "Enter the 6-digit code.");
  await page.fill("#login-code", "246810");
  await page.click('[data-action="do-login"]');
  assert.equal(await text("#login-error"), "Please read and agree to the Terms of Service and Privacy Policy first.");
  await page.check("#login-terms");
  await page.press("#login-code", "Enter");
  assert.match(await lastToast(), /^Welcome back, Player \d+$/);
  assert.equal(await state(({ S }) => S.modal), "");
  await until(page, () => document.querySelector(".me-account") && document.querySelector(".me-page .badge"));
  assert.match(await text(".me-account"), /Player \d+/);
  assert.match(await text(".me-account"), /\+4420\*\*\*\*0958/);
  assert.equal(await text(".me-page .badge"), "1");
  await shot("me-en-1280.png");
});

test("signed in: hearts and saves toggle and show in the Me lists", async () => {
  await openPlay();
  // The visitor's heart is not the member's.
  await untilIn(page, ({ C }, s) => C.eng[s] && !C.eng[s].loading, slug);
  await page.click('#engage [data-action="heart"]');
  await until(page, () => document.querySelector('#engage [data-action="heart"].on'));
  await page.click('#engage [data-action="favorite"]');
  await until(page, () => document.querySelector('#engage [data-action="favorite"].on'));
  assert.equal(await text('#engage [data-action="favorite"] span:last-child'), "1");
  assert.equal(await page.getAttribute('#engage [data-action="favorite"]', "title"), "Saved");

  const title = await state(({ S, pick }, s) => pick(S.bySlug.get(s).title), slug);
  for (const list of ["fav", "likes"]) {
    await go("#/me/" + list, () => document.querySelector("#me-list .me-item, #me-list p"));
    assert.equal(await text("#me-list .me-item b"), title, list);
    assert.equal(await page.getAttribute("#me-list .me-item", "href"), "#/play/" + slug);
  }
  // An install recorded by the page shows in the history.
  await state(({ recordInstall }, s) => recordInstall(s), slug);  // resolves once the site answered
  await go("#/me/history", () => document.querySelector("#me-list .me-item, #me-list p"));
  assert.equal(await text("#me-list .me-item b"), title);

  await openPlay();
  await page.click('#engage [data-action="favorite"]');
  await until(page, () => !document.querySelector('#engage [data-action="favorite"].on'));
  await go("#/me/fav", () => document.querySelector("#me-list p"));
  assert.equal(await text("#me-list"), "Nothing here yet.");
});

test("comments: review rules, markup stays text, replies, likes, approval and deletion", async () => {
  await openPlay();
  await page.click('.dialog.detail [data-action="detail-tab"][data-tab="comments"]');
  await until(page, () => document.getElementById("c-body"));
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Write something first.");
  const body = '<img src=x><b data-action="sign-out">bold</b> & more';
  await page.fill("#c-body", body);
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Choose a rating first.");
  await page.click('[data-action="comment-rate"][data-rate="4"]');
  assert.equal(await page.inputValue("#c-body"), body);
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Posted");
  await until(page, () => document.querySelector("#comments-box .comment .c-body"));
  assert.equal(await text("#comments-box .comment .c-body"), body);
  assert.equal(await page.$$eval("#comments-box .comment-list b[data-action], #comments-box .comment-list img:not(.avatar)", (els) => els.length), 0);
  assert.match(await text("#comments-box .c-summary"), /★★★★☆ 4\.0 · 1 ratings/);
  assert.equal(await page.inputValue("#c-body"), "");

  await page.click('#comments-box [data-action="comment-like"]');
  await until(page, () => document.querySelector('#comments-box [data-action="comment-like"].on'));
  await page.click('#comments-box [data-action="comment-reply"]');
  assert.match(await text("#comments-box .composer"), /Replying to Player \d+/);
  await page.fill("#c-body", "a reply");
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Posted");
  await until(page, () => document.querySelector("#comments-box .comment.reply"));
  assert.equal(await text("#comments-box .comment.reply .c-body"), "a reply");

  // With moderation on, a new comment is said to await approval.
  await siteControl({ moderation: true });
  await page.click('[data-action="comment-kind"][data-kind="suggestion"]');
  await page.fill("#c-body", "waiting for a moderator");
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Sent. It will show once it is approved.");
  await until(page, () => [...document.querySelectorAll("#comments-box .comment")].some((c) => /In review/.test(c.textContent)));
  await siteControl({ moderation: false });
  await shot("comments-en-1280.png");

  // Deleting asks first.
  const count = await page.$$eval("#comments-box .comment:not(.reply)", (els) => els.length);
  await page.click('#comments-box .comment:not(.reply) [data-action="comment-delete"]');
  assert.match(await text("#comments-box"), /Delete this comment\?/);
  await page.click('#comments-box [data-action="comment-delete"][data-confirmed="1"]');
  assert.equal(await lastToast(), "Deleted");
  await until(page, (n) => document.querySelectorAll("#comments-box .comment:not(.reply)").length === n - 1, count);
});

test("a 429 with an HTML body shows the rate-limit text", async () => {
  await siteControl({ faults: [{ pattern: "^POST /api/plays/", status: 429, body: "<html><body><h1>Slow down</h1></body></html>", times: 1 }] });
  await page.fill("#c-body", "too fast");
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Too many requests. Try again in a moment.");
  // A JSON answer's own message wins.
  await siteControl({ faults: [{ pattern: "^POST /api/plays/", status: 429, body: '{"detail":"Wait 30 seconds."}', contentType: "application/json", times: 1 }] });
  await page.click('[data-action="comment-send"]');
  assert.equal(await lastToast(), "Wait 30 seconds.");
  await page.click('.dialog.detail [data-action="close-detail"]');
});

test("messages: markup shown as text, one read at a time or all at once", async () => {
  await siteControl({ notify: { title: '<i data-action="sign-out">Hello</i>', body: "<script>x()</script>" } });
  await go("#/me/messages", () => document.querySelector("#me-list .msg"));
  const first = await page.$eval("#me-list .msg", (e) => ({ title: e.querySelector("b").textContent, body: e.querySelector(".msg-body").textContent, tags: e.querySelectorAll("i, script").length }));
  assert.deepEqual(first, { title: '<i data-action="sign-out">Hello</i>', body: "<script>x()</script>", tags: 0 });
  assert.equal(await page.$$eval("#me-list .msg.unread", (els) => els.length), 2);
  await page.click("#me-list .msg.unread");
  assert.equal(await page.$$eval("#me-list .msg.unread", (els) => els.length), 1);
  await page.click('[data-action="msg-read-all"]');
  await until(page, () => !document.querySelector("#me-list .msg.unread"));
  assert.equal(await page.isVisible('[data-action="msg-read-all"]'), false);
  assert.equal(await state(({ C }) => C.unread), 0);
});

test("a 401 from any call means signed out; signing out works with the site failing", async () => {
  await siteControl({ expireSessions: true });
  await go("#/me/likes", () => document.querySelector(".me-signin"));
  assert.equal(await state(({ C }) => C.user), null);

  // Sign in again by e-mail, then sign out while the site fails.
  await page.click('.me-signin [data-action="login"]');
  await page.click('[data-action="login-channel"][data-channel="email"]');
  await page.fill("#login-email", "me@example.com");
  await page.fill("#login-code", "246810");
  if (!(await page.isChecked("#login-terms"))) await page.check("#login-terms");
  await page.click('[data-action="do-login"]');
  assert.equal(await lastToast(), "Welcome back, Player " + (await state(({ C }) => C.user.name)).split(" ")[1]);
  // The list that answered 401 loads once signed in again.
  await until(page, () => document.querySelector("#me-list p.muted, #me-list .me-item"));
  assert.equal(await text("#me-list"), "Nothing here yet.");
  await siteControl({ faults: [{ pattern: "^POST /api/auth/logout", status: 503, body: "down", times: 1 }] });
  await go("#/me", () => document.querySelector('[data-action="sign-out"]'));
  await page.click('[data-action="sign-out"]');
  assert.equal(await lastToast(), "Signed out");
  await until(page, () => document.querySelector(".me-signin"));
  assert.equal(await state(({ C }) => C.user), null);
});

// Markup from outside stays text in every place the page shows it: the
// catalog, the community site, device names and SSIDs, port names, failure
// texts from the application and what local storage holds. Each view is drawn
// here with such values in every outside field; no element and no action may
// come out of them.
import { test, before } from "node:test";
import assert from "node:assert/strict";

const HOSTILE = '<b data-action="reload" id="pwned">x</b>';
const EVIL = (tag) => HOSTILE + tag;  // the same markup, told apart by where it came from
let m;

// Local storage with hostile remembered devices.
const storage = new Map([
  ["plays-devices", JSON.stringify([{ mac: EVIL("mac"), flash: EVIL("flash"), last: { zh: EVIL("last"), en: EVIL("last") }, at: EVIL("at") }])],
  ["plays-ble-devices", JSON.stringify([{ id: EVIL("id"), name: EVIL("name"), sn: EVIL("sn"), mode: "installer", at: 1, wifi: EVIL("wifi"), play: EVIL("play") }])],
]);
globalThis.localStorage = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) };

function hostilePlay(id) {
  const text = { zh: EVIL("title"), en: EVIL("title") };
  return {
    id, slug: EVIL("slug") + id, title: text, description: { zh: EVIL("desc"), en: EVIL("desc") },
    instructions: { zh: EVIL("usage"), en: EVIL("usage") }, changelog: { zh: EVIL("log"), en: EVIL("log") },
    author: { name: EVIL("author"), avatar: EVIL("avatar") }, category: EVIL("category"), tags: [EVIL("tag")],
    supportedDevices: [EVIL("device")], thumb: EVIL("thumb"), cover: EVIL("cover"), gallery: [EVIL("g1"), EVIL("g2")],
    downloads: EVIL("n"), hearts: 1, comments: 1, publishedAt: EVIL("date"), updatedAt: new Date().toISOString(),
    ready: true, downloadable: true, firmware: { size: 1, sha256: EVIL("sha") },
  };
}

const SERVER = {
  version: EVIL("version"), origin: EVIL("origin"), native: false, platform: "linux", language: "en", ble: true, worker: true,
  installer: "", ready: 1,
  library: { dir: EVIL("dir"), hasIndex: true, complete: false, plays: 1, ready: 1, syncedAt: EVIL("synced") },
  update: { checking: false, checkedAt: EVIL("checked"), available: true, changes: EVIL("changes"), error: "" },
  sync: { running: true, kind: "sync", phase: "failed", total: 1, done: 0, firmwareTotal: 0, firmwareDone: 0, failed: 1,
    bytesDone: 0, bytesTotal: 0, speed: 0, current: [EVIL("current")], errorCode: EVIL("code"), error: EVIL("syncerror"),
    failures: [{ slug: EVIL("fslug"), title: { zh: EVIL("ftitle"), en: "" }, error: EVIL("ferror") }], throttledUntil: "" },
  fetch: { slug: "", running: false, done: false },
  batch: { running: false, total: 0 },
  restore: { backupDir: EVIL("backupdir"), firmware: EVIL("firmware") },
  flash: { kind: "flash", active: true, stage: "writing", percent: 5, port: EVIL("port"), chip: EVIL("chip"), mac: EVIL("jobmac"),
    flash: EVIL("jobflash"), logs: [EVIL("logline")], startedAt: "t", slug: EVIL("jobslug"), errorCode: EVIL("jobcode"), error: EVIL("joberror"),
    file: EVIL("file"), session: EVIL("session"), hint: "code43" },
};

before(async () => {
  const load = (p) => import(new URL(`../../web/${p}`, import.meta.url));
  m = {};
  for (const p of ["shell/store.js", "lib/lang.js", "views/plays.js", "views/detail.js", "views/settings.js", "views/device.js",
    "views/restore.js", "views/backup.js", "views/backups.js", "views/me.js", "views/ble-device.js", "views/blufi.js",
    "views/sync.js", "views/move.js", "views/install.js", "views/signin.js", "views/wireless.js", "views/cropper.js"]) {
    m[p.replace(/^.*\/|\.js$/g, "")] = await load(p);
  }
  m.kl = { ...(await load("kestrel-ble/index.js")), bridge: {} };
  m.lang.setLanguage("en");
  const { S, C, T, BLE, patch, setCatalog } = m.store;
  const plays = [hostilePlay(1), { ...hostilePlay(2), removed: true }];
  setCatalog({
    plays, categories: [{ key: EVIL("category"), icon: EVIL("icon"), name: { zh: EVIL("cat"), en: EVIL("cat") } }],
    topics: [{ key: EVIL("topic"), name: { zh: EVIL("tname"), en: EVIL("tname") }, ids: [1] }], recommendations: [1],
  });
  patch(S, { server: SERVER, catalogError: EVIL("catalogerror"), pendingDir: EVIL("pending"), advanced: true,
    appUpdate: { checking: false, checked: true, error: "", data: { available: true, latestVersion: EVIL("v"), summaryEn: EVIL("summary"),
      downloadUrl: EVIL("url"), notesUrl: EVIL("notes") } },
    usage: { bytes: 1, files: EVIL("files"), free: 1 } });
  const slug = plays[0].slug;
  patch(S, { detail: { slug, img: 0, tab: "intro" } });
  patch(S.flash, { mode: "file", slug, path: EVIL("path"), label: EVIL("label"), agreed: true,
    ports: [{ path: EVIL("portpath"), label: EVIL("portlabel"), vid: EVIL("vid"), pid: 1, recommended: true },
      { path: EVIL("c"), label: EVIL("c"), conflict: true }], port: EVIL("portpath"),
    fetchError: { code: EVIL("fetchcode"), message: EVIL("fetcherror") } });
  const comment = { id: EVIL("cid"), authorName: EVIL("cauthor"), avatarUrl: EVIL("cavatar"), body: EVIL("cbody"), status: "pending",
    rating: 3, createdAt: EVIL("cdate"), likes: EVIL("likes"), canDelete: true, isAuthor: true };
  patch(C, {
    user: { name: EVIL("user"), email: EVIL("email"), maskedPhone: EVIL("phone"), avatarUrl: EVIL("uavatar"), followers: EVIL("f") },
    unread: EVIL("unread"),
    eng: { [slug]: { hearts: EVIL("h"), favorites: 1, liked: true, saved: false, loaded: true } },
    comments: { [slug]: { list: [{ ...comment, replies: [comment] }], summary: { averageRating: 4, ratingCount: EVIL("count") }, error: "" } },
    composer: { kind: "review", rating: 2, body: EVIL("draft"), replyTo: { id: "1", name: EVIL("replyto") }, busy: false },
    dlg: { ...C.dlg, phone: EVIL("typedphone"), email: EVIL("typedemail"), code: EVIL("typedcode"), error: EVIL("siteerror"),
      search: EVIL("search") },
  });
  patch(T, { ports: [{ path: EVIL("usbpath"), label: EVIL("usblabel"), recommended: true }],
    backups: [{ path: EVIL("bpath"), time: EVIL("btime"), kind: EVIL("bkind"), mac: EVIL("bmac"), size: 1, session: EVIL("bsession"), name: EVIL("bname") }] });
  const device = { id: EVIL("bleid"), name: EVIL("blename"), label: EVIL("blelabel"), rssi: EVIL("rssi"), mode: "installer", sn: EVIL("blesn") };
  patch(BLE, {
    kl: m.kl, bridgeError: "", devices: [device, { ...device, mode: "workcard" }, { ...device, mode: "blufi" }], listed: true,
    picker: { list: [{ ssid: EVIL("ssid"), rssi: EVIL("ssidrssi"), open: true }], busy: false, ssid: EVIL("ssid"), hidden: true,
      typed: EVIL("typed"), password: EVIL("password"), error: EVIL("pickererror"), joining: false },
    rec: { id: device.id, connected: true, info: { serial: EVIL("serial"), version: EVIL("ver"), protocol: EVIL("proto"), flashSize: 8 << 20 },
      status: { state: 7, percent: EVIL("pct") }, error: EVIL("recerror"), message: EVIL("recmessage"), wifiSeen: true },
    editor: { id: device.id, stage: "ready", features: true, vela: false, sn: EVIL("edsn"), error: EVIL("ederror"), message: EVIL("edmessage"),
      history: [], busy: "", sync: { item: "profile", index: 1, count: 1, percent: EVIL("edpct") },
      draft: { name: EVIL("edname"), title: EVIL("edtitle"), intro: EVIL("edintro"), velaAvatar: "avatar-01", avatarUrl: EVIL("blob"),
        fullUrl: EVIL("blob2"), dirty: { profile: true, avatar: false, picture: false } },
      form: {} },
    wireless: { slug, error: EVIL("wlerror"), planError: { code: "wireless_image", message: EVIL("planerror") }, phase: "", running: false },
    crop: { target: "full", zoom: EVIL("zoom"), error: EVIL("croperror"), bitmap: null },
  });
});

function clean(name, markup) {
  const out = String(markup);
  assert.ok(out.length > 0, name + " drew nothing");
  assert.ok(!out.includes(HOSTILE) && !out.includes('data-action="reload"') && !out.includes('id="pwned"'),
    `${name} let markup through: …${out.slice(Math.max(0, out.indexOf("pwned") - 200), out.indexOf("pwned") + 50)}…`);
}

test("pages draw outside values as text", () => {
  const { S, patch, setCatalog } = m.store;
  const views = [
    ["plays", () => m.plays.page()], ["settings", () => m.settings.page()], ["device", () => m.device.page()],
    ["restore", () => m.restore.page()], ["backup", () => m.backup.page()], ["backups", () => m.backups.page()],
    ["me", () => m.me.page({ list: "" })], ["blufi", () => m.blufi.page()],
    ["installer page", () => m["ble-device"].page({ sub: "installer" })], ["editor page", () => m["ble-device"].page({ sub: "kestrel" })],
  ];
  for (const [name, draw] of views) clean(name, draw());
  for (const tab of ["intro", "usage", "changelog", "comments"]) {
    patch(S.detail, { tab });
    clean("detail " + tab, m.detail.detailHtml());
  }
  const catalog = S.catalog;
  setCatalog(null);
  clean("catalog error", m.plays.page());
  setCatalog(catalog);
});

test("dialogs draw outside values as text", () => {
  const { S, C, BLE, patch } = m.store;
  const job = S.server.flash;
  const dialogs = [["sync", m.sync], ["move", m.move], ["wireless", m.wireless], ["crop", m.cropper], ["sign-in", m.signin]];
  // Titles are text: the frame puts them in its heading as text.
  for (const [name, d] of dialogs) clean(name, d.dialogBody());
  patch(C.dlg, { picker: true });
  clean("country picker", m.signin.dialogBody());
  for (const stage of ["writing", "done", "failed"]) {
    patch(job, { stage, active: stage === "writing", cardidOverwritten: true });
    clean("install " + stage, m.install.dialogBody());
  }
  patch(job, { active: false, stage: "idle", startedAt: "t2" });
  for (const mode of ["file", "backup", "play"]) {
    patch(S.flash, { mode, staleKey: "" });
    clean("install ports " + mode, m.install.dialogBody());
  }
  patch(S, { ready: new Set() });
  patch(S.bySlug.get(S.flash.slug), { ready: false });
  clean("install fetch", m.install.dialogBody());
  patch(BLE.wireless, { phase: "failed", installError: EVIL("installerror") });
  clean("wireless failed", m.wireless.dialogBody());
});

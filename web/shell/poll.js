// The polling of the state snapshot and what follows a new one: the catalog
// and the ready list, the install dialog's step, finished device jobs, and
// a full redraw or the redraw of what changes in place.
import { normaliseCatalog } from "../lib/catalog.js";
import { isZeroTime } from "../lib/format.js";
import { getLanguage, setLanguage } from "../lib/lang.js";
import { jobKey } from "../lib/jobs.js";
import { errText } from "../texts/index.js";
import * as install from "../views/install.js";
import { rememberJobDevice } from "../views/device.js";
import { dropBackups } from "../views/backups.js";
import { recordInstall } from "../views/engagement.js";
import { redrawInstallButtons } from "../views/plays.js";
import { ApiError, api } from "./api.js";
import { afterPoll as bluetoothAfterPoll } from "./bluetooth.js";
import { updateModal } from "./dialogs.js";
import { currentView, render, resolveLanguage } from "./router.js";
import { S, markReady, patch, setCatalog } from "./store.js";
import { renderPill } from "./topbar.js";

// The loop's own bookkeeping, local to it: the timer, the one poll that may
// run, the calls that came meanwhile, the order of replies, and the device
// jobs already reported finished.
let pollTimer = 0;
let pollRunning = false;
let pollAgain = false;
let pollAgainForce = false;
let pollSeq = 0;
let appliedSeq = 0;
let firstPoll = true;
const jobsSeen = new Set();

// Requests under way, so that each runs once at a time; the catalog asked
// for at start-up, before the first snapshot says which one is in force.
let catalogRequest = null;
let readyRequest = null;
let earlyCatalog = null;

export function pollRunningNow() {
  return pollRunning;
}

// One poll at a time: a call while one runs asks for another afterwards, so
// an older reply can never land after a newer one.
export async function poll(force) {
  if (pollRunning) {
    pollAgain = true;
    pollAgainForce = pollAgainForce || !!force;
    return;
  }
  pollRunning = true;
  clearTimeout(pollTimer);
  let delay = 3000;
  try {
    const seq = ++pollSeq;
    const snap = await api("state");
    if (seq > appliedSeq) {
      appliedSeq = seq;
      await applySnapshot(snap, !!force);
    }
    delay = isBusy() ? 700 : 4000;
  } catch (e) {
    if (!(e instanceof ApiError)) console.warn(e);
  }
  pollRunning = false;
  if (pollAgain) {
    const f = pollAgainForce;
    pollAgain = pollAgainForce = false;
    poll(f);
    return;
  }
  pollTimer = setTimeout(poll, delay);
}

function isBusy() {
  const sv = S.server;
  if (!sv) return false;
  return !!(sv.sync.running || sv.flash.active || S.modal === "flash" || (sv.batch && sv.batch.running) || S.flash.starting);
}

function catalogKeyOf(sv) {
  const l = sv.library;
  return [sv.origin, l.dir, l.hasIndex ? "1" : "0", l.syncedAt || ""].join("|");
}

// Asks for the catalog at start-up, beside the first snapshot.
export function prefetchCatalog() {
  earlyCatalog = loadCatalog(false);
}

export async function applySnapshot(snap, force) {
  const prev = S.server;
  patch(S, { server: snap });
  const first = firstPoll;
  firstPoll = false;
  const prevLang = getLanguage();
  setLanguage(resolveLanguage());

  let reloaded = false;
  const key = catalogKeyOf(snap);
  if (key !== S.catalogKey) {
    patch(S, { catalogKey: key });
    if (first && (catalogRequest || !earlyCatalog)) {
      patch(S, { catalogLoading: true });
      render();
    }
    const early = earlyCatalog;
    earlyCatalog = null;
    await (early || loadCatalog(false));
    reloaded = true;
  }

  if (snap.ready !== S.readyVersion) {
    patch(S, { readyVersion: snap.ready });
    if (!reloaded) loadReady();
  }

  if (S.modal === "flash") install.pollStep();
  if (S.flash.starting && install.jobIsNew(snap.flash)) patch(S.flash, { starting: false });

  const job = snap.flash;
  if (job.stage === "done" && !isZeroTime(job.startedAt) && !jobsSeen.has(jobKey(job))) {
    jobsSeen.add(jobKey(job));
    if (prev) jobDone(job);
  }

  const syncEnded = prev && prev.sync.running && !snap.sync.running;
  if (first || force || reloaded || syncEnded || prevLang !== getLanguage()) {
    render();
  } else {
    renderPill();
    updateModal();
    const view = currentView();
    if (view.update) view.update();
    bluetoothAfterPoll();
  }
}

function jobDone(job) {
  if (job.kind === "flash" && job.slug) recordInstall(job.slug);
  rememberJobDevice(job);
  if (job.kind === "backup" || job.kind === "restore") dropBackups();
}

// One request at a time; a forced reload (refresh=1) waits for the running one.
export function loadCatalog(forced) {
  if (catalogRequest) return forced ? catalogRequest.then(() => loadCatalog(true)) : catalogRequest;
  patch(S, { catalogLoading: true });
  catalogRequest = (async () => {
    try {
      const cat = await api(forced ? "catalog?refresh=1" : "catalog");
      setCatalog(normaliseCatalog(cat));
      patch(S, { catalogError: "" });
    } catch (e) {
      setCatalog(forced ? S.catalog : null);
      patch(S, { catalogError: errText(e.code, e.message) });
    }
    patch(S, { catalogLoading: false });
  })();
  return catalogRequest.finally(() => { catalogRequest = null; });
}

// The ready list: plays whose firmware is on disk get their install
// buttons redrawn.
export async function loadReady() {
  if (readyRequest) return readyRequest;
  readyRequest = (async () => {
    try {
      const r = await api("ready");
      const changed = [];
      for (const slug of r.slugs || []) {
        const p = S.bySlug.get(slug);
        if (p && !p.ready) changed.push(slug);
        markReady(slug);
      }
      for (const slug of changed) redrawInstallButtons(slug);
      if (changed.length) updateModal();
    } catch { /* the next ready change asks again */ }
  })();
  await readyRequest;
  readyRequest = null;
}

// The library sync's progress as the top bar's pill and the sync dialog show it.
import { t } from "../texts/index.js";
import { countdown } from "./format.js";

// Done over total in per cent: bytes for a move with a byte total, else items.
export function syncPercent(sy) {
  if (sy.kind === "move" && sy.bytesTotal) return (sy.bytesDone / sy.bytesTotal) * 100;
  return sy.total ? (sy.done / sy.total) * 100 : 0;
}

// The pill of a running sync: its text, bar and whether it is amber (the
// firmware server throttles); null when no sync runs.
export function syncPill(sy, now = Date.now()) {
  if (!sy.running) return null;
  let pct = syncPercent(sy);
  const cd = countdown(sy.throttledUntil, now);
  if (sy.kind === "move") return { text: t("moving_pill"), percent: pct, amber: false };
  if (cd) return { text: `${t("pill_wait")} ${cd}`, percent: pct, amber: true };
  if (sy.phase === "firmware") {
    pct = sy.firmwareTotal ? (sy.firmwareDone / sy.firmwareTotal) * 100 : 0;
    return { text: `${t("pill_firmware")} ${sy.firmwareDone}/${sy.firmwareTotal}`, percent: pct, amber: false };
  }
  return { text: `${t("sync_pill")} ${Math.round(pct)}%`, percent: pct, amber: false };
}

export function syncTitle(sy) {
  if (sy.running) return sy.kind === "move" ? t("move_title") : t("sync_running");
  if (sy.phase === "done") return t("sync_done");
  if (sy.phase === "failed") return t("sync_failed");
  if (sy.phase === "cancelled") return t("sync_cancelled");
  return t("sync_title");
}

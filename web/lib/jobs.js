// The device job record (`flash` of the snapshot) as the install dialog and
// the restore and backup pages read it.
import { hasText, t } from "../texts/index.js";

// Factory firmware variants offered on the restore page: value and label key.
export const VARIANTS = Object.freeze([
  ["", "r_fw_auto"], ["kestrel-default", "r_fw_standard_cn"], ["kestrel-default-intl", "r_fw_standard_intl"],
  ["kestrel-motion-cn", "r_fw_motion_cn"], ["kestrel-motion-intl", "r_fw_motion_intl"], ["vela-default", "r_fw_vela"],
]);
const RESTORE_STAGES = ["preparing", "waiting", "connecting", "checking", "downloading", "backup", "writing", "verifying", "cardid", "resetting"];
export const MAX_WAIT_SECONDS = 150;

// What tells one job record from another.
export function jobKey(job) {
  return job.kind + "|" + job.startedAt;
}

// The job as a dialog opened after `staleKey` sees it: the record left from
// before counts as idle.
export function dialogJob(job, staleKey) {
  if (!job.active && jobKey(job) === staleKey) return { stage: "idle", active: false };
  return job;
}

// The text of an install stage, or the stage's name without one.
export function stageText(stage) {
  return hasText("stage_" + stage) ? t("stage_" + stage) : stage;
}

// The bar of a running install: the job's percentage while writing or
// verifying, full while resetting.
export function installPercent(job) {
  if (job.stage === "writing" || job.stage === "verifying") return job.percent;
  return job.stage === "resetting" ? 100 : 0;
}

export function busyText(kind) {
  return t(kind === "backup" ? "r_busy_backup" : kind === "restore" ? "r_busy_restore" : "r_busy_flash");
}

// The heading and sub-line keys of a restore or backup stage: "checking"
// shares the connecting texts, "cardid" the verifying ones, a backup prefers
// its own, and a stage without texts shows the preparing ones.
export function stageKeys(stage, backup) {
  const s = stage === "checking" ? "connecting" : stage === "cardid" ? "verifying" : stage;
  if (backup && hasText("b_" + s)) return ["b_" + s, "b_" + s + "_sub"];
  if (RESTORE_STAGES.includes(s) && hasText("r_" + s)) return ["r_" + s, "r_" + s + "_sub"];
  return ["r_preparing", "r_preparing_sub"];
}

// The bar of a running restore or backup: moving while waiting (and for a
// backup while verifying), the measured percentage where there is one,
// otherwise the stage's place in the order.
export function jobBar(job, backup) {
  const stage = job.stage;
  if (stage === "waiting" || (backup && stage === "verifying")) return { moving: true, percent: 0 };
  const measured = stage === "backup" || (!backup && ["downloading", "writing", "verifying"].includes(stage));
  if (measured) return { moving: false, percent: Number(job.percent) || 0 };
  return { moving: false, percent: Math.max(0, RESTORE_STAGES.indexOf(stage)) * 10 };
}

// A restore cannot be stopped once it writes.
export function canStop(stage, backup) {
  return backup || !["writing", "verifying", "cardid", "resetting"].includes(stage);
}

// The identity note key of a finished restore, or "".
export function identityKey(cardid) {
  if (cardid === "blank_ff" || cardid === "blank_00") return "r_blank_id";
  return cardid && cardid !== "keys" ? "r_unknown_id" : "";
}

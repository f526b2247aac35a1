// Devices kept in local storage, the USB card and the port the install
// dialog chooses; the device job as the pages read it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { choosePort, parseBleDevices, parseDevices, rememberBle, rememberDevice, usbState } from "../../web/lib/devices.js";
import { canStop, dialogJob, identityKey, jobBar, stageKeys } from "../../web/lib/jobs.js";
import { syncPill, syncTitle } from "../../web/lib/progress.js";
import { setLanguage } from "../../web/lib/lang.js";

setLanguage("en");

test("remembered USB devices: unreadable storage is none, 20 at most, a device seen again moves up", () => {
  const cases = [["not json", "{oops", []], ["not a list", '{"mac":"x"}', []], ["nothing", "", []],
    ["malformed entries dropped", JSON.stringify([null, 5, { mac: 7 }, { mac: "m1", flash: 8, last: "x" }]), [{ mac: "m1", flash: "", last: null, at: "" }]]];
  for (const [name, text, want] of cases) assert.deepEqual(parseDevices(text), want, name);
  const list = Array.from({ length: 20 }, (_, i) => ({ mac: `m${i}`, flash: "8MB", last: i === 5 ? { zh: "旧", en: "Old" } : null, at: "" }));
  const again = rememberDevice(list, { kind: "backup", mac: "m5", flash: "" }, undefined, new Date(0));
  assert.deepEqual(again.slice(0, 2).map((d) => [d.mac, d.flash, d.last && d.last.en]), [["m5", "8MB", "Old"], ["m0", "8MB", null]]);
  const installed = rememberDevice(again, { kind: "flash", slug: "snake", mac: "new", flash: "4MB" }, { title: { zh: "蛇", en: "Snake" } });
  assert.equal(installed.length, 20);
  assert.deepEqual([installed[0].mac, installed[0].last.en], ["new", "Snake"]);
  assert.ok(!installed.some((d) => d.mac === "m19"), "the oldest is dropped");
  assert.deepEqual(rememberDevice(list, { kind: "flash", slug: "gone", mac: "m1" })[0].last, { zh: "gone", en: "gone" });
  assert.equal(rememberDevice(list, { mac: "" }), list, "no MAC, nothing remembered");
});

test("remembered Bluetooth devices: malformed entries and repeats dropped, fields kept, never a password", () => {
  const stored = JSON.stringify([{ id: "a", mode: "installer", name: "", at: 1, wifi: "Lab" }, { id: "a", mode: "blufi" },
    { id: 5, mode: "installer" }, "junk", null, { id: "b", mode: "nonsense" }, { id: "c", mode: "workcard", sn: 7 }]);
  assert.deepEqual(parseBleDevices(stored), [
    { id: "a", name: "Kestrel", sn: "", mode: "installer", at: 1, wifi: "Lab" },
    { id: "c", name: "Kestrel", sn: "", mode: "workcard", at: 0 },
  ]);
  const list = rememberBle(parseBleDevices(stored), { id: "c", name: "Card" }, { play: "Snake", password: "x" }, 9);
  assert.deepEqual(list[0], { id: "c", name: "Card", sn: "", mode: "workcard", at: 9, play: "Snake" });
  assert.equal(rememberBle([], { id: "n" }, {}, 1)[0].mode, "installer");
  assert.equal(parseBleDevices(JSON.stringify(Array.from({ length: 20 }, (_, i) => ({ id: `d${i}`, mode: "blufi" })))).length, 16);
});

test("the USB card and the port choice follow the port list", () => {
  const kestrel = { path: "/dev/a", label: "Kestrel Sim", recommended: true };
  const other = { path: "/dev/b", label: "Serial" };
  const cases = [[null, "grey", ""], [[], "grey", "Connect your Kestrel to this computer with a data USB cable."],
    [[other], "amber", "Serial ports found, but none looks like a Kestrel."], [[kestrel, other], "green", "Kestrel Sim · /dev/a"],
    [[kestrel, { ...kestrel, path: "/dev/c" }], "amber", "2 Kestrels detected"]];
  for (const [ports, tone, line] of cases) assert.deepEqual([usbState(ports).tone, usbState(ports).line], [tone, line], JSON.stringify(ports));
  const conflict = { path: "/dev/c", recommended: true, conflict: true };
  assert.equal(choosePort([kestrel, other], ""), "/dev/a", "the one recommended port");
  assert.equal(choosePort([kestrel, { ...kestrel, path: "/dev/d" }], ""), "", "two recommended: the user chooses");
  assert.equal(choosePort([other], ""), "/dev/b", "the only port");
  assert.equal(choosePort([other, conflict], "/dev/c"), "/dev/b", "a port in conflict cannot stay chosen");
  assert.equal(choosePort([kestrel, other], "/dev/b"), "/dev/b", "a choice that is still there stays");
});

test("device jobs: the record from before a dialog counts as idle; stages, bars and Stop", () => {
  const old = { kind: "flash", startedAt: "t1", stage: "done", active: false };
  assert.equal(dialogJob(old, "flash|t1").stage, "idle");
  assert.equal(dialogJob(old, "flash|t0"), old);
  assert.equal(dialogJob({ ...old, active: true }, "flash|t1").active, true);
  assert.deepEqual(stageKeys("checking", false), ["r_connecting", "r_connecting_sub"]);
  assert.deepEqual(stageKeys("cardid", true), ["b_verifying", "b_verifying_sub"]);
  assert.deepEqual(stageKeys("backup", true), ["b_backup", "b_backup_sub"]);
  assert.deepEqual(stageKeys("mystery", false), ["r_preparing", "r_preparing_sub"]);
  assert.deepEqual(jobBar({ stage: "waiting" }, false), { moving: true, percent: 0 });
  assert.deepEqual(jobBar({ stage: "verifying", percent: 40 }, true), { moving: true, percent: 0 });
  assert.deepEqual(jobBar({ stage: "writing", percent: 40 }, false), { moving: false, percent: 40 });
  assert.deepEqual(jobBar({ stage: "connecting", percent: 40 }, false), { moving: false, percent: 20 });
  assert.deepEqual(["preparing", "backup", "writing", "verifying", "cardid", "resetting"].map((s) => canStop(s, false)),
    [true, true, false, false, false, false]);
  assert.equal(canStop("writing", true), true);
  assert.deepEqual(["blank_ff", "blank_00", "keys", "", "odd"].map(identityKey), ["r_blank_id", "r_blank_id", "", "", "r_unknown_id"]);
});

test("the sync pill: a move, the throttled wait, firmware counts, a percentage", () => {
  const now = Date.UTC(2026, 0, 1);
  const base = { running: true, kind: "sync", phase: "catalog", total: 40, done: 10, firmwareTotal: 8, firmwareDone: 2,
    bytesDone: 50, bytesTotal: 100, throttledUntil: "0001-01-01T00:00:00Z" };
  const later = new Date(now + 30000).toISOString();
  const cases = [
    [{ ...base, kind: "move" }, { text: "Moving", percent: 50, amber: false }],
    [{ ...base, phase: "firmware", throttledUntil: later }, { text: "Waiting 0:30", percent: 25, amber: true }],
    [{ ...base, phase: "firmware" }, { text: "Firmware 2/8", percent: 25, amber: false }],
    [base, { text: "Updating 25%", percent: 25, amber: false }],
  ];
  for (const [sy, want] of cases) assert.deepEqual(syncPill(sy, now), want, sy.kind + " " + sy.phase);
  assert.equal(syncPill({ ...base, running: false }, now), null);
  assert.deepEqual(["done", "failed", "cancelled", "idle"].map((phase) => syncTitle({ running: false, phase })),
    ["Update complete", "Update failed", "Update stopped", "Update library"]);
});

// The work card's profile checks, made before anything reaches the device.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DEFAULTS, charsetProblem, draftFromRecord, fromBase64, profileProblem, settingsProblem, toBase64,
  tuneProblem } from "../../web/lib/profile.js";
import { setLanguage } from "../../web/lib/lang.js";

setLanguage("en");
const FONT = new Set(Array.from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789,.探索的无限可能AI一二三四五六七八九十"));

test("the profile: name, title and intro within their limits and the device's font", () => {
  const form = (f) => ({ name: "Ada", title: "Maker", intro: "Hello", ...f });
  const cases = [
    [form({}), false, ""],
    [form({ name: "  " }), false, "Enter a name."],
    [form({ name: "x".repeat(47) }), false, ""],
    [form({ name: "x".repeat(48) }), false, "The name can be at most 47 bytes."],
    [form({ name: "探".repeat(16) }), false, "The name can be at most 47 bytes."],
    [form({ title: "" }), false, "Enter a title."],
    [form({ title: "" }), true, "", "a vela device has no title"],
    [form({ intro: "一二三四五六七八九十一二三四五" }), false, ""],
    [form({ intro: "一二三四五六七八九十一二三四五六" }), false, "The intro can be at most 15 characters and 45 bytes."],
    [form({ intro: "Hi，there☃" }), false, 'Intro has characters the device font lacks: “，” “☃” · use "," for "，"'],
    [form({ name: "a\tb" }), false, "Name has characters the device font lacks: tab"],
  ];
  for (const [f, vela, want, note] of cases) assert.equal(profileProblem(f, vela, FONT), want, note || JSON.stringify(f));
  assert.equal(charsetProblem(null, "Name", "☃"), "", "an unknown font checks nothing");
});

test("tune and settings: refused before sending when out of bounds", () => {
  assert.equal(tuneProblem("", false), "The tune is empty.");
  assert.equal(tuneProblem("", true), "", "clearing sends nothing to check");
  assert.equal(tuneProblem("a".repeat(1024), false), "");
  assert.equal(tuneProblem("a".repeat(1025), false), "The tune can be at most 1024 bytes.");
  const cases = [["5", "50", ""], ["0", "0", ""], ["0", "100", ""], ["1.5", "50", "Sleep time must be a whole number of at least 0."],
    ["-1", "50", "Sleep time must be a whole number of at least 0."], ["5", "101", "Volume must be a whole number from 0 to 100."],
    ["5", "", "Volume must be a whole number from 0 to 100."]];
  for (const [sleep, volume, want] of cases) assert.equal(settingsProblem(sleep, volume), want, `${sleep} ${volume}`);
});

test("the draft from a stored record: defaults, pairs kept together, pictures decoded", () => {
  const empty = draftFromRecord(false, null);
  assert.deepEqual([empty.draft.name, empty.draft.intro, empty.form.tune, empty.form.sleep], ["Tavrin", DEFAULTS.intro, DEFAULTS.tune, "5"]);
  assert.equal(draftFromRecord(true, undefined).draft.name, "VelaWork");
  const png = Uint8Array.of(0x89, 0x50, 0x4e, 0x47);
  const { draft, form } = draftFromRecord(false, {
    name: "Ada", title: "Maker", velaAvatar: "avatar-09", avatar: toBase64(png), fullscreen: "not base64!",
    sleepMin: "10", score: "tune:c",
  });
  assert.equal(draft.name, "Ada");
  assert.equal(draft.title, "", "a title without an intro is not taken");
  assert.equal(draft.velaAvatar, "avatar-01", "only the eight known avatars");
  assert.deepEqual(draft.avatar, png);
  assert.equal(draft.full, null);
  assert.deepEqual([form.sleep, form.volume, form.tune], ["5", "50", "tune:c"], "sleep only with volume");
  assert.equal(fromBase64("@@"), null);
});

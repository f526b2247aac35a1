// The texts: every record in both languages alike, the lookups' fallbacks,
// and the one language switch shared with the Bluetooth modules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { AREAS, TEXTS, errText, hasText, pick, t } from "../../web/texts/index.js";
import { ERRORS } from "../../web/texts/errors.js";
import { getLanguage, setLanguage, tr } from "../../web/lib/lang.js";
import * as kl from "../../web/kestrel-ble/index.js";

const kind = (v) => (typeof v === "function" ? `function/${v.length}` : Array.isArray(v) ? `list/${v.length}` : typeof v);

test("every text has an English and a Chinese entry of the same kind; no key in two areas", () => {
  const problems = [];
  for (const [key, record] of Object.entries(TEXTS)) {
    if (kind(record.en) !== kind(record.zh)) problems.push(`${key}: ${kind(record.en)} / ${kind(record.zh)}`);
    if (typeof record.en === "string" && (!record.en || !record.zh)) problems.push(`${key}: empty`);
  }
  assert.deepEqual(problems, []);
  const seen = new Map();
  for (const [area, table] of Object.entries(AREAS)) {
    for (const key of Object.keys(table)) {
      assert.ok(!seen.has(key), `${key} in ${seen.get(key)} and ${area}`);
      seen.set(key, area);
    }
  }
});

test("lookups: the current language, English falling back to Chinese, unknown keys as themselves", () => {
  setLanguage("en");
  assert.equal(t("nav_plays"), "Plays");
  assert.equal(t("files", 3), "3 files");
  assert.equal(t("no_such_key"), "no_such_key");
  assert.equal(tr({ zh: "只有中文" }), "只有中文");
  assert.equal(hasText("err_busy"), true);
  setLanguage("zh");
  assert.equal(t("files", 3), "3 个文件");
  assert.deepEqual([pick({ zh: "中", en: "en" }), pick({ zh: "", en: "en" }), pick("text"), pick(null)], ["中", "en", "text", ""]);
  setLanguage("en");
  assert.deepEqual([pick({ zh: "中", en: "en" }), pick({ zh: "中", en: "" })], ["en", "中"]);
});

test("failure codes: the code's text, else the failure's own message, else the generic text", () => {
  setLanguage("en");
  assert.equal(errText("busy", "server words"), "Another task is running. Try again later.");
  assert.equal(errText("play not found"), "This play is not in the library. Update the library and retry.");
  assert.equal(errText("nothing_like_it", "server words"), "server words");
  assert.equal(errText("", ""), "Something went wrong.");
  assert.equal(errText("toString"), "Something went wrong.", "no inherited names");
  setLanguage("zh");
  assert.equal(errText("wrong_device"), ERRORS.wrong_device.zh);
  assert.equal(t("err_no_library"), ERRORS.no_library.zh);
});

test("the Bluetooth modules read the same language switch and records", () => {
  setLanguage("en");
  assert.equal(kl.getLanguage(), "en");
  kl.setLanguage("zh");
  assert.equal(getLanguage(), "zh");
  assert.equal(kl.stateLabel(6), "Wi-Fi 已连接");
  setLanguage("fr");
  assert.equal(getLanguage(), "zh", "anything else is Chinese");
});

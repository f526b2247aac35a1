// Sizes, counts, countdowns, times and picture paths as the page shows them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { countdown, fmtBytes, fmtNum, fmtTime, macText, media, secondsSince } from "../../web/lib/format.js";
import { setLanguage } from "../../web/lib/lang.js";

const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);
const at = (ms) => new Date(NOW + ms).toISOString();

test("sizes divide by 1024, whole up to KB, one decimal from MB", () => {
  const cases = [[undefined, "—"], [null, "—"], ["x", "—"], [0, "0 B"], [1023, "1023 B"], [1536, "2 KB"],
    [1048576 * 1.25, "1.3 MB"], [1073741824 * 3, "3.0 GB"], [1024 ** 5 * 2, "2048.0 TB"]];
  for (const [n, want] of cases) assert.equal(fmtBytes(n), want, String(n));
});

test("countdowns round the seconds left up and end at zero", () => {
  const cases = [[at(65500), "1:06"], [at(30000), "0:30"], [at(1), "0:01"], [at(0), ""], [at(-1000), ""],
    ["0001-01-01T00:00:00Z", ""], ["", ""], [undefined, ""]];
  for (const [until, want] of cases) assert.equal(countdown(until, NOW), want, String(until));
  assert.equal(secondsSince(at(-42900), NOW), 42);
  assert.equal(secondsSince(at(5000), NOW), 0, "a start in the future counts as now");
  assert.equal(secondsSince("0001-01-01T00:00:00Z", NOW), 0);
});

test("counts: in full below 10,000, then ten-thousands in Chinese and thousands in English", () => {
  setLanguage("zh");
  assert.deepEqual([9999, 10000, 123456, "x"].map(fmtNum), ["9999", "1.0万", "12.3万", "0"]);
  setLanguage("en");
  assert.deepEqual([9999, 12345, 123456].map(fmtNum), ["9999", "12.3k", "123k"]);
});

test("times in the language's form, or never", () => {
  setLanguage("en");
  assert.equal(fmtTime("0001-01-01T00:00:00Z"), "Never");
  assert.equal(fmtTime("not a time"), "Never");
  setLanguage("zh");
  assert.equal(fmtTime(""), "从未");
  assert.match(fmtTime("2025-06-07T08:09:00Z"), /^2025\/06\/07 \d\d:\d\d$/);
});

test("picture paths become /media/ addresses, segment by segment; site addresses stay", () => {
  const cases = [["", ""], ["https://x.example/a.png", "https://x.example/a.png"], ["HTTP://x.example/a", "HTTP://x.example/a"],
    ["plays/a b/thumb.png", "/media/plays/a%20b/thumb.png"], ["avatars/../x?.png", "/media/avatars/../x%3F.png"],
    ["//double//slash", "/media/double/slash"]];
  for (const [path, want] of cases) assert.equal(media(path), want, path);
});

test("MAC addresses as colon-separated upper-case pairs when they are twelve digits", () => {
  assert.equal(macText("aa:bb:cc:00:00:0a"), "AA:BB:CC:00:00:0A");
  assert.equal(macText("aabbcc00000a"), "AA:BB:CC:00:00:0A");
  assert.equal(macText("short"), "SHORT");
  assert.equal(macText(""), "");
});

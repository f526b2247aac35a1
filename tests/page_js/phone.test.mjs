// Sign-in identities: mobile numbers to E.164 whatever way they are typed,
// e-mail addresses, and the country picker's order and search.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PHONE_COUNTRIES, countryGroups, normalisePhone, searchCountries, validEmail } from "../../web/lib/phone.js";

test("mobile numbers: the chosen country's code, or the number's own prefix", () => {
  const cases = [
    ["CN", "138 0013 8000", "+8613800138000"],
    ["CN", "0086 138-0013-8000", "+8613800138000"],
    ["CN", "86 13800138000", "+8613800138000"],
    ["US", "+86 138 0013 8000", "+8613800138000"],
    ["CN", "+44 20 7946 0958", "+442079460958"],
    ["GB", "020 7946 0958", "+442079460958"],
    ["US", "(415) 555-0134", "+14155550134"],
    ["DE", "0049 30 1234567", "+49301234567"],
    ["CN", "+86 123", ""],
    ["CN", "12345678", ""],
    ["GB", "0 123", ""],
    ["US", "555 abc", ""],
    ["US", "+0 123 456 789", ""],
    ["US", "", ""],
    ["XX", "020 7946 0958", ""],
    ["US", "1".repeat(81), ""],
  ];
  for (const [country, typed, want] of cases) assert.equal(normalisePhone(typed, country), want, `${country} ${typed}`);
});

test("e-mail addresses: one at sign, a dotted domain, no white space", () => {
  const cases = [["a@b.co", "a@b.co"], [" a@b.co ", "a@b.co"], ["a@b", ""], ["a b@c.d", ""], ["@c.d", ""], ["a@.d", ""],
    ["a@b.", ""], ["a@b@c.d", ""], [undefined, ""]];
  for (const [typed, want] of cases) assert.equal(validEmail(typed), want, String(typed));
});

test("the country list: pinned first, then by pinyin initial in Chinese or by English name without accents", () => {
  assert.equal(PHONE_COUNTRIES.length, 142);
  for (const lang of ["zh", "en"]) {
    const groups = countryGroups(lang);
    assert.deepEqual(groups[0], ["", PHONE_COUNTRIES.slice(0, 4)], lang);
    assert.equal(groups.flatMap(([, rows]) => rows).length, 142, lang);
  }
  const zh = countryGroups("zh");
  assert.deepEqual(zh[1][0], "A");
  assert.deepEqual(zh[1][1].map((e) => e[0]), ["AL", "DZ", "AF", "AR", "AE", "OM", "IE", "EG", "ET", "EE", "AU", "AT", "AX"]);
  const en = countryGroups("en");
  assert.equal(en[1][0], "A");
  assert.deepEqual(en[1][1].slice(0, 3).map((e) => e[0]), ["AF", "AX", "AL"]);
});

test("the country search: names in both languages, the ISO code, the start of the calling code", () => {
  const codes = (q) => searchCountries(q).map((e) => e[0]).sort();
  assert.deepEqual(codes("+44"), ["GB", "GG", "IM", "JE"]);
  assert.deepEqual(codes("united kingdom"), ["GB"]);
  assert.deepEqual(codes("Åland Islands"), ["AX"]);
  assert.deepEqual(codes("德国"), ["DE"]);
  assert.ok(codes("de").includes("DE"), "by ISO code");
  assert.deepEqual(codes("zzz"), []);
  assert.equal(searchCountries("  + "), null, "no search");
});

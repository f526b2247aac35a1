// The action table: every module with handlers is registered, no name is
// taken twice, and every action named in the page's markup has a handler.
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { actions, fields, register } from "../../web/shell/actions.js";
import { MODULES } from "../../web/shell/modules.js";

const WEB = new URL("../../web/", import.meta.url);
const files = ["shell", "views"].flatMap((dir) => readdirSync(new URL(dir, WEB)).map((f) => `${dir}/${f}`));

before(() => register(MODULES));

test("every module with actions or field handlers is registered, each name once", async () => {
  const missing = [];
  for (const file of files) {
    const m = await import(new URL(file, WEB));
    if ((m.actions || m.fields) && m.actions !== actions && !MODULES.includes(m)) missing.push(file);
  }
  assert.deepEqual(missing, []);
  assert.throws(() => register([{ actions: { reload: () => {} } }]), /"reload" is defined twice/);
  assert.ok(Object.keys(fields.input).length > 0);
});

test("every action named in the page's markup has a handler", () => {
  const named = new Set();
  for (const file of files) {
    for (const m of readFileSync(new URL(file, WEB), "utf8").matchAll(/data-action="([a-z-]+)"|action: "([a-z-]+)"/g)) named.add(m[1] || m[2]);
  }
  assert.ok(named.size > 50, `${named.size} actions found`);
  assert.deepEqual([...named].filter((name) => !Object.hasOwn(actions, name)), []);
});

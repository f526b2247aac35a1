// The failure codes the application sends to the page are a closed list:
// every code its sources declare for the page has a page text, and every
// page text is for a code the application can send.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { BRIDGE_CODES, ERRORS } from "../../web/texts/errors.js";

const SRC = fileURLToPath(new URL("../../src", import.meta.url));

// The application's own sources: no tests, no simulated devices.
function sources(dir = SRC) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (relative(SRC, path) !== join("ble", "sim")) out.push(...sources(path));
    } else if (/\.(h|cc)$/.test(name) && !/_test\.cc$|_fixture\.h$/.test(name)) {
      out.push(path);
    }
  }
  return out;
}

// Codes are base::Code constants; a name with a dot is for programs only
// (base::Code::internal), the others reach the page.
function declaredCodes() {
  const codes = new Map();
  for (const file of sources()) {
    for (const m of readFileSync(file, "utf8").matchAll(/\bCode\s*(?:k\w+\s*)?[{(]\s*"([^"]*)"\s*[})]/g)) {
      if (m[1] && !m[1].includes(".")) codes.set(m[1], relative(SRC, file));
    }
  }
  return codes;
}

test("every code the application declares for the page has a page text, and no page text is for nothing", () => {
  const declared = declaredCodes();
  const handled = new Set([...Object.keys(ERRORS), ...BRIDGE_CODES]);
  const missing = [...declared].filter(([code]) => !handled.has(code)).map(([code, file]) => `${code} (${file})`);
  assert.deepEqual(missing, [], "codes without a page text");
  const unknown = [...handled].filter((code) => !declared.has(code));
  assert.deepEqual(unknown, [], "page texts for codes the application never sends");
});

test("the codes reach the page only as declared constants, never as string literals", () => {
  const literal = [];
  for (const file of sources()) {
    readFileSync(file, "utf8").split("\n").forEach((line, i) => {
      if (/\berrorCode\s*=\s*"|ReplyFailure\([^,]*,\s*"/.test(line)) literal.push(`${relative(SRC, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(literal, []);
});

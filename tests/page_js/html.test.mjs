// Markup from templates: interpolations are text unless made by `html` or
// passed through `trusted`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { esc, html, trusted } from "../../web/lib/html.js";
import { prose } from "../../web/lib/prose.js";
import { setLanguage } from "../../web/lib/lang.js";

const HOSTILE = `<b data-action="reload" onclick='x()'>&amp;</b>`;

test("every interpolation is escaped, in text and in attributes", () => {
  const out = String(html`<p title="${HOSTILE}">${HOSTILE}</p>`);
  assert.equal(out, `<p title="${esc(HOSTILE)}">${esc(HOSTILE)}</p>`);
  assert.ok(!out.includes("<b") && !out.includes('"reload"') && !out.includes("'x()'"));
  assert.equal(esc(`&<>"'`), "&amp;&lt;&gt;&quot;&#39;");
});

test("nested templates and lists stay markup; nothing for null, undefined and false; 0 is shown", () => {
  const items = ["a<", "b"].map((x) => html`<li>${x}</li>`);
  assert.equal(String(html`<ul>${items}</ul>`), "<ul><li>a&lt;</li><li>b</li></ul>");
  assert.equal(String(html`${null}${undefined}${false}${0}${""}`), "0");
  assert.equal(String(html`${[[html`<i>`, "<"], "&"]}`), "<i>&lt;&amp;");
  assert.equal(String(html`${trusted("<svg/>")}`), "<svg/>");
  // Outside data shaped like markup is not markup.
  assert.equal(String(html`${{ text: "<b>", toString: () => "<b>" }}`), "&lt;b&gt;");
});

test("prose: headings, lists, paragraphs, bold and code; markup in the text stays text", () => {
  setLanguage("en");
  const text = ["# Getting started", "Press **A** to jump and `B` to fire.", "second line", "", "- first", "* second",
    "' third", "", "1. one", "2) two", "3、three", "【Tips】", "<script>x()</script> **`c`**"].join("\r\n");
  assert.equal(String(prose(text)), [
    "<h4>Getting started</h4>",
    "<p>Press <strong>A</strong> to jump and <code>B</code> to fire.<br>second line</p>",
    "<ul><li>first</li><li>second</li><li>third</li></ul>",
    "<ol><li>one</li><li>two</li><li>three</li></ol>",
    "<h4>Tips</h4>",
    "<p>&lt;script&gt;x()&lt;/script&gt; <strong><code>c</code></strong></p>",
  ].join(""));
  assert.equal(String(prose("  \n ")), '<p class="muted">Nothing here yet.</p>');
});

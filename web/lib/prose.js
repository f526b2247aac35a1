// Light markup for descriptions, instructions and changelogs: headings,
// bulleted and numbered lists, paragraphs with line breaks, **bold** and
// `code`. Everything else of the text stays text.
import { html } from "./html.js";
import { t } from "../texts/index.js";

// Bold first, then code inside each piece.
function inline(line) {
  return line.split(/\*\*(.+?)\*\*/).map((piece, i) => {
    const coded = piece.split(/`([^`]+)`/).map((s, j) => (j % 2 ? html`<code>${s}</code>` : s));
    return i % 2 ? html`<strong>${coded}</strong>` : coded;
  });
}

export function prose(text) {
  if (!text || !String(text).trim()) return html`<p class="muted">${t("nothing_here")}</p>`;
  const out = [];
  let para = [];
  let list = null;  // { tag, items }
  const flush = () => {
    if (para.length) {
      out.push(html`<p>${para.map((line, i) => [i ? html`<br>` : "", inline(line)])}</p>`);
      para = [];
    }
    if (list) {
      const items = list.items.map((x) => html`<li>${inline(x)}</li>`);
      out.push(list.tag === "ul" ? html`<ul>${items}</ul>` : html`<ol>${items}</ol>`);
      list = null;
    }
  };
  const addItem = (tag, item) => {
    if (para.length || (list && list.tag !== tag)) flush();
    if (!list) list = { tag, items: [] };
    list.items.push(item);
  };
  for (const raw of String(text).replace(/\r\n?/g, "\n").split("\n")) {
    const line = raw.trim();
    let m;
    if (!line) { flush(); continue; }
    if ((m = line.match(/^#{1,6} (.*)$/)) || (m = line.match(/^【(.*)】$/))) {
      flush();
      out.push(html`<h4>${inline(m[1])}</h4>`);
      continue;
    }
    if ((m = line.match(/^(?:[-*•·']) (.*)$/))) { addItem("ul", m[1]); continue; }
    if ((m = line.match(/^\d+(?:[.)]|、)\s*(.*)$/))) { addItem("ol", m[1]); continue; }
    if (list) flush();
    para.push(line);
  }
  flush();
  return html`${out}`;
}

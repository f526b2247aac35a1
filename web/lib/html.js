// Markup built from templates: every interpolated value is escaped unless it
// is markup made by `html` itself or passed through `trusted`, the one way
// in for markup written by hand (search for "trusted(" to find every use).

export function esc(v) {
  return String(v ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);
}
const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

// A value in a template: markup as it is, a list item by item, nothing for
// null, undefined and false, anything else as escaped text.
function part(v) {
  if (v instanceof Markup) return v.text;
  if (Array.isArray(v)) return v.map(part).join("");
  if (v == null || v === false) return "";
  return esc(v);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Markup the program itself wrote (icons); never text from outside.
export function trusted(text) {
  return new Markup(String(text));
}

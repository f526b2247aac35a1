// The action table and the page's one set of document listeners. A click on
// an element with a `data-action` attribute calls that action's handler with
// the element and the event; fields are handled by their element id.
export const actions = {};
export const fields = {
  input: {},   // id -> handler(el, ev) on every keystroke
  change: {},  // id -> handler(el, ev) on a change
  enter: {},   // id -> handler(el, ev) on Enter, which it may take
  toggle: {},  // id -> handler(el, ev) when a <details> opens or closes
};

// Controls that act on their change event rather than on clicks.
const CHANGE_ACTIONS = ["pick-port", "flash-agree"];

// Installs the listeners; `onEscape` runs on the Escape key.
export function listen(onEscape) {
  document.addEventListener("click", (ev) => {
    const el = ev.target.closest("[data-action]");
    if (!el || el.disabled) return;
    const name = el.dataset.action;
    if (CHANGE_ACTIONS.includes(name)) return;
    const handler = actions[name];
    if (!handler) return;
    if (el.tagName === "A") ev.preventDefault();
    handler(el, ev);
  });
  document.addEventListener("change", (ev) => {
    const el = ev.target.closest("[data-action]");
    if (el && CHANGE_ACTIONS.includes(el.dataset.action) && actions[el.dataset.action]) {
      actions[el.dataset.action](el, ev);
      return;
    }
    byId(fields.change, ev);
  });
  document.addEventListener("input", (ev) => byId(fields.input, ev));
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") onEscape();
    else if (ev.key === "Enter") byId(fields.enter, ev);
  });
  document.addEventListener("toggle", (ev) => byId(fields.toggle, ev), true);
  // Broken pictures get a class instead of inline handlers.
  document.addEventListener("error", (ev) => {
    if (ev.target instanceof HTMLImageElement) ev.target.classList.add("broken");
  }, true);
}

function byId(table, ev) {
  const el = ev.target;
  if (el && el.id && Object.hasOwn(table, el.id)) table[el.id](el, ev);
}

// Adds each module's `actions` and `fields` to the tables. A name taken
// twice is a fault: one of the two handlers would never run.
export function register(modules) {
  const add = (table, entries, what) => {
    for (const [name, handler] of Object.entries(entries || {})) {
      if (Object.hasOwn(table, name)) throw new Error(`${what} "${name}" is defined twice`);
      table[name] = handler;
    }
  };
  for (const m of modules) {
    add(actions, m.actions, "action");
    for (const kind of Object.keys(fields)) add(fields[kind], m.fields && m.fields[kind], kind + " field");
  }
}

// Runs in the window's page once it has loaded (as the body of an async
// function) and answers what the page and its requests look like. Before it
// answers it leaves long polls and a stream of other requests running, so
// that quitting meets them in flight.
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content ?? "";
const token = meta("plays-token");
const api = { headers: { "X-Plays-Token": token } };
const out = {};

async function answer(path, init) {
  try {
    const r = await fetch(path, init);
    const body = await r.arrayBuffer();
    return {
      status: r.status,
      type: r.headers.get("content-type"),
      range: r.headers.get("content-range"),
      length: body.byteLength,
    };
  } catch (e) {
    return { error: String(e) };
  }
}

async function picture(path) {
  const img = new Image();
  img.src = path;
  try {
    await img.decode();
    return img.naturalWidth;
  } catch (e) {
    return 0;
  }
}

// The page's own modules ran and drew from the first snapshot: its state
// (the page's own instance of the store module) holds the snapshot, the top
// bar carries its three links and the main element shows a page (the Plays
// page, its loading line or its error page).
const { S } = await import("/shell/store.js");
for (let i = 0; i < 100; i++) {
  const app = document.getElementById("app");
  out.pageRan =
    S.server != null &&
    document.querySelectorAll("#topnav a").length === 3 &&
    app !== null && app.textContent.trim() !== "";
  if (out.pageRan) break;
  await wait(100);
}
out.background = getComputedStyle(document.body).backgroundColor;

out.state = await answer("/api/state", api);
try {
  out.version = (await (await fetch("/api/state", api)).json()).version;
} catch (e) {
  out.version = String(e);
}
out.noToken = await answer("/api/state");
out.page = await answer("/index.html");
out.script = await answer("/app.js");
out.view = await answer("/views/plays.js");
out.style = await answer("/app.css");
out.svg = await answer("/logo.svg");
out.png = await answer("/media/plays/probe/cover.png");
out.range = await answer("/media/plays/probe/cover.png", { headers: { Range: "bytes=0-9" } });
out.svgWidth = await picture("/logo.svg");
out.pngWidth = await picture("/media/plays/probe/cover.png");
try {
  out.module = (await import("/probe/module.js")).answer;
} catch (e) {
  out.module = String(e);
}

// Long polls on a Bluetooth connection of the simulated radio, left running.
try {
  const post = (path, body) =>
    fetch(`/api/ble/${path}`, { method: "POST", headers: api.headers, body: JSON.stringify(body) });
  await post("scan", { seconds: 30 });
  let id = "";
  for (let i = 0; i < 50 && !id; i++) {
    const list = await (await fetch("/api/ble/devices", api)).json();
    id = list.devices.length ? list.devices[0].id : "";
    if (!id) await wait(100);
  }
  const c = await (await post("connect", { id })).json();
  for (let i = 0; i < 4; i++) post("events", { conn: c.conn, after: 1e9, wait: 25 });
  out.inFlight = typeof c.conn === "number";
} catch (e) {
  out.inFlight = String(e);
}
// A folder picker left open.
fetch("/api/library/choose", { method: "POST", headers: api.headers });
// And a stream of state requests, so that quitting meets some being served.
(async () => {
  for (;;) await Promise.all([1, 2, 3, 4].map(() => fetch("/api/state", api)));
})();
await wait(300);
return out;

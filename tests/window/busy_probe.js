// Starts a firmware backup that waits for a device that never answers, so
// that closing the window is refused, and has the page cancel it a few
// seconds later.
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const token = document.querySelector('meta[name="plays-token"]').content;
const post = { method: "POST", headers: { "X-Plays-Token": token } };
const started = await (await fetch("/api/firmware-backup/start", post)).json();
let active = false;
for (let i = 0; i < 50 && !active; i++) {
  const state = await (await fetch("/api/state", { headers: post.headers })).json();
  active = state.flash.active === true;
  if (!active) await wait(100);
}
setTimeout(() => fetch("/api/restore/cancel", post), 4000);
return { started, active };

// Leaves long polls on a Bluetooth connection of the simulated radio running
// and reloads the page: the polls of the page that went away must end.
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const token = document.querySelector('meta[name="plays-token"]').content;
const headers = { "X-Plays-Token": token };
const post = (path, body) =>
  fetch(`/api/ble/${path}`, { method: "POST", headers, body: JSON.stringify(body) });
await post("scan", { seconds: 30 });
let id = "";
for (let i = 0; i < 50 && !id; i++) {
  const list = await (await fetch("/api/ble/devices", { headers })).json();
  id = list.devices.length ? list.devices[0].id : "";
  if (!id) await wait(100);
}
const c = await (await post("connect", { id })).json();
for (let i = 0; i < 4; i++) post("events", { conn: c.conn, after: 1e9, wait: 25 });
await wait(300);
setTimeout(() => location.reload(), 1500);
return { polling: typeof c.conn === "number" };

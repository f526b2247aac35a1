"use strict";
// Page shell: reads the per-run token and version from the meta tags and
// shows what the application reports about itself.
(function () {
  const meta = (name) => document.querySelector(`meta[name="${name}"]`).content;
  const token = meta("plays-token");
  document.getElementById("version").textContent = meta("plays-version");
  fetch("/api/state", { headers: { "X-Plays-Token": token } })
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error(r.status))))
    .then((s) => { document.getElementById("status").textContent = `Kestrel ${s.version} (${s.edition})`; })
    .catch(() => { document.getElementById("status").textContent = "Kestrel"; });
})();

// The page's state, and the only place that changes it: `S` (the frame, the
// Plays pages and the device jobs), `C` (the community account), `T` (the
// Device tab's USB watch and backup list) and `BLE` (Bluetooth). Views read
// the state directly and change it through the functions below.
import { VIEW_DEFAULTS, indexCatalog } from "../lib/catalog.js";
import { parseRoute } from "../lib/routes.js";
import { readStore } from "./storage.js";

export function newFlashState() {
  return {
    mode: "play", slug: "", path: "", label: "", agreed: false,
    ports: null, port: "", scanning: false,
    fetchError: null, fetchAsked: false, starting: false, staleKey: "",
  };
}

export const S = {
  server: null,            // the last state snapshot
  catalog: null,           // the catalog shown on the Plays page
  catalogKey: "",          // origin, folder, has-index flag and sync time: a change reloads the catalog
  catalogLoading: false,
  catalogError: "",
  byId: new Map(),         // the catalog's plays by id
  bySlug: new Map(),       // ... and by slug
  ready: new Set(),        // slugs with firmware on disk
  topicSets: new Map(),    // topic key -> set of play ids
  route: parseRoute(""),   // the route on screen
  view: { ...VIEW_DEFAULTS },  // the Plays page's filters
  limit: 60,               // cards drawn
  detail: { slug: "", img: 0, tab: "intro" },  // the open play detail
  modal: "",               // the open dialog: sync, flash, move, account, wireless, crop
  flash: newFlashState(),  // the install dialog
  restore: { fullBackup: true, variant: "", confirming: false, logOpen: false },
  pendingDir: "",          // a library folder chosen but not applied yet
  checking: false,         // a library update check is shown
  appUpdate: { checking: false, checked: false, data: null, error: "" },
  advanced: readStore("plays-advanced") === "1",  // hidden settings shown
  versionTaps: [],         // times of recent taps on the version
  readyVersion: null,      // the snapshot's last `ready` number
  usage: null,             // the library folder's usage
  busy: {},                // names of the requests and actions under way (once())
};

export function newLoginDialog(channel = "phone", country = "CN") {
  return {
    channel, country, busy: false, sending: false, error: "",
    phone: "", email: "", code: "", agreed: false, cooldown: 0, picker: false, search: "",
  };
}

export function newComposer(kind = "review") {
  return { kind, rating: 0, body: "", replyTo: null, busy: false };
}

// The community account. `user` and `unread` are undefined while not yet known.
export const C = {
  user: undefined,
  dlg: newLoginDialog(),   // the sign-in dialog
  unread: undefined,
  eng: {},                 // per play slug: hearts, favourites, liked, saved, busy flags
  comments: {},            // per play slug: list, summary, loading, error
  composer: newComposer(),
  me: { list: "fav", items: null, loading: false, error: "", hash: "" },
  confirmComment: "",      // the comment whose deletion asks for confirmation
};

// The Device tab: the last port list (null until the first answer), the
// backup list and the requests under way.
export const T = {
  ports: null, usbOn: false, usbTimer: 0, usbInFlight: false,
  backups: null, backupsLoading: false, backupsError: "", backupsRoute: "", confirmDelete: "",
};

export function newPicker() {
  return { list: null, busy: false, ssid: "", hidden: false, typed: "", password: "", error: "", joining: false };
}

// Bluetooth: the modules, the bridge, the nearby devices, the one connection
// and the sessions tied to it.
export const BLE = {
  kl: null,            // the protocol modules and the bridge, once loaded
  bridge: null,        // the bridge's state record
  bridgeError: "",
  bridgeAsked: false,
  devices: [],         // classified nearby devices
  listed: false,       // a device list has arrived since the cycle started
  scanTimer: 0,
  listTimer: 0,
  listBusy: false,
  link: null,          // { id, conn, mode, seq }
  linkSeq: 0,
  connecting: "",      // id being connected
  rec: null,           // install-mode session
  editor: null,        // profile-editor session
  blufi: { stage: "pick" },
  picker: newPicker(), // the Wi-Fi picker of the connected device
  wireless: null,      // the wireless install of one play
  crop: null,          // the picture cropper
  charset: undefined,  // the device font's characters (a Set), null when unknown
};

// Sets fields of a part of the state (S, C, T, BLE or an object inside
// them); the one way a field changes.
export function patch(part, values) {
  return Object.assign(part, values);
}

// A new catalog (or none) with its maps.
export function setCatalog(catalog) {
  patch(S, { catalog, ...indexCatalog(catalog) });
}

// Marks a play's firmware as on disk.
export function markReady(slug) {
  const p = S.bySlug.get(slug);
  if (p) p.ready = true;
  S.ready.add(slug);
}

// Runs `fn` unless a run of the same name is under way: a button pressed
// twice acts once, a request asked for twice is made once.
export async function once(name, fn) {
  if (S.busy[name]) return;
  patch(S.busy, { [name]: true });
  try { await fn(); } finally { patch(S.busy, { [name]: false }); }
}

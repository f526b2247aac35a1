// Loads the Bluetooth modules and the bridge transport, publishes them to
// the page's classic scripts as window.KL and announces them with the
// window event "kl-ready".
import * as kestrel from "./kestrel-ble/index.js";
import { crc32 } from "./kestrel-ble/crypto.js";
import * as bridge from "./ble-bridge.js";

window.KL = Object.freeze({ ...kestrel, crc32, bridge });
window.dispatchEvent(new Event("kl-ready"));

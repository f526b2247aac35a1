// The Kestrel Bluetooth modules: recognising Kestrels and the clients of
// their three protocols, over any connection of the shared contract.
export {
  BleError, MTU, Mode, REQUEST_FILTERS, SERVICES, classify, classifyConnected, concat, deferred, displayName,
  fromHex, gattError, getLanguage, readU16, readU32, setLanguage, sleep, snOf, toHex, u16le, u32le, utf8Decode,
  utf8Encode, uuid16, wifiCredentials, withTimeout,
} from "./util.js";
export { aesCfbDecrypt, aesCfbEncrypt, crc16, crc32, md5, modPow, sha256 } from "./crypto.js";
export { RecoveryClient, errorLabel, stateLabel } from "./recovery.js";
export { BlufiClient, BlufiFramer, Step } from "./blufi.js";
export {
  AVATAR_HEIGHT, AVATAR_WIDTH, FULLSCREEN_HEIGHT, FULLSCREEN_WIDTH, MAX_FULLSCREEN, VELA_AVATARS,
  WorkCardClient, WorkCardStatusError, encodeAvatarPng, isAvatarPng, isFullscreenJpeg, jpegInfo,
} from "./workcard.js";
export * as webBluetooth from "./webbluetooth.js";

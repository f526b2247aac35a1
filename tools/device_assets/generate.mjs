#!/usr/bin/env node
// Writes stand-ins for the device's own data files into web/kestrel/: the
// font's character list (charset.txt) and the eight built-in avatars of the
// vela edition (vela-avatars/avatar-01.png ... avatar-08.png), in the forms
// the firmware uses. Real files replace them at build time through
// -DKESTREL_DEVICE_ASSETS_DIR (see the README).
//
// usage: tools/device_assets/generate.mjs [out-dir]   (default web/kestrel)
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { encodeAvatarPng, AVATAR_WIDTH, AVATAR_HEIGHT } from "../../web/kestrel-ble/workcard.js";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const out = process.argv[2] || join(root, "web", "kestrel");

// 95 printable ASCII, 6890 common ideographs, 12 symbols: 6997 characters.
function charset() {
  const chars = [];
  for (let c = 0x20; c <= 0x7e; c++) chars.push(String.fromCharCode(c));
  // The ideographs of the common GB 2312 table first (6763), in its order...
  const gbk = new TextDecoder("gbk");
  const seen = new Set();
  const cjk = [];
  for (let hi = 0xb0; hi <= 0xf7; hi++) {
    for (let lo = 0xa1; lo <= 0xfe; lo++) {
      const ch = gbk.decode(Uint8Array.of(hi, lo));
      if (ch.length === 1 && ch >= "\u4e00" && ch <= "\u9fff" && !seen.has(ch)) {
        seen.add(ch);
        cjk.push(ch);
      }
    }
  }
  // ...then the first unified ideographs not yet listed.
  for (let cp = 0x4e00; cjk.length < 6890; cp++) {
    const ch = String.fromCodePoint(cp);
    if (!seen.has(ch)) {
      seen.add(ch);
      cjk.push(ch);
    }
  }
  const symbols = ["、", "。", "·", "—", "…", "《", "》", "！", "（", "）", "【", "】"];
  return [...chars, ...cjk.slice(0, 6890), ...symbols].join("");
}

const COLOURS = [
  [[255, 214, 153], [214, 96, 40]],
  [[176, 224, 230], [32, 96, 160]],
  [[200, 230, 180], [48, 128, 64]],
  [[240, 200, 230], [160, 48, 128]],
  [[230, 230, 160], [150, 120, 24]],
  [[210, 200, 250], [88, 64, 176]],
  [[250, 190, 180], [176, 48, 48]],
  [[200, 210, 220], [64, 80, 96]],
];

// A head-and-shoulders figure on a tinted ground, with n marks at the top
// so the eight can be told apart.
function avatar(n) {
  const [ground, figure] = COLOURS[n - 1];
  const px = new Uint8Array(AVATAR_WIDTH * AVATAR_HEIGHT * 4);
  for (let y = 0; y < AVATAR_HEIGHT; y++) {
    for (let x = 0; x < AVATAR_WIDTH; x++) {
      const head = (x - 48) ** 2 + (y - 62) ** 2 <= 22 ** 2;
      const body = y >= 92 && (x - 48) ** 2 / 40 ** 2 + (y - 140) ** 2 / 46 ** 2 <= 1;
      const mark = y >= 10 && y < 18 && x >= 12 && (x - 12) % 10 < 6 && Math.floor((x - 12) / 10) < n;
      const c = head || body || mark ? figure : ground;
      px.set([...c, 255], (y * AVATAR_WIDTH + x) * 4);
    }
  }
  return encodeAvatarPng(px);
}

mkdirSync(join(out, "vela-avatars"), { recursive: true });
writeFileSync(join(out, "charset.txt"), charset());
for (let n = 1; n <= 8; n++) writeFileSync(join(out, "vela-avatars", `avatar-0${n}.png`), avatar(n));

// The cryptographic primitives against published vectors and Node's crypto.
import { test } from "node:test";
import assert from "node:assert/strict";
import nodeCrypto from "node:crypto";
import zlib from "node:zlib";
import * as c from "../../web/kestrel-ble/crypto.js";

const hex = (b) => Buffer.from(b).toString("hex");
const ascii = (s) => new TextEncoder().encode(s);
// Lengths around the 64-byte block and its padding boundary.
const LENGTHS = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 1000, 4099];

test("MD5 matches RFC 1321 and Node", () => {
  const vectors = [
    ["", "d41d8cd98f00b204e9800998ecf8427e"],
    ["abc", "900150983cd24fb0d6963f7d28e17f72"],
    ["message digest", "f96b697d7cb7938d525a2f31aaf161d0"],
    ["12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"],
  ];
  for (const [input, want] of vectors) assert.equal(hex(c.md5(ascii(input))), want, input);
  for (const n of LENGTHS) {
    const d = nodeCrypto.randomBytes(n);
    assert.equal(hex(c.md5(d)), nodeCrypto.createHash("md5").update(d).digest("hex"), `length ${n}`);
  }
});

test("SHA-256 matches FIPS 180 examples and Node", () => {
  const vectors = [
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
  ];
  for (const [input, want] of vectors) assert.equal(hex(c.sha256(ascii(input))), want, input);
  for (const n of LENGTHS) {
    const d = nodeCrypto.randomBytes(n);
    assert.equal(hex(c.sha256(d)), nodeCrypto.createHash("sha256").update(d).digest("hex"), `length ${n}`);
  }
});

test("AES-128 block and CFB128 match FIPS 197, SP 800-38A and Node", () => {
  // FIPS 197 appendix C.1.
  assert.equal(hex(c.aes128EncryptBlock(Buffer.from("000102030405060708090a0b0c0d0e0f", "hex"),
    Buffer.from("00112233445566778899aabbccddeeff", "hex"))), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // SP 800-38A F.3.13, CFB128-AES128.Encrypt.
  const key = Buffer.from("2b7e151628aed2a6abf7158809cf4f3c", "hex");
  const iv = Buffer.from("000102030405060708090a0b0c0d0e0f", "hex");
  const plain = Buffer.from("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51" +
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710", "hex");
  const cipher = "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b" +
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
  assert.equal(hex(c.aesCfbEncrypt(key, iv, plain)), cipher);
  assert.equal(hex(c.aesCfbDecrypt(key, iv, Buffer.from(cipher, "hex"))), hex(plain));
  for (const n of [0, 1, 15, 16, 17, 33, 255]) {
    const k = nodeCrypto.randomBytes(16), v = nodeCrypto.randomBytes(16), d = nodeCrypto.randomBytes(n);
    const want = nodeCrypto.createCipheriv("aes-128-cfb", k, v).update(d);
    assert.equal(hex(c.aesCfbEncrypt(k, v, d)), hex(want), `length ${n}`);
    assert.equal(hex(c.aesCfbDecrypt(k, v, want)), hex(d), `length ${n}`);
  }
});

test("CRC-16 is the complemented 0x1021 checksum and CRC-32 the common one", () => {
  // Check values of the catalogue: CRC-16/GENIBUS and CRC-32/ISO-HDLC.
  assert.equal(c.crc16(ascii("123456789")), 0xd64e);
  assert.equal(c.crc16(new Uint8Array(0)), 0x0000);
  assert.equal(c.crc32(ascii("123456789")), 0xcbf43926);
  assert.equal(c.crc32(new Uint8Array(0)), 0);
  for (const n of LENGTHS) {
    const d = nodeCrypto.randomBytes(n);
    assert.equal(c.crc32(d), zlib.crc32(d), `length ${n}`);
    assert.equal(c.crc32(d.subarray(n >> 1), c.crc32(d.subarray(0, n >> 1))), zlib.crc32(d), "continued");
  }
});

test("the Wi-Fi setup group is the published 1024-bit prime with generator 2", () => {
  const published = "cf5cf5c38419a724957ff5dd323b9c45c3cdd261eb740f69aa94b8bb1a5c96409153bd76b24222d03274e4725a5406092e9e82e9" +
    "135c643cae98132b0d95f7d65347c68afc1e677da90e51bbab5f5cf429c291b4ba39c6b2dc5e8c7231e46aa7728e87664532cdf5" +
    "47be20c9a3fa8342be6e34371a27c06f7dc0edddd2f86373";
  assert.equal(hex(c.bigIntToBytes(c.DH_P)), published);
  assert.equal(c.DH_G, 2n);
  assert.ok(nodeCrypto.checkPrimeSync(c.DH_P));
});

test("modular exponentiation agrees with Node's Diffie-Hellman in the group", () => {
  const p = c.bigIntToBytes(c.DH_P);
  for (let i = 0; i < 4; i++) {
    const device = nodeCrypto.createDiffieHellman(p, Buffer.from([2]));
    device.generateKeys();
    const priv = nodeCrypto.randomBytes(128);
    priv[127] |= 1;
    const x = c.bytesToBigInt(priv);
    const ours = c.modPow(2n, x, c.DH_P);
    const theirs = nodeCrypto.createDiffieHellman(p, Buffer.from([2]));
    theirs.setPrivateKey(priv);
    theirs.generateKeys();
    assert.equal(ours, c.bytesToBigInt(theirs.getPublicKey()));
    const shared = c.modPow(c.bytesToBigInt(device.getPublicKey()), x, c.DH_P);
    assert.equal(shared, c.bytesToBigInt(device.computeSecret(c.bigIntToBytes(ours))));
  }
  const table = [[0n, 0n, 7n, 1n], [5n, 0n, 7n, 1n], [3n, 200n, 1n, 0n], [4n, 13n, 497n, 445n]];
  for (const [b, e, m, want] of table) assert.equal(c.modPow(b, e, m), want, `${b}^${e} mod ${m}`);
});

test("big integers and bytes convert both ways, minimally", () => {
  assert.deepEqual([...c.bigIntToBytes(0n)], [0]);
  assert.deepEqual([...c.bigIntToBytes(0x1ffn)], [1, 0xff]);
  assert.equal(c.bytesToBigInt(Uint8Array.of(0, 0, 1, 0)), 256n);
});

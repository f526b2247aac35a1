// An off-the-shelf client against the simulated Kestrel: the npm package
// esptool-js writes, verifies and reads back 1 MiB through `kestrel-sim
// --pty`. esptool-js talks to a browser serial port; here a small port over
// the pseudo-terminal stands in for it, setting the line speed with stty as
// a serial driver would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import tty from "node:tty";
import { ESPLoader, Transport } from "esptool-js";

const bin = process.env.KESTREL_BIN ?? "build/bin";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A serial port as esptool-js expects from the browser, over a
// pseudo-terminal whose control lines do not pass.
class PtySerialPort {
  constructor(devicePath, info) {
    this.devicePath = devicePath;
    this.info = info;
    this.readable = null;
    this.writable = null;
  }

  getInfo() {
    return this.info;
  }

  async open({ baudRate }) {
    execFileSync("stty", ["-F", this.devicePath, "raw", "-echo", String(baudRate)]);
    const fd = fs.openSync(this.devicePath, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.fd = fd;
    const input = new tty.ReadStream(fd);
    input.setRawMode(true);
    this.input = input;
    this.readable = new ReadableStream({
      start(controller) {
        input.on("data", (chunk) => controller.enqueue(new Uint8Array(chunk)));
        input.on("close", () => {
          try {
            controller.close();
          } catch {
            // already closed
          }
        });
      },
      cancel() {
        input.pause();
      },
    });
    this.writable = new WritableStream({
      write: async (chunk) => {
        let done = 0;
        while (done < chunk.length) {
          try {
            done += fs.writeSync(fd, chunk, done, chunk.length - done);
          } catch (e) {
            if (e.code !== "EAGAIN") throw e;
            await sleep(1);
          }
        }
      },
    });
  }

  async setSignals() {
    // The lines do not pass over a pseudo-terminal.
  }

  async close() {
    this.input?.destroy();
    this.readable = null;
    this.writable = null;
    this.input = null;
    // The tty stream owns the descriptor and closes it.
  }
}

function startSim(flashFile) {
  const sim = spawn(path.join(bin, "kestrel-sim"),
    ["--pty", "--uart-bridge", "--flash-file", flashFile], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: sim.stdout });
  const ptyPath = new Promise((resolve, reject) => {
    lines.once("line", resolve);
    sim.once("exit", (code) => reject(new Error(`kestrel-sim exited with ${code}`)));
  });
  return { sim, ptyPath };
}

const md5 = (bytes) => createHash("md5").update(bytes).digest("hex");

test("esptool-js writes, verifies and reads back 1 MiB", { timeout: 240000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "esptool-client-"));
  const flashFile = path.join(dir, "flash.bin");
  const { sim, ptyPath } = startSim(flashFile);
  try {
    // A USB-to-UART bridge: its lines would reset the chip, but the data
    // path is the same.
    const port = new PtySerialPort(await ptyPath, { usbVendorId: 0x10c4, usbProductId: 0xea60 });
    const transport = new Transport(port, false);
    const logs = [];
    const terminal = {
      clean() {},
      writeLine(line) {
        logs.push(line);
      },
      write(text) {
        logs.push(text);
      },
    };
    const loader = new ESPLoader({ transport, baudrate: 460800, terminal, debugLogging: false });
    const chip = await loader.main("no_reset");
    assert.match(chip, /ESP32-C3/);
    assert.ok(logs.some((l) => /Stub running/i.test(l)), logs.join("\n"));

    const data = new Uint8Array(randomBytes(1 << 20));
    const address = 0x100000;
    await loader.writeFlash({
      fileArray: [{ data, address }],
      flashMode: "keep",
      flashFreq: "keep",
      flashSize: "keep",
      eraseAll: false,
      compress: true,
      calculateMD5Hash: (image) => md5(image),
    });
    // The client compared the flash digest with its own; check it as well.
    assert.equal(await loader.flashMd5sum(address, data.length), md5(data));
    const back = await loader.readFlash(address, data.length);
    assert.equal(md5(back), md5(data));

    await transport.disconnect();
    const flash = fs.readFileSync(flashFile);
    assert.equal(md5(flash.subarray(address, address + data.length)), md5(data));
  } finally {
    sim.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

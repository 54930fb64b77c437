// Files for the Stereo, Album, Encode and Ship tests against the real back end: two-channel
// WAV files written here, and a stand-in for the capture tool that follows its command-line
// contract (device listing; capture: progress and log lines on standard error, the capture
// and its sidecar beside the path it is given).
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { spawn } from "node:child_process";
import { MAKE_EXAMPLE } from "./harness.mjs";

/** A 24-bit two-channel PCM WAV of a sine at `dbfs` (peak), `seconds` long. */
export function writeStereoWav(path, { seconds = 8, rate = 48000, hz = 997, dbfs = -20 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2 * 3);
  const amp = 10 ** (dbfs / 20) * 8388607;
  for (let i = 0; i < frames; i++) {
    const v = Math.round(amp * Math.sin((2 * Math.PI * hz * i) / rate));
    for (let ch = 0; ch < 2; ch++) data.writeIntLE(v, (i * 2 + ch) * 3, 3);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 6, 28);
  header.writeUInt16LE(6, 32);
  header.writeUInt16LE(24, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.concat([header, data]));
  return path;
}

/** The master's 7.1.4 render as a capture would record it, `delay` frames late. */
export async function writeCapture(master, out, delay = 480) {
  const raw = `${out}.render`;
  await new Promise((res, rej) => {
    const p = spawn(MAKE_EXAMPLE, ["--render-f32", master, raw], { stdio: "inherit" });
    p.on("exit", (code) => (code === 0 ? res() : rej(new Error(`render exited with ${code}`))));
    p.on("error", rej);
  });
  writeFileSync(out, Buffer.concat([Buffer.alloc(delay * 12 * 4), readFileSync(raw), Buffer.alloc(delay * 12 * 4)]));
  return out;
}

/**
 * A capture tool stand-in: lists one 12-channel device; a capture reports progress, writes
 * a log line with markup in it, copies `capture` to the path it is given and writes the
 * sidecar there and on standard output.
 */
export function writeCaptureTool(path, capture, { logLine = "<b>tap</b> ready" } = {}) {
  const sidecar = '{"channels":12,"sample_rate":48000,"dropouts":0}';
  writeFileSync(
    path,
    [
      "#!/bin/sh",
      'if [ "$1" = "--list-devices" ]; then printf \'spatial-1\\tStudio 7.1.4 bus\\tout=12\\n\'; exit 0; fi',
      "echo 'PROGRESS 1/4' >&2",
      `echo '${logLine}' >&2`,
      "echo 'PROGRESS 4/4' >&2",
      `cp '${capture}' "$5"`,
      `echo '${sidecar}' > "$5.json"`,
      `echo '${sidecar}'`,
      "",
    ].join("\n"),
  );
  chmodSync(path, 0o755);
  return path;
}

/** A JPEG picture (a diagonal gradient with a few discs), drawn by Chromium itself: its bytes. */
export async function jpegBytes(browser, { width = 640, height = 400 } = {}) {
  const page = await browser.newPage();
  try {
    const b64 = await page.evaluate(
      ([w, h]) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        const g = c.getContext("2d");
        const grad = g.createLinearGradient(0, 0, w, h);
        grad.addColorStop(0, "#f08a24");
        grad.addColorStop(0.5, "#b5179e");
        grad.addColorStop(1, "#3a0ca3");
        g.fillStyle = grad;
        g.fillRect(0, 0, w, h);
        g.fillStyle = "rgba(255,255,255,0.35)";
        for (let i = 0; i < 6; i++) {
          g.beginPath();
          g.arc(((i * 0.37) % 1) * w, ((i * 0.61) % 1) * h, h / 6, 0, 2 * Math.PI);
          g.fill();
        }
        return c.toDataURL("image/jpeg", 0.85).split(",")[1];
      },
      [width, height],
    );
    return Buffer.from(b64, "base64");
  } finally {
    await page.close();
  }
}

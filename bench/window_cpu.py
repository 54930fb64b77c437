#!/usr/bin/env python3
"""Processor time of the window's web process against the analysis it shows.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/window_cpu.py [--build build]
        [--files 300] [--repeat 45] [--quiet 8] [--samples ../shared/samples]

Runs the test build of the window (build/src/app/tavik-qc-test) as a user starts it (no
variable that changes how it draws), with a home of its own under the display it is given,
the tutorial skipped, and drops onto it, as a user drags from the file manager:

1. a folder of --files masters (copies of the ADM BWF samples, one after another), run as
   a batch and shown in its table;
2. one large master: the example master (build/tests/tavik-make-example) with its audio
   written --repeat times over (45: about 1.1 GB, nine minutes of 7.1.2 and four objects);
3. one small master: the example master itself.

For each it prints the processor time of the main process from the drop to the answer (the
analysis runs there), of the WebKit web process from the drop until --quiet seconds after the
result is drawn (what still runs once nothing changes on screen counts too) and its share of
the analysis, and the time from the page receiving the back end's answer to the frame that
shows it. The figures go into bench/README.md. Nothing here asserts a time.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import cpu_seconds, family, name_of, run_window, window_programs  # noqa: E402

PAGE_SCRIPT = r"""
(async () => {
  for (const start = Date.now(); !window.__tavik && Date.now() - start < 30000; )
    await new Promise((r) => setTimeout(r, 20));
  const post = (cmd, args) => window.tavik.postMessage(JSON.stringify({ id: null, cmd, args }));
  const step = (name) => post('__test:step', { name });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // The page's own requests of the kinds measured, and when their answers came.
  const kinds = new Map();
  const answered = {};
  const send = window.tavik.postMessage.bind(window.tavik);
  window.tavik.postMessage = (m) => {
    try { const r = JSON.parse(m); if (r.cmd === 'batch_dir' || r.cmd === 'check_file') kinds.set(r.id, r.cmd); } catch (_) {}
    return send(m);
  };
  const page = window.__tavik;
  window.__tavik = {
    settle(id, ok, value) {
      const kind = kinds.get(id);
      if (kind) { kinds.delete(id); answered[kind] = performance.now(); step('answer ' + kind + ' ' + value.length); }
      return page.settle(id, ok, value);
    },
    emit: (name, payload) => page.emit(name, payload),
  };
  // A fresh home starts with the tutorial, whose ring and finger move: it is skipped as a
  // user would (Escape), so that only the page's own work is measured.
  for (const start = Date.now(); !document.querySelector('.tour-card') && Date.now() - start < 10000; ) await sleep(50);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  for (const start = Date.now(); document.querySelector('.tour-card') && Date.now() - start < 10000; ) await sleep(50);
  localStorage.setItem('tavik-qc-tour', JSON.stringify({ done: true, step: 0 }));
  await sleep(2000);
  const run = async (kind, uri, drawnSelector) => {
    delete answered[kind];
    step('drop ' + kind);
    post('__test:drag', { uris: uri + '\r\n' });
    for (const t = Date.now(); answered[kind] === undefined && Date.now() - t < 900000; ) await sleep(20);
    // The first frame that shows the result: its element is in the page and a frame has been drawn.
    while (!document.querySelector(drawnSelector)) await frame();
    await frame();
    await frame();
    const ms = performance.now() - answered[kind];
    step('drawn ' + kind + ' ' + ms.toFixed(0));
    await sleep(QUIET_MS);
    step('quiet ' + kind);
    // Back to the drop zone for the next drop.
    post('__test:click', { id: 'home' });
    await sleep(1500);
  };
  await run('batch_dir', FOLDER_URI, '.batch-row');
  await run('check_file', MASTER_URI, '.result .checks, .result table');
  await run('check_file', SMALL_URI, '.result .checks, .result table');
  post('__test:finish', { report: {} });
})();
"""


def web_cpu(pid):
    return sum(cpu_seconds(p) for p in family(pid)[1:] if "Web" in name_of(p))


def long_master(maker, path, repeat):
    """The example master with its data chunk written `repeat` times over (a RIFF under 4 GB)."""
    short = path + ".short.wav"
    subprocess.run([maker, short], check=True, stdout=subprocess.DEVNULL)
    with open(short, "rb") as f:
        blob = f.read()
    os.remove(short)
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        sys.exit("the example master is not a RIFF WAVE file")
    chunks, at = [], 12
    while at + 8 <= len(blob):
        cid, size = blob[at:at + 4], struct.unpack("<I", blob[at + 4:at + 8])[0]
        chunks.append((cid, blob[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    total = 4 + sum(8 + (len(b) * repeat if c == b"data" else len(b)) + (len(b) & 1) for c, b in chunks)
    if total >= 2**32:
        sys.exit("--repeat makes the master too large for RIFF")
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", total) + b"WAVE")
        for cid, body in chunks:
            size = len(body) * repeat if cid == b"data" else len(body)
            out.write(cid + struct.pack("<I", size))
            for _ in range(repeat if cid == b"data" else 1):
                out.write(body)
            if size & 1:
                out.write(b"\0")
    return os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--repeat", type=int, default=45)
    ap.add_argument("--quiet", type=int, default=8)
    ap.add_argument("--samples", default=os.path.join(os.path.dirname(__file__), "..", "..", "shared", "samples"))
    a = ap.parse_args()
    binary, maker = window_programs(a.build)
    adm = os.path.join(a.samples, "adm-bwf")
    sources = sorted(os.path.join(adm, n) for n in os.listdir(adm) if n.endswith(".wav")) if os.path.isdir(adm) else []
    if not sources:
        sys.exit(f"no ADM BWF samples in {adm}")

    work = tempfile.mkdtemp(prefix="tavik-window-cpu-")
    try:
        folder = os.path.join(work, "batch")
        os.makedirs(folder)
        for i in range(a.files):
            src = sources[i % len(sources)]
            shutil.copyfile(src, os.path.join(folder, f"{i:03}-{os.path.basename(src)}"))
        master = os.path.join(work, "long.wav")
        size = long_master(maker, master, a.repeat)
        small = os.path.join(work, "small.wav")
        subprocess.run([maker, small], check=True, stdout=subprocess.DEVNULL)
        home = os.path.join(work, "home")
        os.makedirs(home)
        script = os.path.join(work, "cpu.js")
        with open(script, "w") as f:
            f.write(f"const QUIET_MS = {a.quiet * 1000};\n"
                    f"const FOLDER_URI = {json.dumps('file://' + folder)};\n"
                    f"const MASTER_URI = {json.dumps('file://' + master)};\n"
                    f"const SMALL_URI = {json.dumps('file://' + small)};\n" + PAGE_SCRIPT)

        marks, rows, runs = {}, [], 0

        def on_step(name, pid):
            nonlocal runs
            now = time.time()
            main_cpu, web = cpu_seconds(pid), web_cpu(pid)
            words = name.split()
            if words[0] == "drop":
                runs += 1
                marks["drop"] = (now, main_cpu, web)
            elif words[0] == "answer":
                marks["answer"] = (now, main_cpu, web, int(words[2]))
            elif words[0] == "drawn":
                t0, m0, w0 = marks["drop"]
                ta, ma, _, answer_bytes = marks["answer"]
                label = f"batch of {a.files}" if words[1] == "batch_dir" else ("large master" if runs == 2 else "small master")
                rows.append({"run": label, "took": now - t0, "analysis": ma - m0, "answer_s": ta - t0, "size": answer_bytes,
                             "ms": int(words[2]), "w0": w0, "drawn": now})
            elif words[0] == "quiet":
                r = rows[-1]
                r["web"] = web - r["w0"]
                r["after"] = now - r["drawn"]

        run_window(binary, home, script, on_step)
        load = os.getloadavg()[0]
        print(f"window processor time, load average {load:.1f}, {os.cpu_count()} cores; "
              f"{a.files} sample files; a large master of {size / 1e9:.2f} GB")
        print(f"  run            drop→answer  analysis CPU  web CPU (drop → {a.quiet} s after the result)  web/analysis"
              "  answer   answer→drawn")
        for r in rows:
            web = f"{r['web']:.2f} s" if "web" in r else "?"
            ratio = f"{r['web'] / max(r['analysis'], 1e-9):.2f}" if "web" in r else "?"
            print(f"  {r['run']:<14} {r['answer_s']:9.1f} s {r['analysis']:11.2f} s {web:>38} {ratio:>13} "
                  f"{r['size'] / 1e6:6.1f} MB {r['ms']:8d} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

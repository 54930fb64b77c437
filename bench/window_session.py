#!/usr/bin/env python3
"""Memory and idle processor time of the desktop window over a session of repeated batches.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/window_session.py [--build build]
        [--files 50] [--batches 10] [--idle 10]

Runs the test build of the window (build/src/app/tavik-qc-test) twice, as a user starts it,
with a home of its own under the display it is given:

1. a first start: the page as a new user sees it (the tutorial waiting), left alone for
   --idle seconds: the processor time the window's processes use meanwhile;
2. a later start (the tutorial done): the same folder of --files copies of the example
   master dropped onto the window --batches times, each batch run by the page as a drop
   runs it and shown in its table; after each batch the resident memory of the main
   process and of its WebKit processes; then --idle seconds of idle processor time.

Prints one table; the figures go into bench/README.md. Nothing here asserts a time.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PAGE_SCRIPT = r"""
(async () => {
  for (const start = Date.now(); !window.__tavik && Date.now() - start < 30000; )
    await new Promise((r) => setTimeout(r, 20));
  const post = (cmd, args) => window.tavik.postMessage(JSON.stringify({ id: null, cmd, args }));
  const step = (name) => post('__test:step', { name });
  // The page's own batch requests, and the answers to them.
  const batchIds = new Set();
  let answered = 0;
  const send = window.tavik.postMessage.bind(window.tavik);
  window.tavik.postMessage = (m) => {
    try { const r = JSON.parse(m); if (r.cmd === 'batch_dir') batchIds.add(r.id); } catch (_) {}
    return send(m);
  };
  const page = window.__tavik;
  window.__tavik = {
    settle(id, ok, value) { if (batchIds.has(id)) { batchIds.delete(id); answered++; } return page.settle(id, ok, value); },
    emit: (name, payload) => page.emit(name, payload),
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  if (SETTLE_TOUR) localStorage.setItem('tavik-qc-tour', JSON.stringify({ done: true, step: 0 }));
  await sleep(1500);
  step('started');
  for (let i = 1; i <= BATCHES; i++) {
    const before = answered;
    post('__test:drag', { uris: FOLDER_URI + '\r\n' });
    for (const t = Date.now(); answered === before && Date.now() - t < 600000; ) await sleep(100);
    await sleep(2000);  // the table drawn, and the window's quiet second after an answer
    step('batch ' + i);
  }
  // What still moves on the page while nobody does anything.
  const moving = (document.getAnimations ? document.getAnimations() : [])
    .filter((x) => x.playState === 'running')
    .map((x) => (x.animationName || x.transitionProperty || 'script') + '@' + ((x.effect && x.effect.target && x.effect.target.className) || '?'));
  step('moving ' + (moving.length ? moving.join(' ') : 'nothing'));
  await sleep(3000);  // what follows the last answer (garbage collection, a last repaint) settles
  step('idle from');
  await sleep(IDLE_MS);
  step('idle to');
  post('__test:finish', { report: {} });
})();
"""


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def family(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children(p))
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def memory(pid):
    """Main process and WebKit processes, in MB."""
    main = rss_mb(pid)
    web = sum(rss_mb(p) for p in family(pid)[1:] if "WebProcess" in name_of(p) or "WebKitWeb" in name_of(p))
    net = sum(rss_mb(p) for p in family(pid)[1:] if "Network" in name_of(p))
    return main, web, net


def run_window(binary, home, script, on_step, limit=1200):
    env = dict(os.environ)
    # The window as a user starts it: nothing that changes how it draws.
    env.update(HOME=home)
    for d in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env[d] = os.path.join(home, d)
        os.makedirs(env[d], exist_ok=True)
    err_path = os.path.join(home, "stderr.txt")
    with open(err_path, "w") as err:
        proc = subprocess.Popen([binary, "--test-report", os.path.join(home, "report.json"), "--test-script", script],
                                env=env, stderr=err)
    seen = 0
    start = time.time()
    while proc.poll() is None and time.time() - start < limit:
        with open(err_path, errors="replace") as f:
            steps = [l[len("test step: "):].strip() for l in f if l.startswith("test step: ")]
        for s in steps[seen:]:
            on_step(s, proc.pid)
        seen = len(steps)
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
        sys.exit("the window did not finish; see " + err_path)


def window_programs(build):
    """The test build of the window and the example maker of `build`; ends the run without a display."""
    if not os.environ.get("DISPLAY"):
        sys.exit("no display: run under xvfb-run")
    binary = os.path.join(build, "src/app/tavik-qc-test")
    maker = os.path.join(build, "tests/tavik-make-example")
    for p in (binary, maker):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: build tavik-qc-test and tavik-make-example first")
    return binary, maker


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=50)
    ap.add_argument("--batches", type=int, default=10)
    ap.add_argument("--idle", type=int, default=10)
    a = ap.parse_args()
    binary, maker = window_programs(a.build)

    work = tempfile.mkdtemp(prefix="tavik-window-session-")
    try:
        folder = os.path.join(work, "batch")
        os.makedirs(folder)
        first = os.path.join(folder, "master-000.wav")
        subprocess.run([maker, first], check=True, stdout=subprocess.DEVNULL)
        for i in range(1, a.files):
            shutil.copyfile(first, os.path.join(folder, f"master-{i:03}.wav"))
        home = os.path.join(work, "home")
        os.makedirs(home)

        def script(batches, settle_tour):
            path = os.path.join(work, f"session-{batches}.js")
            with open(path, "w") as f:
                f.write(f"const BATCHES = {batches};\nconst IDLE_MS = {a.idle * 1000};\n"
                        f"const SETTLE_TOUR = {'true' if settle_tour else 'false'};\n"
                        f"const FOLDER_URI = {json.dumps('file://' + folder)};\n" + PAGE_SCRIPT)
            return path

        rows = []
        marks = {}

        def on_step(name, pid):
            now = time.time()
            if name.startswith("idle from"):
                marks["idle"] = (now, {p: cpu_seconds(p) for p in family(pid)})
            elif name.startswith("idle to"):
                t0, c0 = marks["idle"]
                per = {}
                for p in family(pid):
                    per[name_of(p)] = per.get(name_of(p), 0.0) + cpu_seconds(p) - c0.get(p, 0.0)
                total = sum(per.values())
                detail = ", ".join(f"{k} {100 * v / (now - t0):.1f}" for k, v in sorted(per.items()) if v > 0)
                rows.append((marks.get("phase", "?") + ": idle processor time",
                             f"{100 * total / (now - t0):.1f} % of a core ({detail or 'none'})"))
            elif name.startswith("batch "):
                m, w, n = memory(pid)
                took = now - marks.get("last", now)
                web_cpu = sum(cpu_seconds(p) for p in family(pid)[1:] if "Web" in name_of(p))
                main_cpu = cpu_seconds(pid)
                used_web = web_cpu - marks.get("web_cpu", web_cpu)
                used_main = main_cpu - marks.get("main_cpu", main_cpu)
                marks["web_cpu"], marks["main_cpu"] = web_cpu, main_cpu
                rows.append((name, f"main {m:.0f} MB, web {w:.0f} MB, network {n:.0f} MB; {took:.1f} s, "
                                   f"processor {used_main:.1f} s main, {used_web:.1f} s web"))
            elif name.startswith("moving "):
                rows.append((marks.get("phase", "?") + ": running animations", name[len("moving "):]))
            elif name == "started":
                marks["web_cpu"] = sum(cpu_seconds(p) for p in family(pid)[1:] if "Web" in name_of(p))
                marks["main_cpu"] = cpu_seconds(pid)
                m, w, n = memory(pid)
                rows.append((marks.get("phase", "?") + ": after start", f"main {m:.0f} MB, web {w:.0f} MB, network {n:.0f} MB"))
            marks["last"] = now

        marks["phase"] = "first start (tutorial shown)"
        run_window(binary, home, script(0, True), on_step)
        marks["phase"] = f"{a.batches} batches of {a.files} files"
        run_window(binary, home, script(a.batches, True), on_step)
        load = os.getloadavg()[0]
        print(f"window session, {a.files} files a batch, load average {load:.1f}, {os.cpu_count()} cores")
        for k, v in rows:
            print(f"  {k:<40} {v}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

// Opens the built page (ui/dist) in Debian's Chromium with a stand-in host: either a fake
// shell whose answers the test scripts, or the real back end, `tavik-qc-cli --stdio`, fed
// the same JSON the desktop bridge carries. Both speak the bridge protocol of ui/README.md.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, readFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, "..");
export const DIST = join(UI_DIR, "dist");
export const ORIGIN = "http://tavik.test";
export const CLI = process.env.TAVIK_QC_CLI || resolve(UI_DIR, "../build/src/cli/tavik-qc-cli");
export const MAKE_EXAMPLE = process.env.TAVIK_MAKE_EXAMPLE || resolve(UI_DIR, "../build/tests/tavik-make-example");
export const SAMPLES = process.env.TAVIK_SAMPLES || resolve(UI_DIR, "../../shared/samples");
export const ARTIFACTS = process.env.TAVIK_UI_ARTIFACTS || join(UI_DIR, "test-artifacts");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".otf": "font/otf",
  ".svg": "image/svg+xml",
};

// Chromium as the suites start it. Playwright gives every launch a fresh, empty profile
// directory of its own (it refuses --user-data-dir) and passes --headless itself.
export const LAUNCH_OPTIONS = {
  executablePath: "/usr/bin/chromium",
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
};

/**
 * The browser a suite opens its pages in. Under browser/run.mjs every suite file connects to
 * the one headless Chromium the run started (starting Chromium costs seconds of processor
 * time, opening a context in it a fraction of that); each test still gets a fresh context of
 * its own, and closing the returned browser only disconnects. Without it (a file run by
 * itself, or a visible window) a Chromium of its own is started.
 */
export async function launch({ headless = true } = {}) {
  const shared = process.env.TAVIK_BROWSER_WS;
  if (shared && headless) return chromium.connect(shared);
  return chromium.launch({ ...LAUNCH_OPTIONS, headless });
}

// The fake host, installed before the page's own script runs. Every message the page posts
// is recorded with its exact argument keys; a rule per command answers it (resolve, reject,
// hold until the test releases it, or pass it to the real back end).
function fakeHostScript(config) {
  const fake = {
    calls: [],
    rules: config.rules,
    held: [],
    forward: config.forward,
  };
  window.__fake = fake;
  const settle = (id, ok, value) =>
    Promise.resolve().then(() => window.__tavik.settle(id, ok, JSON.stringify(value === undefined ? null : value)));
  fake.settleHeld = (cmd, ok, value) => {
    const i = fake.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) return false;
    const [h] = fake.held.splice(i, 1);
    settle(h.id, ok, value);
    return true;
  };
  window.tavik = {
    postMessage(text) {
      const msg = JSON.parse(text);
      fake.calls.push({ cmd: msg.cmd, args: msg.args });
      let rule = fake.rules[msg.cmd];
      if (Array.isArray(rule)) rule = rule.length > 1 ? rule.shift() : rule[0];
      if (!rule) rule = fake.forward && !msg.cmd.startsWith("plugin:") ? { backend: true } : { resolve: null };
      if ("resolve" in rule) settle(msg.id, true, rule.resolve);
      else if ("reject" in rule) settle(msg.id, false, rule.reject);
      else if (rule.hold) fake.held.push({ id: msg.id, cmd: msg.cmd });
      else if (rule.backend) window.__tavikBackend(text);
    },
  };
}

class Backend {
  constructor(page, cliPath) {
    this.page = page;
    this.child = spawn(cliPath, ["--stdio"], { stdio: ["pipe", "pipe", "inherit"] });
    this.exited = new Promise((r) => this.child.on("exit", r));
    const lines = createInterface({ input: this.child.stdout });
    lines.on("line", (line) => this.onLine(line));
  }
  send(text) {
    this.child.stdin.write(text.replace(/\n/g, " ") + "\n");
  }
  async onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    try {
      if (msg.event !== undefined) {
        await this.page.evaluate(([n, p]) => window.__tavik.emit(n, p), [msg.event, JSON.stringify(msg.payload ?? null)]);
      } else if (msg.id !== undefined) {
        const value = msg.ok ? msg.value : msg.error;
        await this.page.evaluate(([id, ok, v]) => window.__tavik.settle(id, ok, v), [msg.id, !!msg.ok, JSON.stringify(value ?? null)]);
      }
    } catch {
      // The page has gone; late answers are dropped.
    }
  }
  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

/**
 * Opens the page. `backend: "real"` forwards every command without a rule to the CLI;
 * `rules` answers commands ({resolve}, {reject}, {hold: true}, {backend: true}, or a list
 * of those for successive calls); `storage` pre-fills local storage (the tutorial is stored as
 * finished unless `storage` says otherwise); `clock` installs the fake clock; `animationRate`
 * slows (below 1) the page's CSS animations.
 */
export async function openPage(browser, opts = {}) {
  const {
    backend = "fake",
    rules = {},
    storage = {},
    viewport = { width: 880, height: 780 },
    colorScheme = "light",
    locale = "en-US",
    clock = false,
    animationRate = null,
  } = opts;
  const context = await browser.newContext({ viewport, colorScheme, locale });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  if (clock) await page.clock.install({ time: new Date("2026-01-05T10:00:00Z") });
  // CSS animations run on the page's own timeline, not on the installed clock: slowed down,
  // a beat that lasts seconds is still running when a busy machine gets round to reading it.
  if (animationRate !== null) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Animation.enable");
    await cdp.send("Animation.setPlaybackRate", { playbackRate: animationRate });
  }
  await page.route(`${ORIGIN}/**`, async (route) => {
    let path = new URL(route.request().url()).pathname;
    if (path === "/") path = "/index.html";
    const file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
  });
  let be;
  if (backend === "real") {
    be = new Backend(page, opts.cli ?? CLI);
    await page.exposeFunction("__tavikBackend", (text) => be.send(text));
  }
  // The tutorial opens on a first start; tests that are not about it start with it finished
  // (a `storage` entry of null leaves the key absent).
  const stored = { "tavik-qc-tour": '{"done":true,"step":28}', ...storage };
  await page.addInitScript(
    ([entries]) => {
      try {
        for (const [k, v] of entries) if (v !== null) localStorage.setItem(k, v);
      } catch {}
    },
    [Object.entries(stored)],
  );
  await page.addInitScript(fakeHostScript, { rules: { ...DEFAULT_RULES(backend), ...rules }, forward: backend === "real" });
  await page.goto(`${ORIGIN}/index.html`);
  // Start-up is over (target list answered or failed, drops subscribed).
  await page.locator(".app[data-ready]").waitFor({ state: "attached" });

  const host = {
    page,
    errors,
    /** Sets the rule for a command (a list answers successive calls). */
    set: (cmd, rule) => page.evaluate(([c, r]) => (window.__fake.rules[c] = r), [cmd, rule]),
    /** The recorded calls, optionally of one command: [{cmd, args}]. */
    calls: (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd ?? null),
    clearCalls: () => page.evaluate(() => (window.__fake.calls.length = 0)),
    /** Answers the oldest held call of a command. */
    release: async (cmd, outcome) => {
      await waitFor(() => page.evaluate((c) => window.__fake.held.some((h) => h.cmd === c), cmd), `a held ${cmd}`);
      return page.evaluate(
        ([c, ok, v]) => window.__fake.settleHeld(c, ok, v),
        [cmd, "resolve" in outcome, "resolve" in outcome ? outcome.resolve : outcome.reject],
      );
    },
    emit: (name, payload = null) => page.evaluate(([n, p]) => window.__tavik.emit(n, p), [name, JSON.stringify(payload)]),
    /** A drag of paths onto the window, ending in a drop. */
    drop: async (...paths) => {
      await host.emit("drag-enter", { paths });
      await host.emit("drag-over", { position: { x: 100, y: 100 } });
      await host.emit("drag-drop", { paths });
    },
    close: async () => {
      await context.close();
      if (be) await be.close();
    },
  };
  return host;
}

// Answers every page needs at start when the test does not say otherwise.
function DEFAULT_RULES(backend) {
  const rules = {
    apply_menu: { resolve: null },
    background_get: { resolve: [] },
    update_check: { resolve: { available: false, version: null, currentVersion: "0.1.0", notes: null } },
    "plugin:app|name": { resolve: "TAVIK QC" },
    "plugin:app|version": { resolve: "0.1.0" },
  };
  if (backend === "fake") {
    rules.list_specs = { resolve: SPECS };
    rules.path_is_dir = { resolve: false };
  }
  return rules;
}

export const SPECS = [
  { id: "umg-atmos", name: "Universal Music Atmos", note: "", group: "music" },
  { id: "apple-music", name: "Apple Music", note: "", group: "music" },
  { id: "netflix-atmos", name: "Netflix", note: "", group: "film" },
  { id: "iamf-base", name: "IAMF Base", note: "", group: "eclipsa" },
  { id: "amazon-music", name: "Amazon Music", note: "", group: "music" },
];

export async function waitFor(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** A scratch folder for generated masters. */
// Scratch folders hold generated masters of a few hundred MB; each test process removes
// its own when it exits, so repeated runs do not fill the disk.
const scratchDirs = [];
process.on("exit", () => {
  for (const dir of scratchDirs) rmSync(dir, { recursive: true, force: true });
});

export function scratch(prefix = "tavik-ui-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratchDirs.push(dir);
  return dir;
}

/** Writes the generated example master (a 7.1.2 bed and four objects) to `path`. */
export async function makeExample(path, args = []) {
  mkdirSync(dirname(path), { recursive: true });
  await new Promise((res, rej) => {
    const p = spawn(MAKE_EXAMPLE, [...args, path], { stdio: "inherit" });
    p.on("exit", (code) => (code === 0 ? res() : rej(new Error(`tavik-make-example exited with ${code}`))));
    p.on("error", rej);
  });
  return path;
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

/** One command answered by the CLI directly, outside any page: {ok, value | error}. */
export async function cliCall(cmd, args = {}) {
  const child = spawn(CLI, ["--stdio"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const answer = new Promise((res) => {
    lines.on("line", (line) => {
      const msg = JSON.parse(line);
      // Event lines carry their request's id too: the answer is the line without an event.
      if (msg.id === 1 && msg.event === undefined) res(msg);
    });
  });
  child.stdin.end(JSON.stringify({ id: 1, cmd, args }) + "\n");
  const msg = await answer;
  await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
  return msg;
}

/** Opens a page, runs `fn(host, page)` and closes it; the page must have logged no script errors. */
export async function withPage(browser, opts, fn) {
  const host = await openPage(browser, opts);
  try {
    await fn(host, host.page);
    if (host.errors.length) throw new Error(`script errors: ${host.errors.join(" | ")}`);
  } finally {
    await host.close();
  }
}

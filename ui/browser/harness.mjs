// Opens the built page (ui/dist) in Debian's Chromium with a stand-in host: either a fake
// shell whose answers the test scripts, or the real back end, `tavik-qc-cli --stdio`, fed
// the same JSON the desktop bridge carries. Both speak the bridge protocol of ui/README.md.
import { chromium } from "playwright-core";
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { chmodSync, mkdtempSync, readFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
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
 * time, opening a context in it a fraction of that; see openPage for how pages are reused),
 * and closing the returned browser only disconnects. Without it (a file run by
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
    // Each request's command by its id, and the answers given: {cmd, ok, value}.
    this.asked = new Map();
    this.answers = [];
    const lines = createInterface({ input: this.child.stdout });
    lines.on("line", (line) => this.onLine(line));
  }
  send(text) {
    try {
      const { id, cmd } = JSON.parse(text);
      this.asked.set(id, cmd);
    } catch {
      // Not a request: the back end answers it as such.
    }
    this.child.stdin.write(text.replace(/\n/g, " ") + "\n");
  }
  async onLine(line) {
    // Once its test has ended the page may already serve the next test.
    if (this.closed) return;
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
        // A refusal with a kind reaches the page as the window passes it: {error, kind}, and the
        // path it is about where it names one.
        const value = msg.ok
          ? msg.value
          : msg.kind !== undefined
            ? { error: msg.error, kind: msg.kind, ...(msg.path !== undefined ? { path: msg.path } : {}) }
            : msg.error;
        this.answers.push({ cmd: this.asked.get(msg.id), ok: !!msg.ok, value });
        await this.page.evaluate(([id, ok, v]) => window.__tavik.settle(id, ok, v), [msg.id, !!msg.ok, JSON.stringify(value ?? null)]);
      }
    } catch {
      // The page has gone; late answers are dropped.
    }
  }
  async close() {
    this.closed = true;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// Serves the built page at ORIGIN. A page keeps this route for its whole life.
async function serveDist(route) {
  let path = new URL(route.request().url()).pathname;
  if (path === "/") path = "/index.html";
  const file = join(DIST, path);
  if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
  return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
}

// Pages a test has finished with, per browser and locale, ready for the next test. A new
// context and page cost Chromium two to three seconds of processor time, and a suite opens
// some 170; loading the page again in one already open costs a third of that. Between tests
// the page is taken back to a blank document and everything a test can leave behind is
// undone: its init scripts, bindings and listeners, the origin's stored data, the emulated
// media and the window size. A page with the fake clock or slowed animations is never
// reused (neither can be taken back), nor one whose test failed.
const idlePages = new WeakMap();

function idleList(browser, locale) {
  let byLocale = idlePages.get(browser);
  if (!byLocale) idlePages.set(browser, (byLocale = new Map()));
  if (!byLocale.has(locale)) byLocale.set(locale, []);
  return byLocale.get(locale);
}

async function takePage(browser, { viewport, colorScheme, locale }, reusable) {
  const idle = reusable ? idleList(browser, locale) : [];
  for (let held; (held = idle.pop()); ) {
    if (held.page.isClosed()) continue;
    await held.page.setViewportSize(viewport);
    await held.page.emulateMedia({ media: null, colorScheme, reducedMotion: null, forcedColors: null, contrast: null });
    return held;
  }
  const context = await browser.newContext({ viewport, colorScheme, locale });
  const page = await context.newPage();
  await page.route(`${ORIGIN}/**`, serveDist);
  return { context, page };
}

// Returns a page to the idle list once nothing of its test is left in it; a page that cannot
// be cleared is closed instead.
async function givePageBack(browser, locale, held, undo) {
  const { context, page } = held;
  try {
    for (const u of undo.reverse()) await u.dispose();
    page.removeAllListeners("dialog");
    for (const other of context.pages()) if (other !== page) await other.close();
    await page.goto("about:blank");
    const cdp = await context.newCDPSession(page);
    await cdp.send("Storage.clearDataForOrigin", { origin: ORIGIN, storageTypes: "all" });
    await cdp.detach();
    await context.clearCookies();
    await page.mouse.move(0, 0);
    idleList(browser, locale).push(held);
  } catch {
    await context.close().catch(() => {});
  }
}

/**
 * Opens the page. `backend: "real"` forwards every command without a rule to the CLI;
 * `rules` answers commands ({resolve}, {reject}, {hold: true}, {backend: true}, or a list
 * of those for successive calls); `storage` pre-fills local storage (the tutorial is stored as
 * finished unless `storage` says otherwise); `clock` installs the fake clock; `animationRate`
 * slows (below 1) the page's CSS animations. The page starts with nothing stored but
 * `storage`, as a new browser profile would.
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
  const reusable = !clock && animationRate === null;
  const held = await takePage(browser, { viewport, colorScheme, locale }, reusable);
  const { context, page } = held;
  const undo = [];
  const errors = [];
  const onPageError = (e) => errors.push(String(e));
  const onConsole = (m) => {
    if (m.type() === "error") errors.push(m.text());
  };
  page.on("pageerror", onPageError);
  page.on("console", onConsole);
  if (clock) await page.clock.install({ time: new Date("2026-01-05T10:00:00Z") });
  // CSS animations run on the page's own timeline, not on the installed clock: slowed down,
  // a beat that lasts seconds is still running when a busy machine gets round to reading it.
  if (animationRate !== null) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Animation.enable");
    await cdp.send("Animation.setPlaybackRate", { playbackRate: animationRate });
  }
  let be;
  if (backend === "real") {
    be = new Backend(page, opts.cli ?? CLI);
    undo.push(await page.exposeFunction("__tavikBackend", (text) => be.send(text)));
  }
  // The tutorial opens on a first start; tests that are not about it start with it finished
  // (a `storage` entry of null leaves the key absent).
  const stored = { "tavik-qc-tour": '{"done":true,"step":28}', ...storage };
  undo.push(
    await page.addInitScript(
      ([entries]) => {
        try {
          for (const [k, v] of entries) if (v !== null) localStorage.setItem(k, v);
        } catch {}
      },
      [Object.entries(stored)],
    ),
  );
  undo.push(await page.addInitScript(fakeHostScript, { rules: { ...DEFAULT_RULES(backend), ...rules }, forward: backend === "real" }));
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
    /** The real back end's answers, optionally of one command: [{cmd, ok, value}], as it gave them. */
    answers: (cmd) => (be?.answers ?? []).filter((a) => !cmd || a.cmd === cmd),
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
    /** Ends the test's use of the page; `reuse: false` (a failed test) closes it for good. */
    close: async ({ reuse = true } = {}) => {
      page.off("pageerror", onPageError);
      page.off("console", onConsole);
      if (be) await be.close();
      if (reusable && reuse && !page.isClosed()) await givePageBack(browser, locale, held, undo);
      else await context.close();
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

/**
 * The volume's faults (volume-faults.c, a library preloaded into the back end) compiled into
 * `dir`: {shim} its path, or {shim: null, why} when this machine has no C compiler.
 */
export function volumeFaults(dir) {
  const shim = join(dir, "volume-faults.so");
  try {
    execFileSync("cc", ["-shared", "-fPIC", "-O1", "-o", shim, join(here, "volume-faults.c"), "-ldl"], { stdio: "pipe" });
    return { shim, why: "" };
  } catch (e) {
    return { shim: null, why: `no C compiler to build the volume's faults (${String(e.message ?? e).split("\n")[0]})` };
  }
}

/** A command, in `dir`, that starts the back end with `shim` preloaded and its faults set: {TAVIK_FAULT_MOVE: folder, ...}. */
export function faultyCli(dir, shim, name, faults) {
  const path = join(dir, `cli-${name}.sh`);
  const vars = Object.entries(faults).map(([k, v]) => `${k}='${v}'`).join(" ");
  writeFileSync(path, `#!/bin/sh\nexec env LD_PRELOAD='${shim}' ${vars} '${CLI}' "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// Pictures for a person to look through are taken when asked (TAVIK_UI_SHOTS=1): the suites
// hold what the pictures show by measuring it, and some four hundred pictures cost a tenth of
// their time on two cores.
export const SHOTS = process.env.TAVIK_UI_SHOTS === "1";

/** A picture of the page as it is now, named `name` in the artifacts folder, when asked for. */
export async function shoot(page, name) {
  if (SHOTS) await page.screenshot({ path: artifact(name) });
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
  let passed = false;
  try {
    await fn(host, host.page);
    if (host.errors.length) throw new Error(`script errors: ${host.errors.join(" | ")}`);
    passed = true;
  } finally {
    await host.close({ reuse: passed });
  }
}

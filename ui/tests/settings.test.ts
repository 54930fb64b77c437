import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DUE_AFTER_MS,
  FIRST_TEST_MS,
  TEST_EVERY_MS,
  UP_TO_DATE_MS,
  UpdateController,
  busyTabs,
  detailOf,
  installErrorKind,
  isDue,
  progressOf,
  type UpdatePrefs,
} from "../src/settings/update";
import {
  BackgroundController,
  backgroundErrorKey,
  imageBytes,
  veilOpacity,
  type ImageUrls,
} from "../src/settings/background";
import {
  SUPPORT_EMAIL,
  composeDraft,
  mailtoUrl,
  newReportId,
  readMetadata,
  reportProblem,
  type ReportDeps,
} from "../src/settings/report";
import { lookup, type Key } from "../src/i18n";
import type { BgStrength } from "../src/lib/storage";
import { Calls, Events, settle } from "./tabs/fakes";

const HOUR = 3_600_000;
const T0 = Date.UTC(2026, 0, 5, 10, 0, 0);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// ---- updates --------------------------------------------------------------------------

function prefsOf(init: { auto?: boolean; last?: number; skipped?: string | null } = {}) {
  const p = { auto: init.auto ?? true, last: init.last ?? 0, skipped: init.skipped ?? null };
  const prefs: UpdatePrefs = {
    auto: () => p.auto,
    last: () => p.last,
    setLast: (ms) => (p.last = ms),
    skipped: () => p.skipped,
    setSkipped: (v) => (p.skipped = v),
  };
  return { p, prefs };
}

function updates(init: Parameters<typeof prefsOf>[0] & { notice?: unknown } = {}) {
  const check = new Calls<boolean, unknown>();
  const install = new Calls<string, unknown>();
  const cancel = new Calls<void, unknown>();
  const progress = new Events<unknown>();
  const { p, prefs } = prefsOf(init);
  const c = new UpdateController(
    {
      check: (automatic) => check.fn(automatic),
      install: install.fn,
      cancel: () => cancel.fn(),
      notice: () => Promise.resolve(init.notice ?? null),
      onProgress: progress.subscribe,
    },
    prefs,
    () => Date.now(),
  );
  return { c, p, check, install, cancel, progress };
}

const offer = (version: string, currentVersion = "1.0.0") => ({ available: true, version, currentVersion, notes: "Fixes." });
const none = { available: false, version: null, currentVersion: "1.0.0", notes: null };

describe("update timing", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it("tests first at 8 s, then hourly, and checks only once a day has passed since the last check", async () => {
    const u = updates();
    const stop = u.c.start();
    await vi.advanceTimersByTimeAsync(FIRST_TEST_MS - 1);
    expect(u.check.args).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(u.check.args).toHaveLength(1);
    expect(u.p.last).toBe(T0 + FIRST_TEST_MS);
    u.check.last().resolve(none);
    await settle();
    expect(u.c.state.strip).toBeNull(); // automatic "up to date" stays silent

    // 23 hourly tests: not due yet.
    await vi.advanceTimersByTimeAsync(23 * TEST_EVERY_MS);
    expect(u.check.args).toHaveLength(1);
    // The 24th test after the check lands exactly one day later: due.
    await vi.advanceTimersByTimeAsync(TEST_EVERY_MS);
    expect(u.check.args).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(2 * DUE_AFTER_MS);
    expect(u.check.args).toHaveLength(2);
  });

  it.each([
    ["automatic, never checked", true, 0, true],
    ["automatic, checked an hour ago", true, T0 - HOUR, false],
    ["automatic, checked a day ago", true, T0 - DUE_AFTER_MS, true],
    ["automatic, last check in the future", true, T0 + HOUR, true],
    ["manual, never checked", false, 0, false],
    ["manual, last check in the future", false, T0 + HOUR, false],
  ])("due: %s", (_name, auto, last, due) => {
    expect(isDue(auto, last, T0)).toBe(due);
  });

  it("in manual mode no automatic check is ever made, but Check Now still checks", async () => {
    const u = updates({ auto: false });
    u.c.start();
    await vi.advanceTimersByTimeAsync(3 * DUE_AFTER_MS);
    expect(u.check.args).toHaveLength(0);
    void u.c.check(true);
    expect(u.check.args).toHaveLength(1);
    u.check.last().resolve(offer("1.1.0"));
    await settle();
    expect(u.c.state.strip).toBe("available");
  });

  it("a last-check time in the future makes the 8 s test check", async () => {
    const u = updates({ last: T0 + 30 * DUE_AFTER_MS });
    u.c.start();
    await vi.advanceTimersByTimeAsync(FIRST_TEST_MS);
    expect(u.check.args).toHaveLength(1);
    expect(u.p.last).toBe(T0 + FIRST_TEST_MS);
  });

  it("a skipped version stays silent automatically and is still offered by a manual check", async () => {
    const u = updates({ skipped: "1.1.0" });
    u.c.start();
    await vi.advanceTimersByTimeAsync(FIRST_TEST_MS);
    u.check.last().resolve(offer("1.1.0"));
    await settle();
    expect(u.c.state.strip).toBeNull();

    void u.c.check(true);
    u.check.last().resolve(offer("1.1.0"));
    await settle();
    expect(u.c.state).toMatchObject({ strip: "available", answer: { version: "1.1.0", currentVersion: "1.0.0" } });

    // A newer release than the skipped one is offered automatically again.
    u.c.dismiss();
    u.p.last = 0;
    u.c.automaticTest();
    u.check.last().resolve(offer("1.2.0"));
    await settle();
    expect(u.c.state.strip).toBe("available");
  });

  it("Skip This Version stores the offered version and clears the strip", async () => {
    const u = updates();
    void u.c.check(true);
    u.check.last().resolve(offer("2.0.0"));
    await settle();
    u.c.skip();
    expect(u.p.skipped).toBe("2.0.0");
    expect(u.c.state.strip).toBeNull();
  });

  it("a manual up-to-date notice clears after 6 s; an older timer does not clear a newer notice early", async () => {
    const u = updates();
    void u.c.check(true);
    u.check.last().resolve(none);
    await settle();
    expect(u.c.state.strip).toBe("uptodate");
    await vi.advanceTimersByTimeAsync(UP_TO_DATE_MS - 1000);
    void u.c.check(true);
    expect(u.c.state.strip).toBeNull(); // a manual check clears the strip
    u.check.last().resolve(none);
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(u.c.state.strip).toBe("uptodate");
    await vi.advanceTimersByTimeAsync(UP_TO_DATE_MS - 1000);
    expect(u.c.state.strip).toBeNull();
  });

  it.each([
    ["Command update_check not found"],
    ["release description: HTTP 503"],
    [{ message: "odd rejection" }],
  ])("a rejected check (%j): manual shows unreachable, automatic stays silent", async (error) => {
    const u = updates();
    void u.c.check(false);
    u.check.last().reject(error);
    await settle();
    expect(u.c.state).toMatchObject({ strip: null, checking: false });
    void u.c.check(true);
    u.check.last().reject(error);
    await settle();
    expect(u.c.state).toMatchObject({ strip: "unreachable", checking: false });
  });

  it("one check at a time; automatic checks leave an offer or an error alone", async () => {
    const u = updates();
    void u.c.check(true);
    void u.c.check(true);
    void u.c.check(false);
    expect(u.check.args).toHaveLength(1);
    u.check.last().resolve(offer("1.1.0"));
    await settle();
    u.c.automaticTest();
    expect(u.check.args).toHaveLength(1);
    void u.c.check(true);
    expect(u.check.args).toHaveLength(2);
  });

  it("answers that are not an update record show as up to date, never as an offer", async () => {
    const u = updates();
    for (const answer of [null, "yes", { available: true }, { available: "true", version: "9.9.9" }]) {
      void u.c.check(true);
      u.check.last().resolve(answer);
      await settle();
      expect(u.c.state.strip).toBe("uptodate");
    }
  });
});

describe("update install", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function offered() {
    const u = updates();
    u.c.start();
    void u.c.check(true);
    u.check.last().resolve(offer("1.1.0"));
    await settle();
    return u;
  }

  it("installs the offered version and follows the download's progress", async () => {
    const u = await offered();
    u.progress.emit({ downloaded: 5, total: 10 }); // not installing: ignored
    expect(u.c.state.fraction).toBeNull();
    void u.c.install();
    expect(u.install.args).toEqual(["1.1.0"]);
    expect(u.c.state).toMatchObject({ strip: "installing", fraction: null, installs: 1 });
    const cases: [unknown, number | null][] = [
      [{ downloaded: 25, total: 100 }, 0.25],
      [{ downloaded: 150, total: 100 }, 1],
      [{ downloaded: 10, total: 0 }, null],
      [{ downloaded: 10 }, null],
      [null, null],
    ];
    for (const [payload, want] of cases) {
      u.progress.emit(payload);
      expect(u.c.state.fraction).toBe(want);
      expect(progressOf(payload)).toBe(want);
    }
    u.c.dismiss();
    expect(u.c.state.strip).toBe("installing"); // no dismissing an install
    void u.c.check(true);
    expect(u.check.args).toHaveLength(1);
  });

  it("an install voids the answer of a check that was running", async () => {
    const u = await offered();
    void u.c.check(true);
    expect(u.c.state.strip).toBeNull();
    void u.c.install();
    u.install.last().reject({ error: "update:busy", kind: "busy" });
    await settle();
    u.check.last().resolve(none);
    await settle();
    expect(u.c.state).toMatchObject({ strip: "error", errorKind: "busy", checking: false });
  });

  // Told by the kind the back end gives: a text that reads like a refusal of a kind is a failure.
  it.each([
    [{ error: "update:busy", kind: "busy" }, "busy"],
    [{ error: "this copy of TAVIK QC cannot update itself (read-only file system): /usr/bin", kind: "read_only" }, "readonly"],
    [{ error: "install: rename: Read-only file system (os error 30)", kind: "read_only" }, "readonly"],
    ["update:busy: a packaging run is in progress", "generic"],
    ["this copy of TAVIK QC cannot update itself (read-only file system): /usr/bin", "generic"],
    ["install failed: update:none-pending", "generic"],
    [{ error: "install: write: No space left on device (os error 28)", kind: "disk_full" }, "generic"],
    ["Command update_install not found", "generic"],
  ])("a rejected install %j shows the error kind %s", async (refusal, kind) => {
    expect(installErrorKind(refusal)).toBe(kind);
    const u = await offered();
    void u.c.install();
    u.install.last().reject(refusal);
    await settle();
    expect(u.c.state).toMatchObject({ strip: "error", errorKind: kind });
  });

  it.each([
    [["batch_dir"], ["qc"]],
    // Several commands, in any order and some of one tab: each tab once, in the tab bar's order.
    [["ship_execute", "strip_silent_objects", "check_file"], ["qc", "ship"]],
    [["album_measure", "export_stereo_report", "encode_run"], ["encode", "stereo", "album"]],
    // Work of no tab is running work all the same, only not named; a bare refusal names nothing.
    [["background_set"], []],
    [[], []],
  ])("a busy refusal naming %j names the tabs whose work runs", async (running, tabs) => {
    const refusal = { error: `update:busy: ${running.join(", ")} are running`, kind: "busy", running };
    expect(busyTabs(refusal)).toEqual(tabs);
    // The list is the data: an English sentence naming commands names no tab.
    expect(busyTabs({ error: "update:busy: batch_dir is running", kind: "busy" })).toEqual([]);
    const u = await offered();
    void u.c.install();
    u.install.last().reject(refusal);
    await settle();
    expect(u.c.state).toMatchObject({ strip: "error", errorKind: "busy", busy: tabs });
  });

  it("keeps the one failure text and gives the reason as a details line, one short line of it", async () => {
    const u = await offered();
    void u.c.install();
    const reason = "the download of https://x/p.tar.gz stalled:\nless than 1024 bytes a second arrived for 30 s";
    u.install.last().reject(reason);
    await settle();
    expect(u.c.state).toMatchObject({ strip: "error", errorKind: "generic" });
    expect(u.c.state.detail).toBe(reason.replace("\n", " "));
    expect(detailOf("x".repeat(1000))).toHaveLength(300);
    expect(detailOf("  ")).toBeNull();
  });

  it("Cancel stops a download and leaves the offer as it was", async () => {
    const u = await offered();
    u.c.cancel(); // nothing installs: nothing to stop
    expect(u.cancel.args).toHaveLength(0);
    void u.c.install();
    u.c.cancel();
    expect(u.cancel.args).toHaveLength(1);
    // Told by its kind: a failure whose text merely quotes the code is a failure.
    u.install.last().reject({ error: "update:cancelled: the download of 1.1.0 was cancelled", kind: "cancelled" });
    await settle();
    expect(u.c.state).toMatchObject({ strip: "available", detail: null });
    void u.c.install();
    u.install.last().reject("could not read /tmp/update:cancelled/release.tar: Input/output error (os error 5)");
    await settle();
    expect(u.c.state.strip).toBe("error");
  });

  it("says at start that an update could not start, as a details line", async () => {
    const text = "the update to 1.1.0 could not start, so 1.0.0 is current again";
    const u = updates({ notice: text });
    u.c.start();
    await settle();
    expect(u.c.state).toMatchObject({ strip: "notStarted", detail: text });
    // The automatic check leaves the notice until it is dismissed, and asks as automatic
    // (the back end then offers no release that failed to start here).
    vi.advanceTimersByTime(FIRST_TEST_MS);
    expect(u.check.args).toEqual([]);
    expect(u.c.state.strip).toBe("notStarted");
    u.c.dismiss();
    expect(u.c.state.strip).toBeNull();
    u.c.automaticTest();
    expect(u.check.args).toEqual([true]);
    u.check.last().resolve(none);
    await settle();
    void u.c.check(true);
    expect(u.check.args).toEqual([true, false]);
    const quiet = updates();
    quiet.c.start();
    await settle();
    expect(quiet.c.state.strip).toBeNull();
  });
});

// ---- background ---------------------------------------------------------------------

function urls() {
  let n = 0;
  const live = new Set<string>();
  const u: ImageUrls = {
    create: (bytes) => {
      const url = `blob:test/${++n}/${bytes.length}`;
      live.add(url);
      return url;
    },
    revoke: (url) => void live.delete(url),
  };
  return { u, live };
}

function backgroundOf(strength: BgStrength = "balanced") {
  const get = new Calls<void, unknown>();
  const set = new Calls<string, unknown>();
  const clear = new Calls<void, unknown>();
  const pick = new Calls<{ name: string; extensions: string[] }, string | null>();
  const stored = { strength };
  const { u, live } = urls();
  const c = new BackgroundController(
    { get: () => get.fn(), set: set.fn, clear: () => clear.fn(), pick: pick.fn },
    { read: () => stored.strength, write: (s) => (stored.strength = s) },
    () => "Images",
    u,
  );
  return { c, get, set, clear, pick, stored, live };
}

async function withPicture() {
  const b = backgroundOf();
  void b.c.load();
  b.get.last().resolve([0xff, 0xd8, 0xff]);
  await settle();
  expect(b.c.state.image).toBe("blob:test/1/3");
  return b;
}

describe("background", () => {
  it.each([
    ["BG_UNSUPPORTED: custom background conversion is not available", "bg.err.unsupported"],
    ["BG_TOO_LARGE: 90000000 bytes", "bg.err.tooLarge"],
    ["BG_TOO_MANY_PIXELS: 20000 x 20000", "bg.err.tooManyPixels"],
    ["BG_UNREADABLE: not an image", "bg.err.unreadable"],
    ["BG_IO: task join: panicked", "bg.err.generic"],
    ["BG_CONVERT_FAILED: sips", "bg.err.generic"],
    ["error: BG_TOO_LARGE", "bg.err.generic"],
    ["Command background_set not found", "bg.err.generic"],
  ])("a rejection %j shows %s", (text, key) => {
    expect(backgroundErrorKey(text)).toBe(key);
  });

  it("BG_TOO_LARGE shows the 80 MB text and keeps the current picture", async () => {
    const b = await withPicture();
    void b.c.choose();
    await settle();
    expect(b.pick.args).toEqual([{ name: "Images", extensions: ["png", "jpg", "jpeg", "heic", "heif", "webp"] }]);
    b.pick.last().resolve("/pictures/huge.png");
    await settle();
    expect(b.set.args).toEqual(["/pictures/huge.png"]);
    expect(b.c.state.busy).toBe(true);
    b.set.last().reject("BG_TOO_LARGE: the file is 90 MB");
    await settle();
    expect(b.c.state).toMatchObject({ image: "blob:test/1/3", busy: false, error: "bg.err.tooLarge" });
    expect(lookup("en", b.c.state.error as Key)).toBe("That file is over 80 MB. Choose a smaller image.");
    expect(b.live.has("blob:test/1/3")).toBe(true);
    expect(b.get.args).toHaveLength(1); // nothing reloaded
  });

  it("a stored picture replaces the shown one, whose address is released; a cancelled dialog changes nothing", async () => {
    const b = await withPicture();
    void b.c.choose();
    await settle();
    b.pick.last().resolve(null);
    await settle();
    expect(b.set.args).toHaveLength(0);

    void b.c.choose();
    await settle();
    b.pick.last().resolve("/pictures/new.jpg");
    await settle();
    void b.c.choose(); // busy: ignored
    await settle();
    expect(b.pick.args).toHaveLength(2);
    b.set.last().resolve({ width: 10, height: 10, bytes: 5 });
    await settle();
    b.get.last().resolve([1, 2, 3, 4, 5]);
    await settle();
    expect(b.c.state).toMatchObject({ image: "blob:test/2/5", busy: false, error: null });
    expect([...b.live]).toEqual(["blob:test/2/5"]);
  });

  it("Use Default drops the picture; a rejected clear keeps it and shows the generic text", async () => {
    const b = await withPicture();
    void b.c.useDefault();
    expect(b.c.state.busy).toBe(true);
    b.clear.last().reject("BG_IO: permission denied");
    await settle();
    expect(b.c.state).toMatchObject({ image: "blob:test/1/3", busy: false, error: "bg.err.generic" });
    void b.c.useDefault();
    expect(b.c.state.error).toBeNull();
    b.clear.last().resolve(null);
    await settle();
    expect(b.c.state).toMatchObject({ image: null, busy: false });
    expect(b.live.size).toBe(0);
  });

  it("a load answered after a clear does not bring the picture back; a failed image is dropped", async () => {
    const b = await withPicture();
    void b.c.load();
    void b.c.useDefault();
    b.clear.last().resolve(null);
    await settle();
    b.get.last().resolve([9, 9]);
    await settle();
    expect(b.c.state.image).toBeNull();

    const c = await withPicture();
    c.c.imageFailed();
    expect(c.c.state.image).toBeNull();
    expect(c.live.size).toBe(0);
  });

  it("a rejected or empty load means no picture", async () => {
    const b = await withPicture();
    void b.c.load();
    b.get.last().reject("Command background_get not found");
    await settle();
    expect(b.c.state.image).toBeNull();
  });

  it.each([
    ["empty list", [], null],
    ["byte list", [1, 2, 255], [1, 2, 255]],
    ["a value that is no byte", [1, 256], null],
    ["a string", "AAEC", null],
    ["null", null, null],
    ["a buffer", new Uint8Array([7, 8]).buffer, [7, 8]],
    ["a typed view", new Uint8Array([0, 5, 6]).subarray(1), [5, 6]],
  ])("image bytes from %s", (_name, answer, want) => {
    const got = imageBytes(answer);
    expect(got === null ? null : [...got]).toEqual(want);
  });

  it("the strength is stored and sets the veil with the theme; more contrast lifts it to 0.9", () => {
    const b = backgroundOf("vivid");
    expect(b.c.state.strength).toBe("vivid");
    b.c.setStrength("soft");
    expect(b.stored.strength).toBe("soft");
    expect(b.c.state.strength).toBe("soft");
    const table: [Parameters<typeof veilOpacity>, number][] = [
      [["dark", "soft"], 0.8],
      [["dark", "balanced"], 0.64],
      [["dark", "vivid"], 0.44],
      [["light", "soft"], 0.82],
      [["light", "balanced"], 0.66],
      [["light", "vivid"], 0.46],
      [["light", "vivid", true], 0.9],
      [["dark", "balanced", true], 0.9],
    ];
    for (const [args, want] of table) expect(veilOpacity(...args)).toBe(want);
  });
});

// ---- problem report -----------------------------------------------------------------

const META = {
  appDisplayName: "TAVIK QC",
  version: "1.0.14",
  build: "20261201",
  macOSVersion: "Debian GNU/Linux 12 (bookworm)",
  architecture: "x86_64",
};

function reportDeps(over: Partial<ReportDeps> = {}) {
  const opened: string[] = [];
  const copied: string[] = [];
  const prompts: [string, string][] = [];
  const deps: ReportDeps = {
    metadata: async () => META,
    appName: async () => "TAVIK QC (shell)",
    appVersion: async () => "0.9.0",
    lang: () => "en",
    reportId: () => newReportId(),
    t: (key) => lookup("en", key),
    openUrl: async (url) => void opened.push(url),
    copy: async (text) => void copied.push(text),
    prompt: (message, value) => void prompts.push([message, value]),
    ...over,
  };
  return { deps, opened, copied, prompts };
}

describe("problem report", () => {
  it("composes the subject and body from the metadata, with the system line labelled System", () => {
    const meta = readMetadata(META)!;
    const draft = composeDraft(meta, "de", "id-1", (k) => lookup("en", k));
    expect(draft.subject).toBe("[Beta Bug] TAVIK QC 1.0.14");
    expect(draft.body.split("\n")).toEqual([
      "What happened:",
      "[Describe what you saw]",
      "",
      "What did you expect:",
      "[Describe the result you expected]",
      "",
      "Steps to reproduce:",
      "[List the steps, one per line]",
      "",
      "How often does it happen:",
      "[Every time, sometimes, or once]",
      "",
      "---",
      "App: TAVIK QC",
      "Version / Build: 1.0.14 (20261201)",
      "System: Debian GNU/Linux 12 (bookworm)",
      "Architecture: x86_64",
      "Language: de",
      "Report ID: id-1",
    ]);
  });

  it.each([
    // language, first lines, a metadata line
    ["fr", ["Ce qui s’est passé\u00a0:", "[Décrivez ce que vous avez vu]"], "Application\u00a0: TAVIK QC"],
    ["es", ["Lo que ocurrió:"], "Aplicación: TAVIK QC"],
    ["zh", ["發生了什麼事："], "應用程式：TAVIK QC"],
  ] as const)("writes each label with the %s table's own colon", (code, first, app) => {
    const body = composeDraft(readMetadata(META)!, code, "id-1", (k) => lookup(code, k)).body.split("\n");
    expect(body.slice(0, first.length)).toEqual(first);
    expect(body).toContain(app);
  });

  it("puts no colon after a label that ends in a question mark", () => {
    const asked = (k: Key) => (k === "bugReport.whatHappened" ? "¿Qué ocurrió?" : k === "bugReport.app" ? "¿App?" : lookup("es", k));
    const body = composeDraft(readMetadata(META)!, "es", "id-1", asked).body.split("\n");
    expect(body[0]).toBe("¿Qué ocurrió?");
    expect(body).toContain("¿App? TAVIK QC");
  });

  it.each([
    ["macOSVersion as the back end writes it", { macOSVersion: "Linux 6.1" }, "Linux 6.1"],
    ["macOsVersion", { macOsVersion: "Windows 11" }, "Windows 11"],
    ["neither", {}, "unknown"],
    ["a number", { macOSVersion: 14 }, "unknown"],
  ])("the system line reads %s", (_name, fields, want) => {
    const { macOSVersion: _drop, ...rest } = META;
    expect(readMetadata({ ...rest, ...fields })?.system).toBe(want);
  });

  it("the mail address form-encodes subject and body with %20 for blanks", () => {
    const url = mailtoUrl("help@example.org", { subject: "[Beta Bug] A+B 1.0", body: "x y\n&z=1" });
    expect(url).toBe("mailto:help@example.org?subject=%5BBeta%20Bug%5D%20A%2BB%201.0&body=x%20y%0A%26z%3D1");
  });

  it("opens a mail draft to support with a fresh report id each time", async () => {
    const { deps, opened, prompts } = reportDeps();
    const a = await reportProblem(deps);
    const b = await reportProblem(deps);
    expect(opened).toHaveLength(2);
    expect(prompts).toHaveLength(0);
    expect(opened[0].startsWith(`mailto:${SUPPORT_EMAIL}?subject=%5BBeta%20Bug%5D%20TAVIK%20QC%201.0.14&body=`)).toBe(true);
    const id = (d: { body: string }) => d.body.split("\n").slice(-1)[0].replace("Report ID: ", "");
    expect(id(a)).toMatch(UUID);
    expect(id(b)).toMatch(UUID);
    expect(id(a)).not.toBe(id(b));
    expect(new URL(opened[0]).searchParams.get("body")).toBe(a.body);
  });

  it("without the metadata command it takes the shell's name and version, else TAVIK QC and unknown", async () => {
    const r1 = reportDeps({ metadata: () => Promise.reject("Command bug_report_metadata not found") });
    const a = await reportProblem(r1.deps);
    expect(a.subject).toBe("[Beta Bug] TAVIK QC (shell) 0.9.0");
    expect(a.body).toContain("Version / Build: 0.9.0 (unknown)\nSystem: unknown\nArchitecture: unknown");

    const r2 = reportDeps({
      metadata: async () => null,
      appName: () => Promise.reject("no"),
      appVersion: () => Promise.reject("no"),
    });
    expect((await reportProblem(r2.deps)).subject).toBe("[Beta Bug] TAVIK QC unknown");
  });

  it("without a mail program the draft goes to the clipboard and a prompt; without a clipboard only to the prompt", async () => {
    const noMail = () => Promise.reject("no handler for mailto");
    const r1 = reportDeps({ openUrl: noMail });
    const d = await reportProblem(r1.deps);
    const text = `To: ${SUPPORT_EMAIL}\nSubject: ${d.subject}\n\n${d.body}`;
    expect(r1.copied).toEqual([text]);
    expect(r1.prompts).toEqual([[`${lookup("en", "bugReport.fallbackCopied")}\n\n${SUPPORT_EMAIL}`, text]]);

    const r2 = reportDeps({
      openUrl: noMail,
      copy: () => {
        throw new TypeError("navigator.clipboard is undefined");
      },
    });
    await reportProblem(r2.deps);
    expect(r2.prompts[0][0]).toBe(`${lookup("en", "bugReport.fallbackCopyFailed")}\n\n${SUPPORT_EMAIL}`);
  });

  it("report ids are version-4 UUIDs also where randomUUID is not offered", () => {
    const ids = new Set<string>();
    for (let i = 0; i < 20; i++) {
      const id = newReportId({ getRandomValues: (a) => crypto.getRandomValues(a) });
      expect(id).toMatch(UUID);
      ids.add(id);
    }
    expect(ids.size).toBe(20);
  });
});

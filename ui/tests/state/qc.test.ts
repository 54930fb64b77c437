import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BatchEntry, FileAnalysis } from "../../src/analysis";
import { t } from "../../src/i18n";
import type { SpecListRow } from "../../src/lib/specs";
import { QUICK_MS, STALL_MS, progressText, readingLines, runFraction } from "../../src/lib/watchdog";
import { PROGRESS_MS, QcController, canExport, type CheckArgs } from "../../src/state/qc";
import { Calls, Events, settle } from "../tabs/fakes";

const A = "/masters/A.wav";
const B = "/masters/B.wav";

const lastOf = <T,>(list: T[]): T => list[list.length - 1];
const analysisOf = (path: string) => ({ probe: { path } }) as unknown as FileAnalysis;
const rowOf = (path: string): BatchEntry => ({ path, analysis: analysisOf(path) }) as unknown as BatchEntry;

function qc() {
  const specs = new Calls<void, SpecListRow[]>();
  const check = new Calls<CheckArgs, FileAnalysis>();
  const batch = new Calls<[string, string], BatchEntry[]>();
  const isDir = new Calls<string, boolean>();
  const exportFile = new Calls<CheckArgs, string>();
  const exportBatch = new Calls<[string, string, boolean], string>();
  const picks = new Calls<unknown, string | null>();
  const checkProgress = new Events<unknown>();
  const batchProgress = new Events<unknown>();
  const opened: string[] = [];
  const noOpener = { on: false };
  const strip = { cleared: 0, unhidden: [] as string[] };
  // The run id each check and batch was started with, in order, and the ids stopped.
  const runIds: (string | undefined)[] = [];
  const cancels = new Calls<string, unknown>();
  const c = new QcController(
    {
      listSpecs: () => specs.fn(),
      checkFile: (a, runId) => (runIds.push(runId), check.fn(a)),
      batchDir: (dir, spec, runId) => (runIds.push(runId), batch.fn([dir, spec])),
      cancelCheck: cancels.fn,
      pathIsDir: isDir.fn,
      exportReport: exportFile.fn,
      exportBatchReport: (dir, spec, partial) => exportBatch.fn([dir, spec, partial]),
      onCheckProgress: checkProgress.subscribe,
      onBatchProgress: batchProgress.subscribe,
    },
    {
      pickFile: picks.fn,
      pickFolder: () => picks.fn("folder"),
      openPath: async (p) => {
        if (noOpener.on) throw "no program took the file";
        opened.push(p);
      },
    },
    { clearNotice: () => void strip.cleared++, unhide: (p) => void strip.unhidden.push(p) },
  );
  return { c, specs, check, batch, isDir, exportFile, exportBatch, picks, checkProgress, batchProgress, opened, noOpener, strip, runIds, cancels };
}

/** A controller showing the check of `path`, made with the references chosen on its card. */
async function shown(path = A, refs: { stereoRef?: string; rendererReport?: string } = {}) {
  const f = qc();
  const outcome = f.c.checkFile(path);
  f.check.last().resolve(analysisOf(path));
  expect(await outcome).toBe("shown");
  for (const [which, ref] of Object.entries(refs)) {
    const pick = f.c.pickReference(which as "stereoRef" | "rendererReport", []);
    f.picks.last().resolve(ref);
    await pick;
    f.check.last().resolve(analysisOf(path));
    await settle();
  }
  expect(f.c.state.shownWith).toEqual({ stereoRef: null, rendererReport: null, ...refs });
  return f;
}

describe("qc: checking a file", () => {
  it("is busy with progress while it runs, shows the answer with the references it was made with", async () => {
    const f = qc();
    const outcome = f.c.checkFile(A);
    expect(f.c.state).toMatchObject({ busy: true, rechecking: false, currentPath: A, analysis: null, progress: null });
    expect([f.strip.cleared, f.strip.unhidden]).toEqual([1, [A]]);
    await settle();
    f.checkProgress.emit({ done_bytes: 50, total_bytes: 200 });
    f.checkProgress.emit({ nonsense: true });
    expect(f.c.state.progress).toEqual({ kind: "bytes", fraction: 0.25 });
    expect(f.check.args[0]).toEqual({ path: A, spec: "apple-music", stereoRef: null, rendererReport: null });
    f.check.last().resolve(analysisOf(A));
    expect(await outcome).toBe("shown");
    expect(f.c.state).toMatchObject({ busy: false, progress: null, analysis: { probe: { path: A } } });
    // Its following has ended: later events change nothing.
    expect(f.checkProgress.listeners.size).toBe(0);
    expect(canExport(f.c.state)).toBe(true);
  });

  it("a newer request drops the older answer, success or failure", async () => {
    const f = qc();
    const first = f.c.checkFile(A);
    const second = f.c.checkFile(B);
    f.check.answers[0].resolve(analysisOf(A));
    expect(await first).toBe("dropped");
    expect(f.c.state).toMatchObject({ busy: true, currentPath: B, analysis: null });
    const third = f.c.checkFile(A);
    f.check.answers[1].reject("boom");
    expect(await second).toBe("dropped");
    expect(f.c.state.error).toBeNull();
    f.check.answers[2].reject("unreadable");
    expect(await third).toBe("failed");
    expect(f.c.state).toMatchObject({ busy: false, error: "unreadable", analysis: null });
  });

  it("a re-check that fails keeps the card with the references it was made with", async () => {
    const f = await shown(A, { stereoRef: "/ref/st.wav" });
    void f.c.pickReference("rendererReport", []);
    f.picks.last().resolve("/ref/renderer.txt");
    await settle();
    expect(f.c.state).toMatchObject({ busy: true, rechecking: true, rendererReport: "/ref/renderer.txt" });
    expect(f.c.state.analysis).not.toBeNull();
    f.check.last().reject("bad report");
    await settle();
    expect(f.c.state).toMatchObject({
      busy: false,
      rechecking: false,
      analysis: { probe: { path: A } },
      stereoRef: "/ref/st.wav",
      rendererReport: null,
      error: t("work.recheckFailed", { error: "bad report" }),
    });
  });

  it("a reference chosen while something else started is not taken", async () => {
    const f = await shown(A);
    const pick = f.c.pickReference("stereoRef", []);
    void f.c.checkFile(B);
    f.picks.last().resolve("/ref/st.wav");
    await pick;
    expect(f.c.state.stereoRef).toBeNull();
    expect(f.check.args.map((a) => a.path)).toEqual([A, B]);
  });

  it("clearing the stereo reference checks again only when the card was made with one", async () => {
    const f = await shown(A);
    f.c.clearStereoRef();
    expect(f.check.args).toHaveLength(1);
    const g = await shown(A, { stereoRef: "/ref/st.wav" });
    g.c.clearStereoRef();
    expect(lastOf(g.check.args)).toMatchObject({ path: A, stereoRef: null });
  });

  it("Stop gives the run up with a note; a stopped re-check keeps the result", async () => {
    const f = qc();
    const outcome = f.c.checkFile(A);
    f.c.stopRun();
    expect(f.c.state).toMatchObject({ busy: false, note: t("work.stopped"), error: null });
    f.check.last().resolve(analysisOf(A));
    expect(await outcome).toBe("dropped");
    expect(f.c.state.analysis).toBeNull();

    const g = await shown(A);
    g.c.chooseSpec("netflix");
    expect(lastOf(g.check.args)).toMatchObject({ path: A, spec: "netflix" });
    g.c.stopRun();
    expect(g.c.state).toMatchObject({ busy: false, note: t("work.stoppedKept"), analysis: { probe: { path: A } } });
  });

  it("a run the page gives up is stopped in the back end by its run id; one that answered is not", async () => {
    const f = qc();
    void f.c.checkFile(A);
    f.c.stopRun();
    expect(f.runIds[0]).toMatch(/^qc-/);
    expect(f.cancels.args).toEqual([f.runIds[0]]);
    f.check.last().reject("check cancelled");
    await settle();
    expect(f.c.state).toMatchObject({ note: t("work.stopped"), error: null });

    // A newer check stops the older; going home stops the newer.
    void f.c.checkFile(A);
    void f.c.checkFile(B);
    expect(new Set(f.runIds).size).toBe(3);
    expect(f.cancels.args).toEqual([f.runIds[0], f.runIds[1]]);
    f.c.goHome();
    expect(f.cancels.args).toEqual(f.runIds);

    // A batch answered in time stops nothing; a batch stopped is named by its own id.
    const done = f.c.analyseFolder("/album");
    f.batch.last().resolve([rowOf("/album/One.wav")]);
    await done;
    expect(f.cancels.args.length).toBe(3);
    void f.c.analyseFolder("/album");
    f.c.stopRun();
    expect(lastOf(f.cancels.args)).toBe(lastOf(f.runIds));
  });

  it("an answer that says the back end stopped the run is a note, not an error", async () => {
    const f = qc();
    const outcome = f.c.checkFile(A);
    f.check.last().reject({ error: "check cancelled", kind: "cancelled" });
    expect(await outcome).toBe("failed");
    expect(f.c.state).toMatchObject({ note: t("work.stopped"), error: null, busy: false });
    const folder = f.c.analyseFolder("/album");
    f.batch.last().reject({ error: "check cancelled: stopped after 3 of 300 files", kind: "cancelled" });
    await folder;
    expect(f.c.state).toMatchObject({ note: t("work.stopped"), error: null, batchRows: null });
    // A path that holds the words is a failure like any other.
    void f.c.checkFile("/check cancelled/A.wav");
    f.check.last().reject("open /check cancelled/A.wav: No such file or directory");
    await settle();
    expect(f.c.state.error).toBe("open /check cancelled/A.wav: No such file or directory");
  });
});

describe("qc: what a run is about", () => {
  const MP4 = "MP4 / M4A coded Atmos analysis is currently available on macOS only";

  it("a file this build does not analyse is a note, as grey as its pill; a file that fails is an error", async () => {
    const f = qc();
    void f.c.checkFile("/m/Song.mp4");
    f.check.last().reject(MP4);
    await settle();
    expect(f.c.state).toMatchObject({ note: t("work.mp4"), error: null, busy: false });
    void f.c.checkFile("/m/Song.wav");
    f.check.last().reject("parse WAV container: not a RIFF/RF64 file");
    await settle();
    expect(f.c.state).toMatchObject({ note: null, error: t("work.notWav") });
  });

  it("names the file or the folder it runs on, the folder by its own name", async () => {
    const f = qc();
    void f.c.analyseFolder("/music/Night Drive/");
    expect(f.c.state).toMatchObject({ busy: true, currentPath: null, runName: "Night Drive" });
    f.batch.last().resolve([rowOf("/music/Night Drive/A.wav")]);
    await settle();
    void f.c.checkFile(B);
    expect(f.c.state.runName).toBe("B.wav");
  });
});

describe("qc: a run that goes silent", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("is followed while the back end answers the ping; given up once the ping goes unanswered, at the time its words name", async () => {
    const f = qc();
    const outcome = f.c.checkFile(A);
    await settle();
    vi.advanceTimersByTime(STALL_MS - QUICK_MS - 1);
    f.checkProgress.emit({ done_bytes: 1, total_bytes: 2 }); // a sign of life starts the stretch again
    // The back end is asked in time for its silence to be judged when the stretch ends.
    vi.advanceTimersByTime(STALL_MS - QUICK_MS - 1);
    expect(f.specs.args).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(f.specs.args).toHaveLength(1);
    f.specs.last().resolve([]);
    await settle();
    expect(f.c.state.busy).toBe(true);
    // Its answer is a sign of life too; a question unanswered gives up a stretch after it.
    vi.advanceTimersByTime(STALL_MS - QUICK_MS);
    expect(f.specs.args).toHaveLength(2);
    vi.advanceTimersByTime(QUICK_MS - 1);
    await settle();
    expect(f.c.state.busy).toBe(true);
    vi.advanceTimersByTime(1);
    await settle();
    expect(f.c.state).toMatchObject({ busy: false, progress: null, error: t("work.noAnswer", { name: "A.wav", s: STALL_MS / 1000 }) });
    f.check.last().resolve(analysisOf(A));
    expect(await outcome).toBe("dropped");
    expect(f.c.state.analysis).toBeNull();
  });

  it("an answer ends the watch: no ping afterwards", async () => {
    const f = qc();
    const outcome = f.c.checkFile(A);
    f.check.last().resolve(analysisOf(A));
    await outcome;
    vi.advanceTimersByTime(STALL_MS * 3);
    expect(f.specs.args).toHaveLength(0);
  });

  it("a drop whose folder question goes unanswered says the back end is silent", async () => {
    const f = qc();
    const drop = f.c.drop(A);
    vi.advanceTimersByTime(QUICK_MS);
    await drop;
    expect(f.c.state).toMatchObject({ busy: false, error: t("work.noAnswer", { name: "A.wav", s: QUICK_MS / 1000 }) });
    expect(f.check.args).toHaveLength(0);
  });
});

describe("qc: folders and drops", () => {
  it.each([
    [true, "batch"],
    [false, "check"],
    ["error", "check"],
  ] as const)("a drop answered %s as a folder starts a %s under the drop's reservation", async (answer, want) => {
    const f = qc();
    const drop = f.c.drop(A);
    if (answer === "error") f.isDir.last().reject("no such path");
    else f.isDir.last().resolve(answer);
    await drop;
    expect([f.batch.args.length, f.check.args.length]).toEqual(want === "batch" ? [1, 0] : [0, 1]);
    expect(f.strip.cleared).toBe(1); // once for the drop; the run under its reservation clears nothing more
  });

  it("a drop superseded while asking starts nothing", async () => {
    const f = qc();
    const drop = f.c.drop(A);
    f.c.goHome();
    f.isDir.last().resolve(false);
    await drop;
    expect(f.check.args).toHaveLength(0);
  });

  it("a batch lists its rows and offers the strip again; another target keeps the table until the new rows", async () => {
    const f = qc();
    const run = f.c.analyseFolder("/masters");
    f.batch.last().resolve([rowOf(A), rowOf(B)]);
    await run;
    expect(f.c.state.batchRows).toHaveLength(2);
    expect(f.strip.unhidden).toEqual([A, B]);
    expect(canExport(f.c.state)).toBe(true);
    f.c.chooseSpec("netflix");
    expect(lastOf(f.batch.args)).toEqual(["/masters", "netflix"]);
    expect(f.c.state).toMatchObject({ busy: true, rechecking: true });
    expect(f.c.state.batchRows).toHaveLength(2);
    expect(canExport(f.c.state)).toBe(false);
    f.batch.last().reject("disk gone");
    await settle();
    expect(f.c.state.batchRows).toHaveLength(2);
    expect(f.c.state.error).toBe(t("work.recheckFailed", { error: "disk gone" }));
  });

  it("a row opens without references and Back to folder returns to the table", async () => {
    const f = await shown(A, { stereoRef: "/ref/st.wav" });
    const run = f.c.analyseFolder("/masters");
    f.batch.last().resolve([rowOf(B)]);
    await run;
    f.c.openBatchRow(rowOf(B));
    expect(f.c.state).toMatchObject({ currentPath: B, analysis: { probe: { path: B } }, shownWith: { stereoRef: null, rendererReport: null } });
    expect(f.c.state.batchRows).toHaveLength(1);
    f.c.backToBatch();
    expect(f.c.state.analysis).toBeNull();
    expect(f.c.state.batchRows).toHaveLength(1);
    f.c.goHome();
    expect(f.c.state).toMatchObject({ analysis: null, batchRows: null, currentPath: null });
  });
});

describe("qc: targets and export", () => {
  it("sorts the targets and keeps the selection while it is listed; a failure shows on the error line", async () => {
    const f = qc();
    let load = f.c.loadSpecs();
    f.specs.last().resolve([
      { id: "b", name: "Beta" },
      { id: "apple-music", name: "Apple Music" },
    ]);
    await load;
    expect(f.c.state.specs.map((s) => s.id)).toEqual(["apple-music", "b"]);
    expect(f.c.state.selectedSpec).toBe("apple-music");
    load = f.c.loadSpecs();
    f.specs.last().resolve([{ id: "b", name: "Beta" }]);
    await load;
    expect(f.c.state.selectedSpec).toBe("b");
    load = f.c.loadSpecs();
    f.specs.last().reject("no table");
    await load;
    expect(f.c.state.error).toBe("no table");
  });

  it("exports one report at a time, with the references the card was made with, and opens it", async () => {
    const f = await shown(A, { stereoRef: "/ref/st.wav" });
    const first = f.c.exportReport();
    void f.c.exportReport();
    expect(f.exportFile.args).toEqual([{ path: A, spec: "apple-music", stereoRef: "/ref/st.wav", rendererReport: null }]);
    expect(f.c.state.exporting).toBe(true);
    f.exportFile.last().resolve("/out/A.pdf");
    await first;
    expect([f.c.state.exporting, f.opened, f.c.state.note]).toEqual([false, ["/out/A.pdf"], t("triage.reportWritten", { path: "/out/A.pdf" })]);
    const second = f.c.exportReport();
    f.exportFile.last().reject("disk full");
    await second;
    expect([f.c.state.exporting, f.c.state.error]).toEqual([false, "disk full"]);
  });

  it("a finished batch exports its folder's report", async () => {
    const f = qc();
    const run = f.c.analyseFolder("/masters");
    f.batch.last().resolve([{ path: null } as unknown as BatchEntry, rowOf(B)]);
    await run;
    const exp = f.c.exportReport();
    f.exportBatch.last().resolve("/out/batch.pdf");
    await exp;
    expect(f.exportBatch.args).toEqual([["/masters", "apple-music", false]]);
    expect(f.opened).toEqual(["/out/batch.pdf"]);
  });

  it("a report no program opens is no error: the page says where it is", async () => {
    const f = await shown(A);
    f.noOpener.on = true;
    const exp = f.c.exportReport();
    f.exportFile.last().resolve("/tmp/tavik-qc-0/tavik-qc-A.html");
    await exp;
    expect(f.c.state).toMatchObject({ error: null, note: t("triage.reportSaved", { path: "/tmp/tavik-qc-0/tavik-qc-A.html" }), exporting: false });
  });
});

describe("qc: a stopped batch keeps what it finished", () => {
  const stoppedRow = (path: string): BatchEntry => ({ name: path.split("/").pop(), path, analysis: null, error: "check cancelled", kind: "cancelled" }) as unknown as BatchEntry;

  it("Stop waits for the batch's answer and shows the files it finished; export and a new run reuse them", async () => {
    const f = qc();
    const run = f.c.analyseFolder("/album");
    f.batchProgress.emit({ done: 1, total: 3, current: "One.wav" });
    f.c.stopRun();
    expect(f.cancels.args).toEqual([f.runIds[0]]);
    expect(f.c.state).toMatchObject({ busy: true, stopping: true });
    f.c.stopRun(); // a second press sends nothing more
    expect(f.cancels.args).toHaveLength(1);
    f.batch.last().resolve([rowOf("/album/One.wav"), stoppedRow("/album/Two.wav"), stoppedRow("/album/Three.wav")]);
    await run;
    expect(f.c.state).toMatchObject({ busy: false, stopping: false, error: null });
    expect(f.c.state.batchRows).toHaveLength(3);
    // Only the finished file is offered to the strip again.
    expect(f.strip.unhidden).toEqual(["/album/One.wav"]);

    const exp = f.c.exportReport();
    f.exportBatch.last().resolve("/out/batch.html");
    await exp;
    expect(f.exportBatch.args).toEqual([["/album", "apple-music", true]]);

    // Checking the rest runs the batch again over the table on screen.
    f.c.checkRest();
    expect(f.batch.args).toEqual([["/album", "apple-music"], ["/album", "apple-music"]]);
    // Two of its files are checked for the first time: the run says so, not "Checking again…".
    expect(f.c.state).toMatchObject({ busy: true, rechecking: true, firstChecks: 2 });
    expect(f.c.state.batchRows).toHaveLength(3);
    f.batch.last().resolve([rowOf("/album/One.wav"), rowOf("/album/Two.wav"), rowOf("/album/Three.wav")]);
    await settle();
    expect(f.c.state).toMatchObject({ busy: false, firstChecks: 0 });
    // Another target checks every file again.
    f.c.chooseSpec("umg-atmos");
    expect(f.c.state).toMatchObject({ busy: true, rechecking: true, firstChecks: 0 });
  });

  it("a batch stopped before any file finished shows the note alone", async () => {
    const f = qc();
    const run = f.c.analyseFolder("/album");
    f.c.stopRun();
    f.batch.last().resolve([stoppedRow("/album/One.wav"), stoppedRow("/album/Two.wav")]);
    await run;
    expect(f.c.state).toMatchObject({ busy: false, batchRows: null, note: t("work.stopped") });
  });

  it("a back end that does not answer the stop is not waited for", async () => {
    vi.useFakeTimers();
    try {
      const f = qc();
      void f.c.analyseFolder("/album");
      f.c.stopRun();
      vi.advanceTimersByTime(QUICK_MS);
      expect(f.c.state).toMatchObject({ busy: false, stopping: false, note: t("work.stopped") });
    } finally {
      vi.useRealTimers();
    }
  });

  it("progress is drawn at once, then at most every PROGRESS_MS", async () => {
    vi.useFakeTimers();
    try {
      const f = qc();
      void f.c.analyseFolder("/album");
      await settle();
      let draws = 0;
      f.c.subscribe(() => void draws++);
      f.batchProgress.emit({ done: 0, total: 300, current: "" });
      expect(f.c.state.progress).toMatchObject({ done: 0 });
      for (let i = 1; i <= 100; i++) f.batchProgress.emit({ done: i, total: 300, current: `${i}.wav` });
      expect(f.c.state.progress).toMatchObject({ done: 0 });
      vi.advanceTimersByTime(PROGRESS_MS);
      expect(f.c.state.progress).toMatchObject({ done: 100, current: "100.wav" });
      expect(draws).toBeLessThanOrEqual(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a long master being read moves the line within it: its name and how much of it is read", async () => {
    vi.useFakeTimers();
    try {
      const f = qc();
      void f.c.analyseFolder("/album");
      await settle();
      const GB = 1_000_000_000;
      const reading = (done: number, ...names: string[]) =>
        f.batchProgress.emit({ done, total: 8, current: "", reading: names.map((name, i) => ({ name, done_bytes: (i + 1) * GB, total_bytes: 5.5 * GB })) });
      f.batchProgress.emit({ done: 0, total: 8, current: "", reading: [] });
      reading(0, "01 Opening.wav");
      expect(f.c.state.progress).toMatchObject({ done: 0 });
      // Ten seconds into the first master, with nothing finished yet, the line and bar move.
      for (let s = 1; s <= 10; s++) {
        vi.advanceTimersByTime(1000);
        reading(0, "01 Opening.wav");
      }
      vi.advanceTimersByTime(PROGRESS_MS);
      const p = f.c.state.progress!;
      expect(progressText(p)).toBe("0 of 8 files");
      expect(readingLines(p)).toEqual({ lines: [{ name: "01 Opening.wav", read: "18%" }], more: 0 });
      expect(runFraction(p)).toBeCloseTo(1 / 5.5 / 8);
      // Two masters read side by side are both named; a third and more are counted.
      reading(3, "04 A.wav", "05 B.wav", "06 C.wav", "07 D.wav");
      vi.advanceTimersByTime(PROGRESS_MS);
      expect(readingLines(f.c.state.progress!)).toEqual({
        lines: [
          { name: "04 A.wav", read: "18%" },
          { name: "05 B.wav", read: "36%" },
        ],
        more: 2,
      });
      // Between files: the one just done.
      f.batchProgress.emit({ done: 4, total: 8, current: "04 A.wav", reading: [] });
      vi.advanceTimersByTime(PROGRESS_MS);
      expect(progressText(f.c.state.progress!)).toBe("4 of 8 files · 04 A.wav");
      expect(readingLines(f.c.state.progress!).lines).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

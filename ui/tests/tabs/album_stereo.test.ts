import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { t } from "../../src/i18n";
import { QUICK_MS, STALL_MS } from "../../src/lib/watchdog";
import { AlbumController, type AlbumProgress, type AlbumSkipped, type AlbumTable } from "../../src/tabs/album/controller";
import { StereoController, type StereoMeasurement } from "../../src/tabs/stereo/controller";
import { Calls, Events, settle } from "./fakes";

function table(reference: AlbumTable["reference"], rows = 2): AlbumTable {
  return {
    rows: Array.from({ length: rows }, (_, index) => ({
      index,
      title: `T${index + 1}`,
      stereo_lufs: -14,
      atmos_lufs: -16,
      atmos_basis: null,
      delta_db: -2,
      deviation_db: 0,
      status: "pass",
      note: null,
    })),
    reference,
    reference_delta_db: -2,
    tolerance_lu: 2,
    tolerance_provisional: true,
    note: null,
  };
}

function album(opts: { alive?: boolean } = { alive: true }) {
  const measure = new Calls<string, { table: AlbumTable; skipped: AlbumSkipped[] }>();
  const alive = new Calls<void, unknown>();
  const tableCalls = new Calls<number | null, AlbumTable>();
  const exportCalls = new Calls<number | null, string>();
  const opened: string[] = [];
  const progress = new Events<AlbumProgress>();
  const c = new AlbumController({
    measure: measure.fn,
    table: tableCalls.fn,
    exportReport: exportCalls.fn,
    openPath: async (p) => void opened.push(p),
    onProgress: progress.subscribe,
    alive: opts.alive ? alive.fn : undefined,
  });
  return { c, measure, table: tableCalls, exportCalls, opened, progress, alive };
}

async function measured(reference: AlbumTable["reference"] = "median") {
  const f = album();
  void f.c.measure("/albums/Night Drive");
  await settle();
  f.measure.last().resolve({ table: table(reference), skipped: [{ name: "a.txt", reason: "not audio" }] });
  await settle();
  return f;
}

describe("album measurement", () => {
  it("shows progress to the end, stores the table and ends its subscription", async () => {
    const f = album();
    void f.c.measure("/albums/A");
    await settle();
    expect(f.c.state).toMatchObject({ measuring: true, folder: "/albums/A", progress: null });
    // Workers report concurrently, so the events may come out of order.
    f.progress.emit({ done: 2, total: 3, current: "02 Song.wav" });
    expect(f.c.state.progress).toBeNull();
    f.progress.emit({ done: 1, total: 3, current: "01 Intro.wav" });
    expect(f.c.state.progress).toEqual({ done: 2, total: 3, current: "02 Song.wav" });
    f.progress.emit({ done: 3, total: 3, current: "03 Outro.wav" });
    expect(f.c.state.progress).toEqual({ done: 3, total: 3, current: "03 Outro.wav" });
    f.measure.last().resolve({ table: table({ track: 1 }), skipped: [] });
    await settle();
    expect(f.c.state).toMatchObject({ measuring: false, reference: 1 });
    expect(f.progress.listeners.size).toBe(0);
  });

  it("a newer folder supersedes the older one: its progress and answer are dropped", async () => {
    const f = album();
    void f.c.measure("/albums/Old");
    await settle();
    f.progress.emit({ done: 1, total: 10, current: "old 1" });
    void f.c.measure("/albums/New");
    await settle();
    expect(f.c.state.progress).toBeNull();
    // The old run keeps running and reporting; the events carry no run id.
    f.progress.emit({ done: 2, total: 10, current: "old 2" });
    expect(f.c.state.progress).toBeNull();
    f.progress.emit({ done: 1, total: 4, current: "new 1" });
    f.progress.emit({ done: 3, total: 10, current: "old 3" });
    expect(f.c.state.progress).toEqual({ done: 1, total: 4, current: "new 1" });
    f.measure.answers[0].reject("ALBUM_SUPERSEDED: a newer folder is being measured");
    await settle();
    expect(f.c.state).toMatchObject({ error: null, measuring: true });
    f.measure.answers[1].resolve({ table: table("median"), skipped: [] });
    await settle();
    expect(f.c.state).toMatchObject({ folder: "/albums/New", measuring: false, error: null });
  });

  it("a failed measurement shows its text and leaves no table", async () => {
    const f = album();
    void f.c.measure("/nowhere");
    await settle();
    f.measure.last().reject("read folder /nowhere: No such file or directory");
    await settle();
    expect(f.c.state).toMatchObject({ table: null, measuring: false, error: "read folder /nowhere: No such file or directory" });
  });
});

describe("album measurement that gets no answer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const lost = () => t("work.noAnswer", { name: "A", s: STALL_MS / 1000 });

  it("is given up with an error and the chooser back when the back end stops answering", async () => {
    const f = album();
    void f.c.measure("/albums/A");
    await settle();
    vi.advanceTimersByTime(STALL_MS - QUICK_MS - 1);
    expect(f.alive.args.length).toBe(0);
    vi.advanceTimersByTime(1);
    // Silence alone is not enough: the back end is asked something instant first, in time
    // for the measurement to be given up when the stall limit its words name is reached.
    expect(f.alive.args.length).toBe(1);
    vi.advanceTimersByTime(QUICK_MS - 1);
    await settle();
    expect(f.c.state.measuring).toBe(true);
    vi.advanceTimersByTime(1);
    await settle();
    expect(f.c.state).toMatchObject({ measuring: false, table: null, progress: null, error: lost() });
    // The answer that comes after all is dropped; a new folder is a new request.
    f.measure.answers[0].resolve({ table: table("median"), skipped: [] });
    await settle();
    expect(f.c.state).toMatchObject({ table: null, error: lost() });
    void f.c.measure("/albums/B");
    await settle();
    expect(f.measure.args).toEqual(["/albums/A", "/albums/B"]);
    expect(f.c.state).toMatchObject({ measuring: true, error: null, folder: "/albums/B" });
    f.measure.answers[1].resolve({ table: table("median"), skipped: [] });
    await settle();
    expect(f.c.state).toMatchObject({ measuring: false, error: null, folder: "/albums/B" });
    expect(f.c.state.table).not.toBeNull();
  });

  it("progress and a back end that answers keep a long measurement followed", async () => {
    const f = album();
    void f.c.measure("/albums/Long");
    await settle();
    for (let done = 1; done <= 3; done++) {
      vi.advanceTimersByTime(STALL_MS - QUICK_MS - 1);
      f.progress.emit({ done, total: 3, current: `0${done}.wav` });
    }
    expect(f.alive.args.length).toBe(0);
    // The last track is silent for long, but the back end still answers.
    vi.advanceTimersByTime(STALL_MS - QUICK_MS);
    f.alive.last().resolve([]);
    await settle();
    vi.advanceTimersByTime(STALL_MS - QUICK_MS - 1);
    expect(f.c.state).toMatchObject({ measuring: true, error: null });
    f.measure.last().resolve({ table: table("median"), skipped: [] });
    await settle();
    vi.advanceTimersByTime(10 * STALL_MS);
    expect(f.c.state).toMatchObject({ measuring: false, error: null });
    expect(f.alive.args.length).toBe(1);
  });

  it("without a way to ask the back end, silence for the stall limit gives up", async () => {
    const f = album({ alive: false });
    void f.c.measure("/albums/A");
    await settle();
    vi.advanceTimersByTime(STALL_MS);
    expect(f.c.state).toMatchObject({ measuring: false, error: lost() });
  });
});

describe("album reference", () => {
  it("the median is sent as referenceIndex null, a track as its row index", async () => {
    const f = await measured({ track: 0 });
    void f.c.chooseReference(null);
    expect(f.table.args).toEqual([null]);
    expect(f.c.state.reference).toBeNull();
    f.table.last().resolve(table("median"));
    await settle();
    void f.c.chooseReference(1);
    expect(f.table.args).toEqual([null, 1]);
  });

  it("a failed change puts the select back on the table's reference and keeps the table", async () => {
    const f = await measured({ track: 0 });
    const shown = f.c.state.table;
    void f.c.chooseReference(1);
    expect(f.c.state.reference).toBe(1);
    f.table.last().reject("reference index 1 is out of range");
    await settle();
    expect(f.c.state).toMatchObject({ reference: 0, error: "reference index 1 is out of range" });
    expect(f.c.state.table).toBe(shown);
  });

  it("only the latest change applies", async () => {
    const f = await measured();
    void f.c.chooseReference(0);
    void f.c.chooseReference(1);
    f.table.answers[1].resolve(table({ track: 1 }));
    f.table.answers[0].resolve(table({ track: 0 }));
    await settle();
    expect(f.c.state.table?.reference).toEqual({ track: 1 });
  });

  it("exports with the current choice and opens the report", async () => {
    const f = await measured();
    void f.c.chooseReference(1);
    void f.c.exportReport();
    expect(f.c.state.exporting).toBe(true);
    expect(f.exportCalls.args).toEqual([1]);
    f.exportCalls.last().resolve("/tmp/tavik-qc-album-Night Drive.html");
    await settle();
    expect(f.opened).toEqual(["/tmp/tavik-qc-album-Night Drive.html"]);
    expect(f.c.state).toMatchObject({ exporting: false, error: null, note: t("triage.reportWritten", { path: "/tmp/tavik-qc-album-Night Drive.html" }) });
    // The next measurement is of another folder: the line about the last report goes.
    void f.c.measure("/albums/Other");
    expect(f.c.state.note).toBeNull();
  });

  // Each action empties what the one before said, when it starts: a refused export's error
  // does not stand beside the next export's answer, nor a written report's line beside a
  // change of reference.
  it("an export or a change of reference takes the last answer away as it starts", async () => {
    const f = await measured();
    void f.c.exportReport();
    f.exportCalls.last().reject("write report: disk full");
    await settle();
    expect(f.c.state.error).toBe("write report: disk full");
    void f.c.exportReport();
    expect(f.c.state).toMatchObject({ exporting: true, error: null, note: null });
    f.exportCalls.last().resolve("/tmp/a.html");
    await settle();
    expect(f.c.state).toMatchObject({ error: null, note: t("triage.reportWritten", { path: "/tmp/a.html" }) });
    void f.c.chooseReference(1);
    expect(f.c.state).toMatchObject({ error: null, note: null });
  });
});

describe("stereo measurement", () => {
  const M = { file_name: "a.wav" } as StereoMeasurement;

  it("keeps the previous result until the answer, and clears it on a failure", async () => {
    const measure = new Calls<string, StereoMeasurement>();
    const c = new StereoController({ measure: measure.fn, exportReport: async () => "", openPath: async () => undefined });
    void c.measure("/a.wav");
    measure.last().resolve(M);
    await settle();
    void c.measure("/b.wav");
    expect(c.state).toMatchObject({ measuring: true, path: "/b.wav", result: M });
    measure.last().reject("not a two-channel file");
    await settle();
    expect(c.state).toMatchObject({ measuring: false, result: null, error: "not a two-channel file" });
  });

  // Which file was written, said as the QC tab says it; a report no program opens is still
  // written, and the page says where it is.
  it.each([
    { opens: true, key: "triage.reportWritten" as const },
    { opens: false, key: "triage.reportSaved" as const },
  ])("names the report it wrote (a program opens it: $opens)", async ({ opens, key }) => {
    const path = "/tmp/tavik-qc-0/tavik-qc-stereo-<b>Mix</b>.html";
    const c = new StereoController({
      measure: async () => M,
      exportReport: async () => path,
      openPath: async () => {
        if (!opens) throw "no program opens HTML files";
      },
    });
    await c.measure("/m/<b>Mix</b>.wav");
    await c.exportReport();
    expect(c.state).toMatchObject({ exporting: false, error: null, note: t(key, { path }) });
    const again = c.measure("/m/Other.wav");
    expect(c.state.note).toBeNull();
    await again;
  });

  it("exports the last measured path and shows a failure", async () => {
    const exported: string[] = [];
    const c = new StereoController({
      measure: async () => M,
      exportReport: async (p) => {
        exported.push(p);
        throw "write report: disk full";
      },
      openPath: async () => undefined,
    });
    await c.measure("/m/Mix.final.wav");
    await c.exportReport();
    expect(exported).toEqual(["/m/Mix.final.wav"]);
    expect(c.state).toMatchObject({ exporting: false, error: "write report: disk full", note: null });
  });
});

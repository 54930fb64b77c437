import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EncodeController, STALL_MS, captureToolMissing, type EncodeReport, type Endpoint, type LogEvent, type ProgressEvent } from "../../src/tabs/encode/controller";
import { Calls, Events, settle } from "./fakes";

function setup() {
  const run = new Calls<{ adm: string; encoded: string; device: string; runId: string }, { report: EncodeReport }>();
  const cancel = new Calls<void, unknown>();
  const devices = new Calls<void, Endpoint[]>();
  const progress = new Events<ProgressEvent>();
  const log = new Events<LogEvent>();
  const c = new EncodeController({
    devices: () => devices.fn(),
    run: run.fn,
    cancel: () => cancel.fn(),
    onProgress: progress.subscribe,
    onLog: log.subscribe,
  });
  c.setMaster("/m/master.wav");
  c.setEncoded("/m/enc.mp4");
  c.setDevice("dev-1");
  return { c, run, cancel, devices, progress, log };
}

async function started() {
  const f = setup();
  void f.c.start();
  await settle();
  expect(f.run.args).toHaveLength(1);
  return { ...f, runId: f.run.args[0].runId };
}

describe("encode run", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends the chosen files, endpoint and a fresh run id", async () => {
    const { run, runId } = await started();
    expect(run.args[0]).toEqual({ adm: "/m/master.wav", encoded: "/m/enc.mp4", device: "dev-1", runId });
    expect(runId).toMatch(/^enc-[0-9a-z]+-\d+$/);
    const again = await started();
    expect(Number(again.runId.split("-")[2])).toBe(Number(runId.split("-")[2]) + 1);
  });

  it("arms the stall timer only after the first progress event and clears it on the next", async () => {
    const { c, progress, runId } = await started();
    vi.advanceTimersByTime(5 * STALL_MS);
    expect(c.state).toMatchObject({ phase: "preparing", stalled: false });

    progress.emit({ run_id: runId, done_seconds: 1, total_seconds: 420 });
    expect(c.state).toMatchObject({ phase: "capturing", progress: { done: 1, total: 420 } });
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(c.state.stalled).toBe(false);
    vi.advanceTimersByTime(1);
    expect(c.state.stalled).toBe(true);

    progress.emit({ run_id: runId, done_seconds: 2, total_seconds: 420 });
    expect(c.state.stalled).toBe(false);
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(c.state.stalled).toBe(false);
  });

  it("ignores progress and log lines of another run id", async () => {
    const { c, progress, log, runId } = await started();
    progress.emit({ run_id: "enc-old-1", done_seconds: 9, total_seconds: 10 });
    log.emit({ run_id: "enc-old-1", line: "stale" });
    expect(c.state).toMatchObject({ phase: "preparing", progress: null, log: [] });
    log.emit({ run_id: runId, line: "<b>opened</b>" });
    expect(c.state.log).toEqual(["<b>opened</b>"]);
    vi.advanceTimersByTime(2 * STALL_MS);
    expect(c.state.stalled).toBe(false);
  });

  it.each([
    // A stop is told by the kind the back end gives it, never by a word that a path inside a
    // failure can hold, nor by the text alone.
    [{ error: "capture cancelled", kind: "cancelled" }, "cancelled"],
    [{ error: "capture cancelled before it started", kind: "cancelled" }, "cancelled"],
    ["capture cancelled", "error"],
    ["render master /masters/cancelled/Song.wav: not a RIFF/RF64 file", "error"],
    ["spawn /opt/Cancelled tools/tavik-syscap: No such file or directory", "error"],
    ["Capture Cancelled by the user", "error"],
    ["the capture tool was not found", "error"],
  ])("a rejection %j ends in %s", async (rejection, phase) => {
    const { c, run } = await started();
    run.last().reject(rejection);
    await settle();
    expect(c.state.phase).toBe(phase);
    expect(c.state.error).toBe(phase === "error" ? (typeof rejection === "string" ? rejection : rejection.error) : null);
  });

  it("an answer stores the report; the run's subscriptions and timer end with it", async () => {
    const { c, run, progress, log, runId } = await started();
    progress.emit({ run_id: runId, done_seconds: 3, total_seconds: 4 });
    run.last().resolve({ report: { channels: [{ label: "L" }] } });
    await settle();
    expect(c.state.phase).toBe("done");
    expect(c.state.report?.channels).toHaveLength(1);
    expect(progress.listeners.size + log.listeners.size).toBe(0);
    vi.advanceTimersByTime(2 * STALL_MS);
    expect(c.state.stalled).toBe(false);
  });

  it("Stop cancels; the run then ends as cancelled, and a failed cancel is an error", async () => {
    const { c, run, cancel, progress, runId } = await started();
    progress.emit({ run_id: runId, done_seconds: 3, total_seconds: 4 });
    vi.advanceTimersByTime(STALL_MS);
    void c.stop();
    expect(c.state.stalled).toBe(false);
    expect(cancel.args).toHaveLength(1);
    cancel.last().resolve(null);
    run.last().reject({ error: "capture cancelled", kind: "cancelled" });
    await settle();
    expect(c.state.phase).toBe("cancelled");

    const second = await started();
    void second.c.stop();
    second.cancel.last().reject("no capture is running");
    await settle();
    expect(second.c.state).toMatchObject({ phase: "error", error: "no capture is running" });
  });

  it("does not start without master, encoded file and endpoint, nor while a run runs", async () => {
    const { c, run } = await started();
    expect(c.ready).toBe(false);
    await c.start();
    expect(run.args).toHaveLength(1);
    const f = setup();
    f.c.setDevice("");
    await f.c.start();
    expect(f.run.args).toHaveLength(0);
  });

  it("after dispose, answers and events change nothing and subscriptions end", async () => {
    const { c, run, progress, runId } = await started();
    c.dispose();
    expect(progress.listeners.size).toBe(0);
    progress.emit({ run_id: runId, done_seconds: 1, total_seconds: 2 });
    run.last().resolve({ report: { channels: [] } });
    await settle();
    expect(c.state).toMatchObject({ phase: "preparing", report: null, progress: null });
  });
});

describe("encode screen inputs", () => {
  it("the QC tab's file becomes the master only while none is chosen and nothing runs", async () => {
    const f = setup();
    f.c.setMaster("");
    f.c.qcPathChanged("/a/first.wav");
    expect(f.c.state.master).toBe("/a/first.wav");
    f.c.qcPathChanged("/a/second.wav");
    expect(f.c.state.master).toBe("/a/first.wav");
    f.c.setMaster("");
    f.c.qcPathChanged(null);
    expect(f.c.state.master).toBe("");
  });

  it("a failed endpoint listing leaves an empty list and the error text", async () => {
    const f = setup();
    void f.c.loadDevices();
    f.devices.last().resolve([{ uid: "a", name: "A", out_channels: 12 }]);
    await settle();
    expect(f.c.state.devices).toHaveLength(1);
    void f.c.loadDevices();
    f.devices.last().reject(new Error("capture tool not found: tavik-syscap"));
    await settle();
    expect(f.c.state).toMatchObject({ devices: [], deviceError: "capture tool not found: tavik-syscap" });
  });
});

describe("a missing capture tool", () => {
  it.each([
    ["Encode live capture (tavik-syscap) is currently available on macOS only (requires CoreAudio Process Tap; Windows capture is pending). Offline comparison with --capture <file.f32> --sidecar <json> is supported on Windows.", true],
    ["TAVIK_SYSCAP is set to /opt/none, which is not an executable file. See the manual", true],
    ["tavik-syscap --list-devices exited 3: device not found, or it is not an output endpoint", false],
    // the words inside a path or a later part of an error do not count
    ["tavik-syscap --list-devices exited 1: /home/u/Encode live capture (tavik-syscap) is currently available on/x", false],
    ["", false],
  ])("%s → %s", (error, missing) => {
    expect(captureToolMissing(error)).toBe(missing);
  });

  it("is told from the listing error and disables nothing else", async () => {
    const f = setup();
    void f.c.loadDevices();
    f.devices.last().reject("TAVIK_SYSCAP is set to /x, which is not an executable file. See y");
    await settle();
    expect(f.c.toolMissing).toBe(true);
    void f.c.loadDevices();
    expect(f.c.toolMissing).toBe(false); // cleared while the list is asked for again
    f.devices.last().resolve([{ uid: "a", name: "A", out_channels: 12 }]);
    await settle();
    expect(f.c.toolMissing).toBe(false);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Watchdog, batchProgress, checkProgress, withinTime } from "../src/lib/watchdog";
import { isStopped } from "../src/lib/runs";

describe("watchdog", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("fires once after a stretch without a sign of life; each sign starts the stretch again", () => {
    const stalled = vi.fn();
    const dog = new Watchdog(1000, stalled);
    vi.advanceTimersByTime(999);
    dog.poke();
    vi.advanceTimersByTime(999);
    expect(stalled).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(stalled).toHaveBeenCalledTimes(1);
    dog.poke(); // too late: the work was given up
    vi.advanceTimersByTime(5000);
    expect(stalled).toHaveBeenCalledTimes(1);
  });

  it("never fires once stopped", () => {
    const stalled = vi.fn();
    const dog = new Watchdog(1000, stalled);
    dog.stop();
    dog.poke();
    vi.advanceTimersByTime(5000);
    expect(stalled).not.toHaveBeenCalled();
  });

  it("an answer in time passes through; none in time rejects with the given reason", async () => {
    await expect(withinTime(Promise.resolve(true), 1000, "late")).resolves.toBe(true);
    await expect(withinTime(Promise.reject("no"), 1000, "late")).rejects.toBe("no");
    const never = withinTime(new Promise<boolean>(() => {}), 1000, "late");
    vi.advanceTimersByTime(1000);
    await expect(never).rejects.toBe("late");
  });
});

describe("progress events", () => {
  it.each([
    [{ done: 12, total: 300, current: "07 Song.wav" }, { kind: "files", done: 12, total: 300, current: "07 Song.wav", reading: [] }],
    [{ done: 301, total: 300 }, { kind: "files", done: 300, total: 300, current: "", reading: [] }],
    // The files being read, each with how much of it is read; a malformed entry is left out.
    [
      {
        done: 3,
        total: 8,
        current: "",
        reading: [
          { name: "04 Song.wav", done_bytes: 1_500_000_000, total_bytes: 5_500_000_000 },
          { name: "05 Song.wav", done_bytes: 10, total_bytes: 0 },
          { name: 6, done_bytes: 1, total_bytes: 2 },
          { name: "07 Song.wav", done_bytes: 9, total_bytes: 4 },
        ],
      },
      {
        kind: "files",
        done: 3,
        total: 8,
        current: "",
        reading: [
          { name: "04 Song.wav", within: 1.5 / 5.5 },
          { name: "05 Song.wav", within: 0 },
          { name: "07 Song.wav", within: 1 },
        ],
      },
    ],
    [{ done: 0, total: 0, current: "x" }, null],
    [{ done: "3", total: 9 }, null],
    [null, null],
    ["batch", null],
  ])("batch-progress %j reads as %j", (payload, want) => {
    expect(batchProgress(payload)).toEqual(want);
  });

  it.each([
    [{ done_bytes: 512, total_bytes: 2048 }, { kind: "bytes", fraction: 0.25 }],
    [{ done_bytes: 4096, total_bytes: 2048 }, { kind: "bytes", fraction: 1 }],
    [{ done_bytes: 1, total_bytes: 0 }, null],
    [{ done_bytes: null, total_bytes: 10 }, null],
  ])("check-progress %j reads as %j", (payload, want) => {
    expect(checkProgress(payload)).toEqual(want);
  });
});

describe("a stopped operation", () => {
  // A delivery, a verify and an update's install say a stop by its kind; their text alone is
  // no stop, whatever it says.
  it.each([
    [{ error: "ship cancelled", kind: "cancelled" }, true],
    [{ error: "update:cancelled: the download of 1.1.0 was cancelled", kind: "cancelled" }, true],
    [{ error: "ship cancelled", kind: "not_ours" }, false],
    ["ship cancelled", false],
    [{ error: "x", kind: "" }, false],
  ])("%j is a stop by its kind: %s", (rejection, stop) => {
    expect(isStopped(rejection)).toBe(stop);
  });
});

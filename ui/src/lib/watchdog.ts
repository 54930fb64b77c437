// Long work that may never answer. A command whose back end has hung or gone would keep a
// screen busy for good; the watchdog gives up on it after a stretch with no sign of life
// (its answer or a progress event), so the screen can say so and take the next request.

import { percentText, t } from "../i18n";

/** Checks and batches give up after two minutes without an answer or a progress event. */
export const STALL_MS = 120_000;
/** Asking whether a dropped path is a folder is instant when the back end is alive. */
export const QUICK_MS = 10_000;

export class Watchdog {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private done = false;

  constructor(
    private readonly limitMs: number,
    private readonly onStall: () => void,
  ) {
    this.arm();
  }

  /** A sign of life: the stretch starts again. */
  poke(): void {
    if (!this.done) this.arm();
  }

  /** The work answered or was given up: the watchdog never fires after this. */
  stop(): void {
    this.done = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private arm(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.done) return;
      this.done = true;
      this.onStall();
    }, this.limitMs);
  }
}

/**
 * Follows long work that gives signs of life now and then (progress events). Silence alone is
 * no proof of a lost answer: a long master can keep the back end busy between events. So
 * `askMs` before the end of a silent stretch of `limitMs` the back end is asked something
 * instant; when that goes unanswered too, the work is given up at the end of the stretch,
 * `limitMs` after its last sign of life, as the words the page then shows say. While the back
 * end answers, the work is followed on. Without a way to ask, silence alone gives up.
 */
export class LivenessWatch {
  private dog: Watchdog;
  private asked = 0;
  private done = false;

  constructor(
    private readonly ask: (() => Promise<unknown>) | null,
    private readonly onDead: () => void,
    private readonly limitMs = STALL_MS,
    private readonly askMs = QUICK_MS,
  ) {
    this.dog = this.arm();
  }

  /** A sign of life: a new silent stretch starts, and a question out is no longer waited for. */
  poke(): void {
    if (this.done) return;
    this.asked++;
    this.dog.stop();
    this.dog = this.arm();
  }

  /** The work answered or was given up: nothing is reported after this. */
  stop(): void {
    this.done = true;
    this.dog.stop();
  }

  private arm(): Watchdog {
    if (!this.ask) return new Watchdog(this.limitMs, () => this.dead());
    return new Watchdog(this.limitMs - this.askMs, () => {
      const question = ++this.asked;
      withinTime(this.ask!(), this.askMs, "no answer").then(
        () => {
          if (!this.done && question === this.asked) this.dog = this.arm();
        },
        () => {
          if (question === this.asked) this.dead();
        },
      );
    });
  }

  private dead(): void {
    if (this.done) return;
    this.done = true;
    this.onDead();
  }
}

/** The answer, or a rejection with `stalled` when it does not come within `limitMs`. */
export function withinTime<T>(answer: Promise<T>, limitMs: number, stalled: unknown): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const dog = new Watchdog(limitMs, () => reject(stalled));
    answer.then(
      (v) => (dog.stop(), resolve(v)),
      (e) => (dog.stop(), reject(e)),
    );
  });
}

/** A file a batch is reading: its name and how much of its audio is read, from 0 to 1. */
export interface FileRead {
  name: string;
  within: number;
}

/**
 * Progress of a running check or batch, as the page shows it. A batch counts the files it has
 * done, names the one just done (`current`) and the ones it is reading, in batch order.
 */
export type RunProgress =
  | { kind: "files"; done: number; total: number; current: string; reading: FileRead[] }
  | { kind: "bytes"; fraction: number };

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/**
 * A "batch-progress" payload {done, total, current, reading}: `current` names the file just
 * done, `reading` lists the files being read, each {name, done_bytes, total_bytes}; anything
 * malformed is no progress, and a malformed file in the list is left out.
 */
export function batchProgress(p: unknown): RunProgress | null {
  const e = p as { done?: unknown; total?: unknown; current?: unknown; reading?: unknown } | null;
  if (!e || !finite(e.done) || !finite(e.total) || e.total <= 0 || e.done < 0) return null;
  const done = Math.min(e.done, e.total);
  const reading: FileRead[] = [];
  for (const f of Array.isArray(e.reading) ? e.reading : []) {
    const r = f as { name?: unknown; done_bytes?: unknown; total_bytes?: unknown } | null;
    if (!r || typeof r.name !== "string" || r.name === "" || !finite(r.done_bytes) || !finite(r.total_bytes)) continue;
    reading.push({ name: r.name, within: r.total_bytes > 0 ? Math.min(1, Math.max(0, r.done_bytes / r.total_bytes)) : 0 });
  }
  return { kind: "files", done, total: e.total, current: typeof e.current === "string" ? e.current : "", reading };
}

/** How far a run has got, from 0 to 1: a batch's files done and the parts read of those being read. */
export function runFraction(p: RunProgress): number {
  if (p.kind === "bytes") return p.fraction;
  return Math.min(1, (p.done + p.reading.reduce((sum, f) => sum + f.within, 0)) / p.total);
}

/** A "check-progress" payload {done_bytes, total_bytes} as a fraction from 0 to 1. */
export function checkProgress(p: unknown): RunProgress | null {
  const e = p as { done_bytes?: unknown; total_bytes?: unknown } | null;
  if (!e || !finite(e.done_bytes) || !finite(e.total_bytes) || e.total_bytes <= 0) return null;
  return { kind: "bytes", fraction: Math.min(1, Math.max(0, e.done_bytes / e.total_bytes)) };
}

/** Files being read named under the count; more are counted after them ("+6"). */
const NAMED_READS = 2;

/** "3 of 8 files"; between files, with the one just done: "3 of 8 files · 03 Song.wav". */
export function progressText(p: RunProgress): string {
  if (p.kind === "bytes") return percentText(Math.round(p.fraction * 100));
  const files = t("work.files", { done: p.done, total: p.total });
  return p.reading.length === 0 && p.current ? `${files} · ${p.current}` : files;
}

/** The files being read, each with how much of it is read ("45%"), and how many more are read unnamed. */
export function readingLines(p: RunProgress): { lines: { name: string; read: string }[]; more: number } {
  if (p.kind === "bytes") return { lines: [], more: 0 };
  const lines = p.reading.slice(0, NAMED_READS).map((f) => ({ name: f.name, read: percentText(Math.floor(f.within * 100)) }));
  return { lines, more: Math.max(0, p.reading.length - NAMED_READS) };
}

// What the Stereo, Album, Encode and Ship screens and the strip flow share below their views:
// a small observable state holder (plain TypeScript, so the controllers run and are tested
// without a page) and the run and operation ids.

export type Listener = () => void;

/** Holds one immutable state record; every change replaces it and tells the subscribers. */
export class Observable<S extends object> {
  private current: S;
  private readonly listeners = new Set<Listener>();

  constructor(initial: S) {
    this.current = initial;
  }

  get state(): S {
    return this.current;
  }

  protected update(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  /** Calls `fn` after every change; returns the function that ends the subscription. */
  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }
}

const idCounters = new Map<string, number>();

/**
 * A run or operation id: the prefix, the time in milliseconds since 1970 in base 36 and a
 * per-prefix counter that starts at 1 when the page loads ("enc-lq3k9x-1").
 */
export function makeId(prefix: "enc" | "ship"): string {
  const n = (idCounters.get(prefix) ?? 0) + 1;
  idCounters.set(prefix, n);
  return `${prefix}-${Date.now().toString(36)}-${n}`;
}

/**
 * The fixed codes that begin the error of a stopped packaging operation ("ship cancelled",
 * "ship cancelled: cancelled by caller at stage …") or encode run ("capture cancelled").
 * Only the start counts: the rest of an error can quote a path, and a master in a folder
 * named "cancelled" that fails is a failure, not a stop.
 */
const CANCEL_CODES = ["ship cancelled", "capture cancelled"];

export function isCancelled(text: string): boolean {
  return CANCEL_CODES.some((code) => text === code || text.startsWith(code + ":") || text.startsWith(code + " "));
}

export type Unlisten = () => void;

/** How full a progress bar is: 0 without progress or a total above 0, at most 1. */
export function progressFraction(progress: { done: number; total: number } | null): number {
  if (!progress || !(progress.total > 0) || !Number.isFinite(progress.done)) return 0;
  return Math.min(1, Math.max(0, progress.done / progress.total));
}

// What the page's controllers share: run and operation ids, how a stopped run is told, and
// how full a progress bar is.
import { errorKind } from "../shell";

const idCounters = new Map<string, number>();

/**
 * A run or operation id: the prefix, the time in milliseconds since 1970 in base 36 and a
 * per-prefix counter that starts at 1 when the page loads ("enc-lq3k9x-1").
 */
export function makeId(prefix: "enc" | "ship" | "qc"): string {
  const n = (idCounters.get(prefix) ?? 0) + 1;
  idCounters.set(prefix, n);
  return `${prefix}-${Date.now().toString(36)}-${n}`;
}

/**
 * Whether a rejection is the answer of a run the user stopped: the back end says so by its
 * kind ("cancelled": a check, an encode capture, a delivery, a verify, an update's install),
 * never by its text, which can quote a path with any word in it. A folder batch's file that
 * the stop left says so by the same word beside its error (`BatchEntry.kind`).
 */
export function isStopped(e: unknown): boolean {
  return errorKind(e) === "cancelled";
}

/** How full a progress bar is: 0 without progress or a total above 0, at most 1. */
export function progressFraction(progress: { done: number; total: number } | null): number {
  if (!progress || !(progress.total > 0) || !Number.isFinite(progress.done)) return 0;
  return Math.min(1, Math.max(0, progress.done / progress.total));
}

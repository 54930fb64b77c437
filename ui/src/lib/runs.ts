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
 * kind ("cancelled": a check or a folder batch, an encode capture, a delivery, a verify, an
 * update's install), never by its text, which can quote a path with any word in it.
 */
export function isStopped(e: unknown): boolean {
  return errorKind(e) === "cancelled";
}

/**
 * The fixed codes that begin the error of a stopped encode run ("capture cancelled") or check
 * ("check cancelled"), for an error that is a field of an answer rather than a refusal (a
 * batch's file, whose `standing` says the same where the back end gives one).
 * Only the start counts: the rest of an error can quote a path, and a master in a folder
 * named "cancelled" that fails is a failure, not a stop.
 */
const CANCEL_CODES = ["capture cancelled", "check cancelled"];

export function isCancelled(text: string): boolean {
  return CANCEL_CODES.some((code) => text === code || text.startsWith(code + ":") || text.startsWith(code + " "));
}

/** How full a progress bar is: 0 without progress or a total above 0, at most 1. */
export function progressFraction(progress: { done: number; total: number } | null): number {
  if (!progress || !(progress.total > 0) || !Number.isFinite(progress.done)) return 0;
  return Math.min(1, Math.max(0, progress.done / progress.total));
}

// What the page reads out of a folder batch's rows, without the DOM: the folder it ran on,
// where each row stands and how many stand where, why a row failed, and the order that puts
// failures first.
import type { BatchEntry, Standing } from "../analysis";
import { labelled, t } from "../i18n";
import { parentDir } from "../lib/paths";
import { overallVerdict, type Status } from "../lib/verdict";

/** The folder the rows came from; null for rows without a path. */
export function batchFolder(rows: BatchEntry[]): string | null {
  const first = rows.find((r) => r.path);
  return first?.path ? parentDir(first.path) : null;
}

/**
 * Where a row stands: the back end's word for it. A row without one (an answer of an older
 * back end) is read by the same rule: the verdict of its check, else why it has none, a stop
 * told by the kind beside its error.
 */
export function standingOf(e: BatchEntry): Standing {
  if (e.standing) return e.standing;
  if (e.analysis) {
    if (!e.analysis.report) return "no_target";
    const v = overallVerdict(e.analysis.report);
    return v === "Pass" ? "pass" : v === "Warn" ? "warn" : v === "Fail" ? "fail" : "incomplete";
  }
  return e.error != null && e.kind === "cancelled" ? "stopped" : "unreadable";
}

/** A file a stopped batch did not get to (or stopped in the middle of): neither passed nor failed. */
export function leftByStop(e: BatchEntry): boolean {
  return standingOf(e) === "stopped";
}

const STATUS: Record<Standing, Status> = {
  pass: "Pass",
  warn: "Warn",
  fail: "Fail",
  incomplete: "Skip",
  no_target: "Skip",
  // A master that cannot be read is not deliverable: its row is marked as a failure is.
  unreadable: "Fail",
  // Read, and of a kind this build does not analyse (an MP4 without IAMF): nothing is wrong with it.
  not_analysed: "Skip",
  not_a_file: "Skip",
  stopped: "Skip",
};

export function entryStatus(e: BatchEntry): Status {
  return STATUS[standingOf(e)];
}

/** What a row's status rests on: its first failing check, else its first warning. */
export interface RowReason {
  name: string;
  expected: string;
  actual: string;
}

export function rowReason(e: BatchEntry): RowReason | null {
  const items = e.analysis?.report?.items ?? [];
  const hit = items.find((i) => i.status === "Fail") ?? items.find((i) => i.status === "Warn");
  return hit ? { name: hit.name, expected: hit.expected ?? "", actual: hit.actual ?? "" } : null;
}

/**
 * What failed, in a few words: a check named for what should hold ("Data chunk complete")
 * is said the other way round ("Data chunk: incomplete"); any other check is followed by
 * what was found ("True peak: −0.2 dBTP").
 */
export function reasonText(r: RowReason): string {
  const claim = /^(.+) (complete|readable)$/.exec(r.name);
  if (claim) return t(claim[2] === "complete" ? "batch.reasonIncomplete" : "batch.reasonUnreadable", { check: claim[1] });
  return r.actual.trim() ? labelled(r.name, r.actual.trim()) : r.name;
}

const RANK: Record<Status, number> = { Fail: 0, Warn: 1, Skip: 2, Pass: 3 };

/** Failures first, then warnings, incomplete and passes; the folder's order within each. */
export function byStatus(rows: BatchEntry[]): BatchEntry[] {
  return rows
    .map((row, i) => ({ row, i, rank: RANK[entryStatus(row)] ?? 2 }))
    .sort((a, b) => a.rank - b.rank || a.i - b.i)
    .map((x) => x.row);
}

/** Rows by where they stand, as the command line's count line and the report count them. */
export type BatchCounts = Record<Standing, number>;

export function batchCounts(rows: BatchEntry[]): BatchCounts {
  const c: BatchCounts = {
    pass: 0,
    warn: 0,
    fail: 0,
    incomplete: 0,
    no_target: 0,
    unreadable: 0,
    not_analysed: 0,
    not_a_file: 0,
    stopped: 0,
  };
  for (const r of rows) c[standingOf(r)]++;
  return c;
}

/** The standings the count line names only when some row holds them, in the back end's order. */
export const OTHER_STANDINGS = ["incomplete", "no_target", "unreadable", "not_analysed", "not_a_file", "stopped"] as const;

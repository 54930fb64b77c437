// What the page reads out of a folder batch's rows, without the DOM: the folder it ran on,
// the files a stop left unchecked, why a row failed, and the order that puts failures first.
import type { BatchEntry } from "../analysis";
import { parentDir } from "../lib/paths";
import { isCancelled } from "../lib/runs";
import { overallVerdict, type Status } from "../lib/verdict";

/** The folder the rows came from; null for rows without a path. */
export function batchFolder(rows: BatchEntry[]): string | null {
  const first = rows.find((r) => r.path);
  return first?.path ? parentDir(first.path) : null;
}

/** A file a stopped batch did not get to (or stopped in the middle of): neither passed nor failed. */
export function isNotChecked(e: BatchEntry): boolean {
  return e.error != null && isCancelled(e.error);
}

export function entryStatus(e: BatchEntry): Status {
  if (e.error != null) return "Fail";
  if (e.analysis) return overallVerdict(e.analysis.report);
  return "Skip";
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

const RANK: Record<Status, number> = { Fail: 0, Warn: 1, Skip: 2, Pass: 3 };

/** Failures first, then warnings, incomplete and passes; the folder's order within each. */
export function byStatus(rows: BatchEntry[]): BatchEntry[] {
  return rows
    .map((row, i) => ({ row, i, rank: RANK[entryStatus(row)] ?? 2 }))
    .sort((a, b) => a.rank - b.rank || a.i - b.i)
    .map((x) => x.row);
}

export interface BatchCounts {
  pass: number;
  warn: number;
  fail: number;
  /** Files a stop left. */
  notChecked: number;
}

export function batchCounts(rows: BatchEntry[]): BatchCounts {
  const c = { pass: 0, warn: 0, fail: 0, notChecked: 0 };
  for (const r of rows) {
    if (isNotChecked(r)) {
      c.notChecked++;
      continue;
    }
    const s = entryStatus(r);
    if (s === "Pass") c.pass++;
    else if (s === "Warn") c.warn++;
    else if (s === "Fail") c.fail++;
  }
  return c;
}

// The overall verdict of a check report, the page's copy of the back end's rule.

export type Status = "Pass" | "Warn" | "Fail" | "Skip";

export interface CheckItem {
  name: string;
  status: Status | string;
  expected: string;
  actual: string;
  note: string | null;
}

export interface SpecReport {
  spec_id?: string;
  spec_name: string;
  items: CheckItem[];
}

/** Rows named here never make a report Pass on their own. */
const NOT_EVIDENCE = new Set(["File naming", "DAMF package"]);

export function overallVerdict(report: SpecReport | null | undefined): Status {
  if (!report) return "Skip";
  const items = report.items ?? [];
  if (items.some((i) => i.status === "Fail")) return "Fail";
  if (items.some((i) => i.status === "Warn")) return "Warn";
  const channelsSkipped = items.some((i) => i.name === "Channel count" && i.status === "Skip");
  const evidence = items.some((i) => i.status === "Pass" && !NOT_EVIDENCE.has(i.name));
  return !channelsSkipped && evidence ? "Pass" : "Skip";
}

/** Pill text: the large verdict pill reads "INCOMPLETE" for Skip, row and batch pills "n/a". */
export function pillText(status: Status | string, large = false): string {
  switch (status) {
    case "Pass":
      return "PASS";
    case "Warn":
      return "WARN";
    case "Fail":
      return "FAIL";
    default:
      return large ? "INCOMPLETE" : "n/a";
  }
}

/** The CSS status class: pass, warn, fail or skip. */
export function statusClass(status: Status | string): "pass" | "warn" | "fail" | "skip" {
  return status === "Pass" ? "pass" : status === "Warn" ? "warn" : status === "Fail" ? "fail" : "skip";
}

// The Ship screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { BatchEntry, FileAnalysis } from "../../analysis";
import type { Fields } from "../../lib/fields";
import { overallVerdict } from "../../lib/verdict";
import type { QcState } from "../../state/qc";
import type { ShipClient } from "./controller";
import { ShipView } from "./ShipView";

export interface ShipScreenProps {
  client: ShipClient;
  pickFolder: () => Promise<string | null>;
  /** The checked file on the QC tab is the source, with its verdict and stereo reference. */
  qc: Fields<QcState>;
  /** Whether a plan is held (the tutorial follows it). */
  onPlan: (held: boolean) => void;
}

/**
 * The analysis the source was checked with: the one on the QC tab, or, back at the folder
 * after a row was opened, that row's from the batch (the back end holds the same one).
 */
export function sourceAnalysis(path: string | null, shown: FileAnalysis | null, rows: BatchEntry[] | null): FileAnalysis | null {
  if (shown || !path) return shown;
  return rows?.find((r) => r.path === path)?.analysis ?? null;
}

export function ShipScreen(props: ShipScreenProps) {
  const qc = props.qc;
  const checked = () => sourceAnalysis(qc.currentPath(), qc.analysis(), qc.batchRows());
  return (
    <ShipView
      client={props.client}
      pickFolder={props.pickFolder}
      source={{
        path: qc.currentPath,
        verdict: () => {
          const report = checked()?.report;
          return report ? overallVerdict(report) : null;
        },
        stereoRef: () => qc.shownWith().stereoRef,
        checked,
      }}
      onPlan={props.onPlan}
    />
  );
}

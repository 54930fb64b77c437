// The Encode screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { Fields } from "../../lib/fields";
import type { DialogFilter } from "../../shell";
import type { QcState } from "../../state/qc";
import type { EncodeClient } from "./controller";
import { EncodeView } from "./EncodeView";

export interface EncodeScreenProps {
  client: EncodeClient;
  pickFile: (filters: DialogFilter[]) => Promise<string | null>;
  /** The file on the QC tab is offered as the master. */
  qc: Fields<QcState>;
  /** Whether a result is shown (the tutorial follows it). */
  onResult: (shown: boolean) => void;
}

export function EncodeScreen(props: EncodeScreenProps) {
  return <EncodeView client={props.client} pickFile={props.pickFile} qcPath={props.qc.currentPath} onResult={props.onResult} />;
}

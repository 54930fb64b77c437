// What the QC tab's views receive from the frame: the QC state field by field, its actions,
// the drag over the window, the tab on show (the strip's texts follow it) and the strip flow.
import type { Accessor } from "solid-js";
import type { Fields } from "../../lib/fields";
import type { QcController, QcState } from "../../state/qc";
import type { Tab } from "../../state/ui";
import type { StripFlow } from "../../strip/flow";
import type { StripSeen } from "../../strip/StripViews";

export interface QcInputs {
  qc: QcController;
  state: Fields<QcState>;
  dragging: Accessor<boolean>;
  tab: Accessor<Tab>;
  strip: StripFlow;
}

/** What the strip's views follow. */
export function stripSeen(p: QcInputs): StripSeen {
  return { currentPath: p.state.currentPath, tab: p.tab, analysis: p.state.analysis, busy: p.state.busy };
}

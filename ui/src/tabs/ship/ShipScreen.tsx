// The Ship screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import { overallVerdict } from "../../lib/verdict";
import { tourOf } from "../../tour/attach";
import type { ShipClient } from "./controller";
import { ShipView } from "./ShipView";

export interface ShipScreenProps {
  app: AppState;
  client: ShipClient;
}

export function ShipScreen(props: ShipScreenProps) {
  const app = props.app;
  return (
    <ShipView
      client={props.client}
      pickFolder={app.pickFolder}
      source={{
        path: app.currentPath,
        verdict: () => {
          const report = app.analysis()?.report;
          return report ? overallVerdict(report) : null;
        },
        stereoRef: app.usedStereoRef,
      }}
      onPlan={tourOf(app).setPlan}
    />
  );
}

// The Encode screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import { tourOf } from "../../tour/attach";
import type { EncodeClient } from "./controller";
import { EncodeView } from "./EncodeView";

export interface EncodeScreenProps {
  app: AppState;
  client: EncodeClient;
}

export function EncodeScreen(props: EncodeScreenProps) {
  return (
    <EncodeView
      client={props.client}
      pickFile={props.app.pickFile}
      qcPath={props.app.currentPath}
      onResult={tourOf(props.app).setEncodeResult}
    />
  );
}

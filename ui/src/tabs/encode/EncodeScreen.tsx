// The Encode screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";
import { tourOf } from "../../tour/attach";
import { EncodeView, encodeClient } from "./EncodeView";

export interface EncodeScreenProps {
  app: AppState;
  shell: Shell;
}

export function EncodeScreen(props: EncodeScreenProps) {
  return (
    <EncodeView
      client={encodeClient(props.shell)}
      pickFile={props.app.pickFile}
      qcPath={props.app.currentPath}
      onResult={tourOf(props.app).setEncodeResult}
    />
  );
}

// The Stereo screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";
import { StereoView, stereoClient } from "./StereoView";

export interface StereoScreenProps {
  app: AppState;
  shell: Shell;
}

export function StereoScreen(props: StereoScreenProps) {
  return <StereoView client={stereoClient(props.shell)} pickFile={props.app.pickFile} handOff={props.app.stereoHandOff} dragging={props.app.dragging} />;
}

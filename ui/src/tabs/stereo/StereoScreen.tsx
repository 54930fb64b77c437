// The Stereo screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { StereoClient } from "./controller";
import { StereoView } from "./StereoView";

export interface StereoScreenProps {
  app: AppState;
  client: StereoClient;
}

export function StereoScreen(props: StereoScreenProps) {
  return <StereoView client={props.client} pickFile={props.app.pickFile} handOff={props.app.stereoHandOff} dragging={props.app.dragging} />;
}

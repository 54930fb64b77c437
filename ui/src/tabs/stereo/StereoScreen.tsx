// The Stereo screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { Fields } from "../../lib/fields";
import type { DialogFilter } from "../../shell";
import type { UiState } from "../../state/ui";
import type { StereoClient } from "./controller";
import { StereoView } from "./StereoView";

export interface StereoScreenProps {
  client: StereoClient;
  pickFile: (filters: DialogFilter[]) => Promise<string | null>;
  /** A file dropped on this tab, and the drag over the window. */
  ui: Fields<UiState>;
}

export function StereoScreen(props: StereoScreenProps) {
  return <StereoView client={props.client} pickFile={props.pickFile} handOff={props.ui.stereoHandOff} dragging={props.ui.dragging} />;
}

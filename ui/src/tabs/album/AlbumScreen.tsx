// The Album screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";
import { AlbumView, albumClient } from "./AlbumView";

export interface AlbumScreenProps {
  app: AppState;
  shell: Shell;
}

export function AlbumScreen(props: AlbumScreenProps) {
  return <AlbumView client={albumClient(props.shell)} pickFolder={props.app.pickFolder} handOff={props.app.albumHandOff} dragging={props.app.dragging} />;
}

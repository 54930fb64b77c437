// The Album screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { AlbumClient } from "./controller";
import { AlbumView } from "./AlbumView";

export interface AlbumScreenProps {
  app: AppState;
  client: AlbumClient;
}

export function AlbumScreen(props: AlbumScreenProps) {
  return <AlbumView client={props.client} pickFolder={props.app.pickFolder} handOff={props.app.albumHandOff} dragging={props.app.dragging} />;
}

// The Album screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { Fields } from "../../lib/fields";
import type { UiState } from "../../state/ui";
import type { AlbumClient } from "./controller";
import { AlbumView } from "./AlbumView";

export interface AlbumScreenProps {
  client: AlbumClient;
  pickFolder: () => Promise<string | null>;
  /** A folder dropped on this tab, and the drag over the window. */
  ui: Fields<UiState>;
}

export function AlbumScreen(props: AlbumScreenProps) {
  return <AlbumView client={props.client} pickFolder={props.pickFolder} handOff={props.ui.albumHandOff} dragging={props.ui.dragging} />;
}

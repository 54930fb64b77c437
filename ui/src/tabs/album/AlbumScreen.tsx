// The Album screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";

export interface AlbumScreenProps {
  app: AppState;
  shell: Shell;
}

export function AlbumScreen(_props: AlbumScreenProps) {
  return <section class="screen placeholder" aria-label="Album" />;
}

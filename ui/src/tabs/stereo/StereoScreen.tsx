// The Stereo screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";

export interface StereoScreenProps {
  app: AppState;
  shell: Shell;
}

export function StereoScreen(_props: StereoScreenProps) {
  return <section class="screen placeholder" aria-label="Stereo" />;
}

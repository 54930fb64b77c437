// The Ship screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";

export interface ShipScreenProps {
  app: AppState;
  shell: Shell;
}

export function ShipScreen(_props: ShipScreenProps) {
  return <section class="screen placeholder" aria-label="Ship" />;
}

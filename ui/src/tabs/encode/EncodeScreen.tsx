// The Encode screen. Created once at start and only hidden while another tab is visible, so
// its state survives switching tabs.
import type { AppState } from "../../frame/store";
import type { Shell } from "../../shell";

export interface EncodeScreenProps {
  app: AppState;
  shell: Shell;
}

export function EncodeScreen(_props: EncodeScreenProps) {
  return <section class="screen placeholder" aria-label="Encode" />;
}

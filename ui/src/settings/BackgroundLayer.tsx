// The layer behind everything: the accent tint, or the user's picture cropped to cover the
// window under a veil of the page colour whose opacity follows the theme and the strength.
import { Show, createSignal, onCleanup } from "solid-js";
import type { Theme } from "../lib/storage";
import { useController } from "../lib/useController";
import { veilOpacity, type BackgroundController } from "./background";

const MORE_CONTRAST = "(prefers-contrast: more), (prefers-reduced-transparency: reduce)";

export function BackgroundLayer(props: { background: BackgroundController; theme: () => Theme }) {
  const s = useController(props.background);
  const media = window.matchMedia?.(MORE_CONTRAST);
  const [moreContrast, setMoreContrast] = createSignal(media?.matches ?? false);
  if (media) {
    const onChange = (e: MediaQueryListEvent) => setMoreContrast(e.matches);
    media.addEventListener("change", onChange);
    onCleanup(() => media.removeEventListener("change", onChange));
  }
  return (
    <div
      class="backdrop"
      classList={{ custom: !!s().image }}
      aria-hidden="true"
      style={{ "--veil": String(veilOpacity(props.theme(), s().strength, moreContrast())) }}
    >
      <Show when={s().image}>
        {(src) => (
          <>
            <img class="picture" src={src()} alt="" onError={() => props.background.imageFailed()} />
            <div class="veil" />
          </>
        )}
      </Show>
    </div>
  );
}

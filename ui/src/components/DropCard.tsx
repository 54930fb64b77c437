import type { Accessor } from "solid-js";
import { Icon } from "./Icons";

// The drop target of the Stereo and Album screens: the whole card opens the picker (mouse,
// Enter or Space), the button too without opening it twice.
export function DropCard(props: { title: string; sub: string; action: string; dragging?: Accessor<boolean>; onChoose: () => void }) {
  return (
    <div class="dropzone-wrap">
      <div class="dropzone card" classList={{ over: !!props.dragging?.() }} role="button" tabIndex={0} onClick={() => props.onChoose()}
        onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && props.onChoose()}>
        <Icon.drop />
        <h1 class="display">{props.title}</h1>
        <p class="sub">{props.sub}</p>
        <div class="actions">
          <button type="button" class="btn primary" onClick={(e) => (e.stopPropagation(), props.onChoose())}>
            {props.action}
          </button>
        </div>
      </div>
    </div>
  );
}

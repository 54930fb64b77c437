import type { Accessor } from "solid-js";
import { Icon } from "./Icons";

// The drop target of the Stereo and Album screens. A click anywhere on the card opens the
// picker; the keyboard reaches the card's own button, so the card is no control itself (a
// control inside a control is announced as one blob and takes each key twice).
export function DropCard(props: { title: string; sub: string; action: string; dragging?: Accessor<boolean>; onChoose: () => void }) {
  return (
    <div class="dropzone-wrap">
      <div class="dropzone card" classList={{ over: !!props.dragging?.() }} onClick={() => props.onChoose()}>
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

// A text whose numbers stay on the line of the unit after them ("−60 dBFS", "7 minutes"):
// the pair is set unbroken, the text itself is left as it is.
import { For } from "solid-js";
import { numberUnitParts } from "../lib/format";

export function UnitText(props: { text: string }) {
  return (
    <For each={numberUnitParts(props.text)}>
      {(part, i) => (i() % 2 === 1 ? <span class="nowrap">{part}</span> : part)}
    </For>
  );
}

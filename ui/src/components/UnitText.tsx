// A text whose numbers stay on the line of the unit after them ("−60 dBFS", "7 minutes"):
// the pair is set unbroken, the text itself is left as it is.
import { For } from "solid-js";

const NUMBER_UNIT = /([−+-]?\d[\d.,]* (?:LUFS|LU|dBTP|dBFS|dB|GB|MB|kHz|Hz|fps|ms|s|minutes?|minutos?|Minuten|seconds?|secondes?|segundos?|Sekunden)(?![\p{L}\p{N}]))/u;

export function UnitText(props: { text: string }) {
  return (
    <For each={props.text.split(NUMBER_UNIT)}>
      {(part, i) => (i() % 2 === 1 ? <span class="nowrap">{part}</span> : part)}
    </For>
  );
}

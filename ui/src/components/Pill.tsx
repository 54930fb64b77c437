import { pillText, statusClass, type Status } from "../lib/verdict";

/** A status pill: a dot and the text in the status colour on a wash of it. */
export function Pill(props: { status: Status | string; large?: boolean; text?: string; standing?: boolean }) {
  return (
    <span class={`pill ${statusClass(props.status)}`} classList={{ large: !!props.large, standing: !!props.standing }}>
      <span class="dot" aria-hidden="true" />
      {props.text ?? pillText(props.status, props.large)}
    </span>
  );
}

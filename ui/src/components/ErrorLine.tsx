import { Show } from "solid-js";

/** The line that reports a failure above a card or screen; nothing while there is none. */
export function ErrorLine(props: { text: string | null | undefined }) {
  return (
    <Show when={props.text}>
      <p class="error-line" role="alert">
        {props.text}
      </p>
    </Show>
  );
}

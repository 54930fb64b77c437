import { Show, type JSX } from "solid-js";

/** The moving bars of work that cannot say how far it is. */
export function Bars() {
  return (
    <div class="bars" aria-hidden="true">
      <span />
      <span />
      <span />
      <span />
      <span />
    </div>
  );
}

/**
 * The card shown while a screen measures: a progress bar when the work counts its steps
 * (`fraction` from 0 to 1), the moving bars when it does not, and what is being measured.
 */
export function BusyCard(props: { fraction?: number; children: JSX.Element }) {
  return (
    <div class="card measuring" role="status">
      <Show when={props.fraction !== undefined} fallback={<Bars />}>
        <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(props.fraction! * 100)}>
          <span style={{ transform: `scaleX(${props.fraction})` }} />
        </div>
      </Show>
      <p class="analyzing">{props.children}</p>
    </div>
  );
}

// The labelled values a card is made of: a fact, a large meter reading, and a banner that
// stands out above them.
import type { JSX } from "solid-js";

export function Fact(props: { label: string; children: JSX.Element; wide?: boolean }) {
  return (
    <div class="fact" classList={{ wide: props.wide }}>
      <span class="label">{props.label}</span>
      <span class="value">{props.children}</span>
    </div>
  );
}

export function Meter(props: { label: string; value: string; title?: string }) {
  return (
    <div class="meter">
      <span class="label">{props.label}</span>
      <span class="value display" title={props.title}>
        {props.value}
      </span>
    </div>
  );
}

export function Banner(props: { title: string; body: string; tone?: "warn" | "fail" }) {
  return (
    <div class={`banner ${props.tone ?? "warn"}`} role="note">
      <strong>{props.title}</strong>
      <p>{props.body}</p>
    </div>
  );
}

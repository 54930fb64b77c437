// Binds a state holder to the page field by field: one accessor per field of its state, each
// telling its readers only when that field changes, as separate signals would.
import { createMemo, createSignal, onCleanup, type Accessor } from "solid-js";

/** What the binding needs of a state holder (the shape of `Observable`). */
export interface Holder<S extends object> {
  readonly state: S;
  subscribe(fn: () => void): () => void;
}

export type Fields<S extends object> = { readonly [K in keyof S]: Accessor<S[K]> };

/**
 * Call inside a component or root: the subscription ends with it. The fields are those of the
 * first state, so a holder's state names every field from the start (null, not absent).
 */
export function useFields<S extends object>(holder: Holder<S>): Fields<S> {
  const [state, setState] = createSignal(holder.state, { equals: false });
  onCleanup(holder.subscribe(() => setState(() => holder.state)));
  const fields = {} as { [K in keyof S]: Accessor<S[K]> };
  for (const key of Object.keys(holder.state) as (keyof S)[]) fields[key] = createMemo(() => state()[key]);
  return fields;
}

// Binds a controller's state to the page: a signal that follows every change.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import type { Observable } from "./observable";

export function useController<S extends object>(c: Observable<S>): Accessor<S> {
  const [state, setState] = createSignal(c.state, { equals: false });
  onCleanup(c.subscribe(() => setState(() => c.state)));
  return state;
}

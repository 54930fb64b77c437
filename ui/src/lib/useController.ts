// Binds a controller's state to the page: a signal that follows every change, and the values
// the controller derives from its state as memos that follow it too.
import { createMemo, createSignal, onCleanup, type Accessor } from "solid-js";
import type { Observable } from "./observable";

/** A controller's state as the page reads it. */
export interface ControllerState<S> extends Accessor<S> {
  /**
   * A value the controller derives from its state (a getter, a method's answer), recomputed
   * on every change of the state and passed on only when it differs.
   */
  select<T>(read: () => T): Accessor<T>;
}

export function useController<S extends object>(c: Observable<S>): ControllerState<S> {
  const [state, setState] = createSignal(c.state, { equals: false });
  onCleanup(c.subscribe(() => setState(() => c.state)));
  const bound = (() => state()) as ControllerState<S>;
  bound.select = (read) =>
    createMemo(() => {
      state();
      return read();
    });
  return bound;
}

// The state holder every controller of the page is built on: plain TypeScript, so the
// controllers run and are tested without a page.

export type Listener = () => void;

/**
 * Holds one immutable state record; every change replaces it and tells the subscribers.
 *
 * A card shows the answer of the last action only. `said` names the fields that hold what an
 * action answered (an error, a note, a verdict on the disk) with their empty values; every
 * action starts with `begin`, which empties them before anything else changes, so an answer
 * never stands beside the one of the action before.
 */
export class Observable<S extends object> {
  private current: S;
  private readonly listeners = new Set<Listener>();

  constructor(
    initial: S,
    private readonly said: Partial<S> = {},
  ) {
    this.current = initial;
  }

  /** Starts an action: what the last one said goes, then `patch` applies. */
  protected begin(patch: Partial<S> = {}): void {
    this.update({ ...this.said, ...patch });
  }

  get state(): S {
    return this.current;
  }

  protected update(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  /** Calls `fn` after every change; returns the function that ends the subscription. */
  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }
}

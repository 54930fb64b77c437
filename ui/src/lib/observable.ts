// The state holder every controller of the page is built on: plain TypeScript, so the
// controllers run and are tested without a page.

export type Listener = () => void;

/** Holds one immutable state record; every change replaces it and tells the subscribers. */
export class Observable<S extends object> {
  private current: S;
  private readonly listeners = new Set<Listener>();

  constructor(initial: S) {
    this.current = initial;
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

// Stand-ins for the bridge in controller tests: answers that the test settles by hand, and an
// event source with the subscribe/unsubscribe shape of the shell.

export interface Held<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

export function held<T>(): Held<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Records every call of a command and hands out one held answer per call. */
export class Calls<A, T> {
  readonly args: A[] = [];
  readonly answers: Held<T>[] = [];
  readonly fn = (a: A): Promise<T> => {
    this.args.push(a);
    const h = held<T>();
    this.answers.push(h);
    return h.promise;
  };
  last(): Held<T> {
    return this.answers[this.answers.length - 1];
  }
}

export class Events<P> {
  readonly listeners = new Set<(p: P) => void>();
  readonly subscribe = (cb: (p: P) => void): Promise<() => void> => {
    this.listeners.add(cb);
    return Promise.resolve(() => {
      this.listeners.delete(cb);
    });
  };
  emit(p: P): void {
    for (const cb of [...this.listeners]) cb(p);
  }
}

/** Lets every pending promise callback run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

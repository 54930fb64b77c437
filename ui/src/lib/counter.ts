// The request counter: a request notes the value when it starts and applies its answer only
// while the counter still holds that value, so a newer request silently supersedes it.
export class RequestCounter {
  private value = 0;

  /** Moves the counter on and returns the new value as the caller's reservation. */
  next(): number {
    return ++this.value;
  }

  current(): number {
    return this.value;
  }

  isCurrent(reservation: number): boolean {
    return reservation === this.value;
  }
}

// The tutorial's state holder: open or closed, the stored progress re-synchronised with the
// steps the page's facts keep, advancing by "Got it" or by itself, and the tracking of the
// highlighted element. Plain TypeScript over injected storage and measuring, so it runs and
// is tested without a page.
import { Observable } from "../lib/observable";
import {
  CARD_HEIGHT_UNMEASURED,
  NO_FACTS,
  TRACK_INTERVAL_MS,
  advance,
  autoAdvance,
  sameState,
  skipState,
  startState,
  stepList,
  type Rect,
  type TourFacts,
  type TourState,
  type TourStep,
} from "./model";

export interface TourStore {
  read(): TourState;
  /** null removes the stored state. */
  write(s: TourState | null): void;
}

export interface TourView {
  open: boolean;
  state: TourState;
  facts: TourFacts;
  list: TourStep[];
}

export class TourController extends Observable<TourView> {
  constructor(private readonly store: TourStore) {
    // Until the stored state is read nothing is shown.
    super({ open: false, state: { done: true, step: 0 }, facts: NO_FACTS, list: stepList(NO_FACTS) });
  }

  /** The step on show: none while closed or done. */
  get step(): TourStep | null {
    const v = this.state;
    return v.open && !v.state.done ? (v.list[v.state.step] ?? null) : null;
  }

  /** At start-up: an unfinished tutorial opens where it was left. */
  load(): void {
    const s = this.store.read();
    this.update({ state: s });
    if (!s.done) {
      this.update({ open: true });
      this.sync();
    }
  }

  setFacts(facts: TourFacts): void {
    this.update({ facts, list: stepList(facts) });
    this.sync();
  }

  /** Replay: from the top, or from "pick the target spec" when a deliverable is already open. */
  start(): void {
    this.store.write(null);
    const s = startState(this.state.facts.hasAnalysis);
    this.store.write(s);
    this.update({ state: s, open: true });
    this.sync();
  }

  skip(): void {
    const s = skipState(this.state.list);
    this.store.write(s);
    this.update({ state: s, open: false });
  }

  /** "Got it" / "Finish". After the last step the done card stays until it is closed. */
  next(): void {
    const v = this.state;
    if (!v.open || v.state.done) return;
    this.save(advance(v.state, v.list));
  }

  private sync(): void {
    const v = this.state;
    if (!v.open || v.state.done) return;
    const s = autoAdvance(v.state, v.list);
    if (!sameState(s, v.state)) this.save(s);
  }

  private save(s: TourState): void {
    this.store.write(s);
    this.update({ state: s });
  }
}

export interface TrackerEnv {
  /** The rectangle of the element marked with this id, or null when it is missing or has no size. */
  measure(id: string): Rect | null;
  /** Scrolls the element into the middle of the view. */
  scrollToCentre(id: string): void;
  viewport(): { width: number; height: number };
  /** The card's height once it has been drawn. */
  cardHeight(): number | null;
}

export interface Tracked {
  rect: Rect;
  cardHeight: number;
  width: number;
  height: number;
}

/** Follows the highlighted element; a new step whose element is partly out of view is scrolled in once. */
export class TargetTracker {
  private lastStep: string | null = null;

  constructor(private readonly env: TrackerEnv) {}

  track(stepId: string | null): Tracked | null {
    if (stepId === null) return null;
    let rect = this.env.measure(stepId);
    if (!rect) return null;
    let view = this.env.viewport();
    if (stepId !== this.lastStep) {
      this.lastStep = stepId;
      if (rect.top < 0 || rect.top + rect.height > view.height) {
        this.env.scrollToCentre(stepId);
        rect = this.env.measure(stepId);
        if (!rect) return null;
        view = this.env.viewport();
      }
    }
    return { rect, cardHeight: this.env.cardHeight() ?? CARD_HEIGHT_UNMEASURED, ...view };
  }
}

/**
 * Whether two trackings place everything alike. The tracking runs every 300 ms; only a
 * change may reach the page, so a tutorial that waits draws nothing and costs nothing.
 */
export function sameTracked(a: Tracked | null, b: Tracked | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.rect.left === b.rect.left &&
    a.rect.top === b.rect.top &&
    a.rect.width === b.rect.width &&
    a.rect.height === b.rect.height &&
    a.cardHeight === b.cardHeight &&
    a.width === b.width &&
    a.height === b.height
  );
}

/** Runs `fn` now, every 300 ms, on resize and on any scroll; returns the function that stops it. */
export function trackLoop(fn: () => void, target: Pick<EventTarget, "addEventListener" | "removeEventListener">): () => void {
  fn();
  const timer = setInterval(fn, TRACK_INTERVAL_MS);
  const opts = { capture: true, passive: true };
  target.addEventListener("resize", fn);
  target.addEventListener("scroll", fn, opts);
  return () => {
    clearInterval(timer);
    target.removeEventListener("resize", fn);
    target.removeEventListener("scroll", fn, opts);
  };
}

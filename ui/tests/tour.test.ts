import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TargetTracker, TourController, sameTracked, trackLoop, type TrackerEnv } from "../src/tour/controller";
import {
  ALL_STEP_IDS,
  NO_FACTS,
  advance,
  autoAdvance,
  placement,
  resync,
  stepList,
  type Rect,
  type TourFacts,
  type TourState,
} from "../src/tour/model";
import { KEYS, readTour, write, type Store } from "../src/lib/storage";
import { en } from "../src/i18n/en";
import { lookup } from "../src/i18n/table";

const ALL: TourFacts = {
  ...NO_FACTS,
  hasAnalysis: true,
  hasLoudness: true,
  hasDialnorm: true,
  hasDownmix: true,
  hasEncodeResult: true,
  hasPlan: true,
};
/** An ADM file without Dolby metadata: loudness, no dialnorm, no trims. */
const NO_DOLBY: TourFacts = { ...NO_FACTS, hasAnalysis: true, hasLoudness: true };

const ids = (f: TourFacts) => stepList(f).map((s) => s.id);
const indexIn = (f: TourFacts, id: string) => ids(f).indexOf(id);

describe("tutorial steps", () => {
  it("lists 28 steps with every fact, each with an English title and body", () => {
    const list = stepList(ALL);
    expect(list.map((s) => s.id)).toEqual(ALL_STEP_IDS);
    expect(list).toHaveLength(28);
    for (const s of list) {
      expect(en[s.titleKey], s.id).toBeTruthy();
      expect(en[s.bodyKey], s.id).toBeTruthy();
    }
    expect(list.filter((s) => s.kind === "action").map((s) => s.id)).toEqual(["qc-open", "tab-encode", "tab-ship"]);
    expect(list.filter((s) => s.kind === "center").map((s) => s.id)).toEqual(["ship-verify"]);
  });

  it("leaves out the steps whose condition fails and turns result steps into centre cards", () => {
    expect(ids(NO_DOLBY)).not.toContain("qc-dialnorm");
    expect(ids(NO_DOLBY)).not.toContain("qc-downmix");
    expect(ids(NO_DOLBY)).toContain("qc-loudness");
    expect(ids(NO_FACTS)).not.toContain("qc-loudness");
    expect(ids({ ...ALL, hasStereoRow: false })).not.toContain("qc-stereo");
    const kinds = Object.fromEntries(stepList(NO_FACTS).map((s) => [s.id, s.kind]));
    expect(kinds["enc-results"]).toBe("center");
    expect([kinds["ship-entries"], kinds["ship-blockers"], kinds["ship-write"]]).toEqual(["center", "center", "center"]);
    const withResults = Object.fromEntries(stepList(ALL).map((s) => [s.id, s.kind]));
    expect(withResults["enc-results"]).toBe("info");
    expect(withResults["ship-write"]).toBe("info");
  });

  it("a card whose part is not on screen says what makes it appear: a result, or on Ship the plan's button", () => {
    const absent = Object.fromEntries(stepList(NO_FACTS).filter((s) => s.absent).map((s) => [s.id, lookup("en", s.absentKey, { button: "Preview delivery" })]));
    const appearsWithPlan = "Not on the screen yet: this part appears once you press “Preview delivery”, so the tutorial explains it here.";
    expect(absent).toEqual({
      "enc-results": "Not on the screen yet: this part appears once there is a result to show, so the tutorial explains it here.",
      "ship-entries": appearsWithPlan,
      "ship-blockers": appearsWithPlan,
      "ship-write": appearsWithPlan,
    });
  });
});

describe("re-synchronising and advancing", () => {
  const list = stepList(NO_DOLBY);
  const checks = indexIn(NO_DOLBY, "qc-checks");

  it.each<[string, TourState, TourState]>([
    ["a stored dialnorm step on a file without Dolby metadata resumes at the check list", { done: false, step: 6, stepId: "qc-dialnorm" }, { done: false, step: checks, stepId: "qc-checks" }],
    ["a stored downmix step does too", { done: false, step: 7, stepId: "qc-downmix" }, { done: false, step: checks, stepId: "qc-checks" }],
    ["an id at another index moves the index", { done: false, step: 3, stepId: "qc-export" }, { done: false, step: checks + 1, stepId: "qc-export" }],
    ["an index that already points at its id stays", { done: false, step: 2, stepId: "qc-verdict" }, { done: false, step: 2, stepId: "qc-verdict" }],
    ["a state without an id stays", { done: false, step: 5 }, { done: false, step: 5 }],
    ["a done state stays", { done: true, step: 28, stepId: "qc-open" }, { done: true, step: 28, stepId: "qc-open" }],
    ["an unknown id ends the tutorial, keeping the id", { done: false, step: 4, stepId: "old-step" }, { done: true, step: list.length, stepId: "old-step" }],
  ])("%s", (_, stored, want) => {
    expect(resync(stored, list)).toEqual(want);
  });

  it("advances to the next step of the current list and past the last one to done", () => {
    expect(advance({ done: false, step: 5, stepId: "qc-dialnorm" }, list)).toEqual({ done: false, step: checks + 1, stepId: "qc-export" });
    expect(advance({ done: false, step: list.length - 1, stepId: "ship-verify" }, list)).toEqual({ done: true, step: list.length });
  });

  it("advances by itself only from an action step whose condition is met", () => {
    const open = { done: false, step: 0, stepId: "qc-open" };
    expect(autoAdvance(open, stepList(NO_FACTS))).toBe(open);
    expect(autoAdvance(open, stepList(NO_DOLBY))).toEqual({ done: false, step: 1, stepId: "qc-spec" });
    const enc = { done: false, step: indexIn(NO_DOLBY, "tab-encode"), stepId: "tab-encode" };
    expect(autoAdvance(enc, stepList(NO_DOLBY))).toBe(enc);
    expect(autoAdvance(enc, stepList({ ...NO_DOLBY, tab: "encode" }))).toMatchObject({ stepId: "enc-lead" });
    const info = { done: false, step: 2, stepId: "qc-verdict" };
    expect(autoAdvance(info, stepList({ ...NO_DOLBY, tab: "ship" }))).toBe(info);
  });
});

class MapStore implements Store {
  readonly map = new Map<string, string>();
  readonly log: (string | null)[] = [];
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
    this.log.push(v);
  }
  removeItem(k: string) {
    this.map.delete(k);
    this.log.push(null);
  }
}

function tour(stored?: string, facts: TourFacts = NO_FACTS) {
  const store = new MapStore();
  if (stored !== undefined) store.map.set(KEYS.tour, stored);
  const c = new TourController({ read: () => readTour(store), write: (s) => write(KEYS.tour, s ? JSON.stringify(s) : null, store) });
  c.setFacts(facts);
  const saved = () => JSON.parse(store.getItem(KEYS.tour) ?? "null");
  return { c, store, saved };
}

describe("tutorial controller", () => {
  it("shows nothing before the stored state is read", () => {
    const { c } = tour();
    expect(c.state.open).toBe(false);
    expect(c.state.state.done).toBe(true);
    expect(c.step).toBeNull();
  });

  it("opens at the first step on a first start and moves on by itself once a file is open", () => {
    const { c, saved } = tour();
    c.load();
    expect(c.state.open).toBe(true);
    expect(c.step?.id).toBe("qc-open");
    c.setFacts({ ...NO_FACTS, busy: true });
    expect(c.step?.id).toBe("qc-open");
    c.setFacts(NO_DOLBY);
    expect(c.step?.id).toBe("qc-spec");
    expect(saved()).toEqual({ done: false, step: 1, stepId: "qc-spec" });
  });

  it.each([
    ['{"done":false,"step":-3,"stepId":5}', "qc-open"],
    ['{"step":"two"}', "qc-open"],
    ["{broken", "qc-open"],
  ])("starts a stored state %s at the first step", (stored, want) => {
    const { c } = tour(stored);
    c.load();
    expect(c.step?.id).toBe(want);
  });

  it("resumes a stored dialnorm step at the check list on a file without Dolby metadata and stores it", () => {
    const { c, saved } = tour('{"done":false,"step":6,"stepId":"qc-dialnorm"}', NO_DOLBY);
    c.load();
    expect(c.step?.id).toBe("qc-checks");
    expect(saved()).toEqual({ done: false, step: indexIn(NO_DOLBY, "qc-checks"), stepId: "qc-checks" });
  });

  it("stays closed when finished or skipped once", () => {
    const { c } = tour('{"done":true,"step":28}');
    c.load();
    expect(c.state.open).toBe(false);
  });

  it("replays from the top, or from the spec step with a file open, after removing the stored state", () => {
    const { c, store, saved } = tour('{"done":true,"step":28}');
    c.load();
    c.start();
    expect(store.log[0]).toBeNull();
    expect(c.step?.id).toBe("qc-open");
    c.skip();
    c.setFacts(ALL);
    c.start();
    expect(c.state.open).toBe(true);
    expect(c.step?.id).toBe("qc-spec");
    expect(saved()).toEqual({ done: false, step: 1, stepId: "qc-spec" });
  });

  it("skip stores done at the number of steps and closes", () => {
    const { c, saved } = tour(undefined, NO_DOLBY);
    c.load();
    c.skip();
    expect(c.state.open).toBe(false);
    expect(saved()).toEqual({ done: true, step: stepList(NO_DOLBY).length });
  });

  it("walks every step (Got it, or switching tabs for the two tab steps) to the done card, which stays open", () => {
    const { c, saved } = tour(undefined, NO_DOLBY);
    c.load();
    const seen: string[] = [];
    for (let guard = 0; c.step && guard < 40; guard++) {
      seen.push(c.step.id);
      if (c.step.id === "tab-encode") c.setFacts({ ...NO_DOLBY, tab: "encode" });
      else if (c.step.id === "tab-ship") c.setFacts({ ...NO_DOLBY, tab: "ship" });
      else c.next();
    }
    expect(seen).toEqual(ids(NO_DOLBY).slice(1));
    expect(c.state.open).toBe(true);
    expect(c.state.state.done).toBe(true);
    expect(saved()).toEqual({ done: true, step: ids(NO_DOLBY).length });
    c.skip();
    expect(c.state.open).toBe(false);
  });
});

describe("placement", () => {
  it("puts the card below a high target with an upward finger", () => {
    const p = placement({ left: 100, top: 60, width: 120, height: 32 }, 150, 880, 780);
    expect(p).toEqual({
      highlight: { left: 92, top: 52, width: 136, height: 48 },
      low: false,
      card: { top: 146, left: 12 },
      finger: { glyph: "👆", top: 102, left: 143 },
      masks: [
        { left: 0, top: 0, width: 880, height: 52 },
        { left: 0, top: 100, width: 880, height: 680 },
        { left: 0, top: 52, width: 92, height: 48 },
        { left: 228, top: 52, width: 652, height: 48 },
      ],
    });
  });

  it("puts the card above a low target with a downward finger, clamped to the right edge", () => {
    const p = placement({ left: 600, top: 700, width: 200, height: 40 }, 180, 880, 780);
    expect(p).toEqual({
      highlight: { left: 592, top: 692, width: 216, height: 56 },
      low: true,
      card: { top: 454, left: 508 },
      finger: { glyph: "👇", top: 650, left: 683 },
      masks: [
        { left: 0, top: 0, width: 880, height: 692 },
        { left: 0, top: 748, width: 880, height: 32 },
        { left: 0, top: 692, width: 592, height: 56 },
        { left: 808, top: 692, width: 72, height: 56 },
      ],
    });
  });

  it.each<[string, Rect, number, number, number, object]>([
    ["a target wider than the window is clamped to it", { left: -20, top: -30, width: 1000, height: 100 }, 150, 720, 560,
      { highlight: { left: 0, top: 0, width: 720, height: 78 }, card: { top: 124, left: 180 }, finger: { glyph: "👆", top: 80, left: 343 } }],
    ["a card too high for the space above a low target stays 12 px from the top", { left: 300, top: 300, width: 100, height: 40 }, 300, 720, 560,
      { low: true, card: { top: 12, left: 170 }, finger: { glyph: "👇", top: 250, left: 333 } }],
    ["a card taller than the window keeps its top at 12", { left: 300, top: 60, width: 100, height: 20 }, 600, 720, 560,
      { card: { top: 12, left: 170 } }],
    ["a finger below a tall high target is kept 46 px above the window's bottom", { left: 10, top: 20, width: 50, height: 500 }, 150, 720, 560,
      { low: false, card: { top: 398, left: 12 }, finger: { glyph: "👆", top: 514, left: 18 } }],
  ])("%s", (_, rect, cardH, W, H, want) => {
    expect(placement(rect, cardH, W, H)).toMatchObject(want);
  });
});

describe("tracking the highlighted element", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function env(rects: Record<string, Rect | null>, height = 560) {
    const scrolled: string[] = [];
    let card: number | null = null;
    const e: TrackerEnv = {
      measure: (id) => rects[id] ?? null,
      scrollToCentre: (id) => {
        scrolled.push(id);
        const r = rects[id];
        if (r) rects[id] = { ...r, top: height / 2 - r.height / 2 };
      },
      viewport: () => ({ width: 720, height }),
      cardHeight: () => card,
    };
    return { e, scrolled, setCard: (h: number) => (card = h) };
  }

  it("polls every 300 ms, on resize and on scroll, and stops when told", () => {
    const fn = vi.fn();
    const target = new EventTarget();
    const stop = trackLoop(fn, target);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(299);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(2);
    target.dispatchEvent(new Event("resize"));
    target.dispatchEvent(new Event("scroll"));
    expect(fn).toHaveBeenCalledTimes(4);
    stop();
    vi.advanceTimersByTime(3000);
    target.dispatchEvent(new Event("resize"));
    expect(fn).toHaveBeenCalledTimes(4);
  });

  it("finds an element on a tab that becomes visible within one tick", () => {
    const rects: Record<string, Rect | null> = { "enc-lead": null };
    const { e } = env(rects);
    const tracker = new TargetTracker(e);
    let last: ReturnType<TargetTracker["track"]> = null;
    const stop = trackLoop(() => (last = tracker.track("enc-lead")), new EventTarget());
    vi.advanceTimersByTime(900);
    expect(last).toBeNull();
    rects["enc-lead"] = { left: 20, top: 120, width: 600, height: 40 };
    vi.advanceTimersByTime(300);
    expect(last).toEqual({ rect: rects["enc-lead"], cardHeight: 150, width: 720, height: 560 });
    stop();
  });

  it("scrolls a new step's element into the middle once when it lies partly outside the window", () => {
    const rects: Record<string, Rect | null> = {
      "qc-checks": { left: 20, top: 900, width: 600, height: 30 },
      "qc-export": { left: 600, top: 10, width: 80, height: 32 },
    };
    const { e, scrolled, setCard } = env(rects);
    const tracker = new TargetTracker(e);
    expect(tracker.track("qc-checks")?.rect.top).toBe(265);
    expect(scrolled).toEqual(["qc-checks"]);
    // The user scrolls it away again: the tutorial follows without pulling it back.
    rects["qc-checks"] = { left: 20, top: -200, width: 600, height: 30 };
    setCard(212);
    expect(tracker.track("qc-checks")).toMatchObject({ rect: { top: -200 }, cardHeight: 212 });
    expect(tracker.track("qc-export")?.rect.top).toBe(10);
    expect(scrolled).toEqual(["qc-checks"]);
    expect(tracker.track(null)).toBeNull();
  });
});

describe("a tracking that changed", () => {
  const base = { rect: { left: 10, top: 20, width: 100, height: 30 }, cardHeight: 150, width: 880, height: 780 };
  it.each([
    ["the same places", base, true],
    ["the element moved", { ...base, rect: { ...base.rect, top: 21 } }, false],
    ["the element grew", { ...base, rect: { ...base.rect, width: 101 } }, false],
    ["the card was measured", { ...base, cardHeight: 162 }, false],
    ["the window was resized", { ...base, height: 560 }, false],
    ["nothing is tracked any more", null, false],
  ])("%s: same %s", (_, other, same) => {
    expect(sameTracked(base, { ...base, rect: { ...base.rect } })).toBe(true);
    expect(sameTracked(base, other)).toBe(same);
  });
  it("holds two empty trackings the same", () => expect(sameTracked(null, null)).toBe(true));
});

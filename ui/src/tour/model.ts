// The interactive tutorial's steps and its pure rules: which steps the page's current facts
// keep, re-synchronising a stored state with that list, advancing, and where the highlight,
// the card, the finger and the four masks go for a target rectangle.
import type { Key } from "../i18n/en";
import type { TourState } from "../lib/storage";

export type { TourState };

/** What the tutorial reads of the page. */
export interface TourFacts {
  /** The QC tab holds an analysis or batch rows. */
  hasAnalysis: boolean;
  busy: boolean;
  tab: string;
  hasLoudness: boolean;
  /** The result card shows a dialnorm meter. */
  hasDialnorm: boolean;
  hasDownmix: boolean;
  /** The result card shows the stereo-reference row (not an IAMF stream). */
  hasStereoRow: boolean;
  hasEncodeResult: boolean;
  hasPlan: boolean;
}

export const NO_FACTS: TourFacts = {
  hasAnalysis: false,
  busy: false,
  tab: "qc",
  hasLoudness: false,
  hasDialnorm: false,
  hasDownmix: false,
  hasStereoRow: true,
  hasEncodeResult: false,
  hasPlan: false,
};

export type StepKind = "action" | "info" | "center";

interface StepDef {
  id: string;
  /** The string-table stem: "tour.{stem}.title" and "tour.{stem}.body". */
  stem: string;
  kind: StepKind;
  /** Left out of the list while this does not hold. */
  when?: (f: TourFacts) => boolean;
  /** An info step that is a centre card while this does not hold. */
  anchoredWhen?: (f: TourFacts) => boolean;
  /** What that card says makes its part appear; by default, a result to show. */
  appearsWith?: "plan";
  /** An action step advances by itself once this holds. */
  done?: (f: TourFacts) => boolean;
}

const STEP_DEFS: StepDef[] = [
  { id: "qc-open", stem: "qcOpen", kind: "action", done: (f) => f.hasAnalysis },
  { id: "qc-spec", stem: "qcSpec", kind: "info" },
  { id: "qc-verdict", stem: "qcVerdict", kind: "info" },
  { id: "qc-facts", stem: "qcFacts", kind: "info" },
  { id: "qc-stereo", stem: "qcStereo", kind: "info", when: (f) => f.hasStereoRow },
  { id: "qc-loudness", stem: "qcLoudness", kind: "info", when: (f) => f.hasLoudness },
  { id: "qc-dialnorm", stem: "qcDialnorm", kind: "info", when: (f) => f.hasDialnorm },
  { id: "qc-downmix", stem: "qcDownmix", kind: "info", when: (f) => f.hasDownmix },
  { id: "qc-checks", stem: "qcChecks", kind: "info" },
  { id: "qc-export", stem: "qcExport", kind: "info" },
  { id: "tab-encode", stem: "tabEncode", kind: "action", done: (f) => f.tab === "encode" },
  { id: "enc-lead", stem: "encLead", kind: "info" },
  { id: "enc-adm", stem: "encAdm", kind: "info" },
  { id: "enc-encoded", stem: "encEncoded", kind: "info" },
  { id: "enc-endpoint", stem: "encEndpoint", kind: "info" },
  { id: "enc-start", stem: "encStart", kind: "info" },
  { id: "enc-results", stem: "encResults", kind: "info", anchoredWhen: (f) => f.hasEncodeResult },
  { id: "tab-ship", stem: "tabShip", kind: "action", done: (f) => f.tab === "ship" },
  { id: "ship-source", stem: "shipSource", kind: "info" },
  { id: "ship-profile", stem: "shipProfile", kind: "info" },
  { id: "ship-fields", stem: "shipFields", kind: "info" },
  { id: "ship-damf", stem: "shipDamf", kind: "info" },
  { id: "ship-dest", stem: "shipDest", kind: "info" },
  { id: "ship-preview", stem: "shipPreview", kind: "info" },
  { id: "ship-entries", stem: "shipEntries", kind: "info", anchoredWhen: (f) => f.hasPlan, appearsWith: "plan" },
  { id: "ship-blockers", stem: "shipBlockers", kind: "info", anchoredWhen: (f) => f.hasPlan, appearsWith: "plan" },
  { id: "ship-write", stem: "shipWrite", kind: "info", anchoredWhen: (f) => f.hasPlan, appearsWith: "plan" },
  { id: "ship-verify", stem: "shipVerify", kind: "center" },
];

/**
 * Whether the list is settled: until a file is analysed, the steps its result card keeps or
 * leaves (loudness, dialnorm, downmix) are unknown, so no count of the steps is given.
 */
export function countKnown(f: TourFacts): boolean {
  return f.hasAnalysis;
}

/** Every step id in order, conditions ignored. */
export const ALL_STEP_IDS: readonly string[] = STEP_DEFS.map((d) => d.id);

export interface TourStep {
  id: string;
  /**
   * The tab whose screen holds what the step points at; null for the steps that ask the
   * user to change tab (their target, a tab button, is on every tab).
   */
  tab: "qc" | "encode" | "ship" | null;
  kind: StepKind;
  titleKey: Key;
  bodyKey: Key;
  /** For an action step: its condition is met. */
  met: boolean;
  /**
   * What the step points at is not on the page (no plan, no encode result): its card explains
   * instead, and says what makes it appear.
   */
  absent: boolean;
  absentKey: Key;
}

const STEP_TABS = { qc: "qc", enc: "encode", ship: "ship" } as const;

/** The tab of a step, read from its id's first word. */
function tabOf(id: string): TourStep["tab"] {
  const head = id.split("-")[0];
  return Object.prototype.hasOwnProperty.call(STEP_TABS, head) ? STEP_TABS[head as keyof typeof STEP_TABS] : null;
}

/** The steps the facts keep, each with its kind for these facts. */
export function stepList(f: TourFacts): TourStep[] {
  return STEP_DEFS.filter((d) => !d.when || d.when(f)).map((d) => ({
    id: d.id,
    tab: tabOf(d.id),
    kind: d.anchoredWhen && !d.anchoredWhen(f) ? "center" : d.kind,
    absent: !!d.anchoredWhen && !d.anchoredWhen(f),
    absentKey: d.appearsWith === "plan" ? "tour.absentPlan" : "tour.absent",
    titleKey: `tour.${d.stem}.title` as Key,
    bodyKey: `tour.${d.stem}.body` as Key,
    met: d.done?.(f) ?? false,
  }));
}

export function sameState(a: TourState, b: TourState): boolean {
  return a.done === b.done && a.step === b.step && a.stepId === b.stepId;
}

/** Moves a state to where its step id now sits in the list (or the next step that is left). */
export function resync(s: TourState, list: TourStep[]): TourState {
  if (s.done || s.stepId === undefined || list[s.step]?.id === s.stepId) return s;
  const at = list.findIndex((x) => x.id === s.stepId);
  if (at >= 0) return { done: false, step: at, stepId: s.stepId };
  const from = ALL_STEP_IDS.indexOf(s.stepId);
  if (from >= 0) {
    for (const id of ALL_STEP_IDS.slice(from + 1)) {
      const i = list.findIndex((x) => x.id === id);
      if (i >= 0) return { done: false, step: i, stepId: id };
    }
  }
  return { done: true, step: list.length, stepId: s.stepId };
}

export function advance(s: TourState, list: TourStep[]): TourState {
  const r = resync(s, list);
  if (r.done) return r;
  const next = r.step + 1;
  if (next >= list.length) return { done: true, step: list.length };
  return { done: false, step: next, stepId: list[next].id };
}

/** Re-synchronises and, when the current step is an action whose condition is met, advances. */
export function autoAdvance(s: TourState, list: TourStep[]): TourState {
  const r = resync(s, list);
  if (r.done) return r;
  const step = list[r.step];
  return step?.kind === "action" && step.met ? advance(r, list) : r;
}

/** Where a replay starts: past "open a deliverable" when one is already open. */
export function startState(hasAnalysis: boolean): TourState {
  return hasAnalysis ? { done: false, step: 1, stepId: "qc-spec" } : { done: false, step: 0, stepId: "qc-open" };
}

export function skipState(list: TourStep[]): TourState {
  return { done: true, step: list.length };
}

// ---- geometry ----------------------------------------------------------------------------

export const HIGHLIGHT_MARGIN = 8;
export const FINGER_OFFSET = 46;
export const CARD_WIDTH = 360;
export const WINDOW_MARGIN = 12;
export const TRACK_INTERVAL_MS = 300;
export const CARD_HEIGHT_UNMEASURED = 150;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  /** The highlighted rectangle: the target grown by the margin, clamped to the window. */
  highlight: Rect;
  low: boolean;
  card: { top: number; left: number };
  finger: { glyph: "👇" | "👆"; top: number; left: number };
  /** Above, below, left and right of the highlight. */
  masks: [Rect, Rect, Rect, Rect];
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));

export function placement(target: Rect, cardHeight: number, W: number, H: number): Placement {
  const m = HIGHLIGHT_MARGIN;
  const left = clamp(target.left - m, 0, W);
  const top = clamp(target.top - m, 0, H);
  const right = clamp(target.left + target.width + m, left, W);
  const bottom = clamp(target.top + target.height + m, top, H);
  const cx = (left + right) / 2;
  const low = (top + bottom) / 2 > H / 2;

  const cardTop = clamp(
    low ? top - FINGER_OFFSET - cardHeight - WINDOW_MARGIN : bottom + FINGER_OFFSET,
    WINDOW_MARGIN,
    H - cardHeight - WINDOW_MARGIN,
  );
  const cardLeft = clamp(cx - CARD_WIDTH / 2, WINDOW_MARGIN, W - CARD_WIDTH - WINDOW_MARGIN);
  const fingerTop = clamp(low ? top - FINGER_OFFSET + 4 : bottom + 2, 2, H - FINGER_OFFSET);

  return {
    highlight: { left, top, width: right - left, height: bottom - top },
    low,
    card: { top: cardTop, left: cardLeft },
    finger: { glyph: low ? "👇" : "👆", top: fingerTop, left: cx - 17 },
    masks: [
      { left: 0, top: 0, width: W, height: top },
      { left: 0, top: bottom, width: W, height: H - bottom },
      { left: 0, top, width: left, height: bottom - top },
      { left: right, top, width: W - right, height: bottom - top },
    ],
  };
}

// The tutorial as the frame holds it: its controller over the stored progress, fed the facts
// its steps depend on (what the QC tab shows, the tab on show, and the two facts only the
// Encode and Ship screens know), and its replay for "help-tutorial" (menu, ? button,
// settings).
import type { FileAnalysis } from "../analysis";
import { isNum } from "../lib/format";
import { TourController, type TourStore } from "./controller";
import { resync, type TourFacts } from "./model";

/** What the frame shows, as far as the steps care. */
export interface TourInputs {
  analysis: FileAnalysis | null;
  batchRows: readonly unknown[] | null;
  busy: boolean;
  tab: string;
}

export function tourFacts(i: TourInputs, screens: { hasEncodeResult: boolean; hasPlan: boolean }): TourFacts {
  const a = i.analysis;
  const dialnorm = a?.probe.dbmd?.dialnorm_db;
  return {
    hasAnalysis: a !== null || i.batchRows !== null,
    busy: i.busy,
    tab: i.tab,
    hasLoudness: !!a?.loudness,
    // The card shows the dialnorm only when it is present and not zero.
    hasDialnorm: isNum(dialnorm) && dialnorm !== 0,
    hasDownmix: !!a?.probe.dbmd?.atmos_trims,
    hasStereoRow: a?.probe.container !== "iamf",
    ...screens,
  };
}

function sameFacts(a: TourFacts, b: TourFacts): boolean {
  return (Object.keys(a) as (keyof TourFacts)[]).every((k) => a[k] === b[k]);
}

export class Tour {
  readonly controller: TourController;
  private inputs: TourInputs = { analysis: null, batchRows: null, busy: false, tab: "qc" };
  private screens = { hasEncodeResult: false, hasPlan: false };

  private shownStep: string | null = null;

  constructor(
    store: TourStore,
    private readonly closeSettings: () => void,
    private readonly showTab: (tab: "qc" | "encode" | "ship") => void = () => {},
  ) {
    this.controller = new TourController(store);
    this.controller.subscribe(() => this.followStep());
  }

  /**
   * A step that comes on show brings its tab with it: replayed from the Ship tab, the tour's
   * QC steps would otherwise point at a screen that is hidden, and no card would show. Only a
   * new step moves the user; a tab they open while a step shows stays theirs.
   */
  private followStep(): void {
    // The step as it stands once re-synchronised with the list: a stored index read before
    // the list is known may name another step for a moment.
    const v = this.controller.state;
    const at = v.open && !v.state.done ? resync(v.state, v.list) : null;
    const step = at && !at.done ? (v.list[at.step] ?? null) : null;
    const id = step?.id ?? null;
    if (id === this.shownStep) return;
    this.shownStep = id;
    if (step?.tab && step.tab !== this.inputs.tab) this.showTab(step.tab);
  }

  /** Replay: the settings dialog closes first. */
  start(): void {
    this.closeSettings();
    this.controller.start();
  }

  /** The Encode screen shows a result. */
  readonly setEncodeResult = (has: boolean): void => {
    this.screens = { ...this.screens, hasEncodeResult: has };
    this.feed();
  };

  /** The Ship screen holds a plan. */
  readonly setPlan = (has: boolean): void => {
    this.screens = { ...this.screens, hasPlan: has };
    this.feed();
  };

  follow(inputs: TourInputs): void {
    this.inputs = inputs;
    this.feed();
  }

  /** Only a change of facts reaches the controller: its steps and progress depend on nothing else. */
  private feed(): void {
    const facts = tourFacts(this.inputs, this.screens);
    if (!sameFacts(facts, this.controller.state.facts)) this.controller.setFacts(facts);
  }
}

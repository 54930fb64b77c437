// One tutorial per frame state: its controller over the stored progress, the two facts that
// only the Encode and Ship screens know, and "help-tutorial" (menu, ? button, settings) as
// its replay.
import { createSignal, type Accessor, type Setter } from "solid-js";
import type { AppState } from "../frame/store";
import { isNum } from "../lib/format";
import { KEYS, readTour, write } from "../lib/storage";
import { TourController } from "./controller";
import type { TourFacts } from "./model";

export interface Tour {
  controller: TourController;
  hasEncodeResult: Accessor<boolean>;
  setEncodeResult: Setter<boolean>;
  hasPlan: Accessor<boolean>;
  setPlan: Setter<boolean>;
  /** Replay: the settings dialog closes first. */
  start(): void;
  facts(): TourFacts;
}

const tours = new WeakMap<AppState, Tour>();

export function tourOf(app: AppState): Tour {
  const existing = tours.get(app);
  if (existing) return existing;
  const controller = new TourController({
    read: () => readTour(),
    write: (s) => write(KEYS.tour, s ? JSON.stringify(s) : null),
  });
  const [hasEncodeResult, setEncodeResult] = createSignal(false);
  const [hasPlan, setPlan] = createSignal(false);
  const tour: Tour = {
    controller,
    hasEncodeResult,
    setEncodeResult,
    hasPlan,
    setPlan,
    start() {
      app.setSettingsOpen(false);
      controller.start();
    },
    facts() {
      const a = app.analysis();
      const dialnorm = a?.probe.dbmd?.dialnorm_db;
      return {
        hasAnalysis: a !== null || app.batchRows() !== null,
        busy: app.busy(),
        tab: app.tab(),
        hasLoudness: !!a?.loudness,
        // The card shows the dialnorm only when it is present and not zero.
        hasDialnorm: isNum(dialnorm) && dialnorm !== 0,
        hasDownmix: !!a?.probe.dbmd?.atmos_trims,
        hasStereoRow: a?.probe.container !== "iamf",
        hasEncodeResult: hasEncodeResult(),
        hasPlan: hasPlan(),
      };
    },
  };
  app.menuHandlers["help-tutorial"] = () => tour.start();
  tours.set(app, tour);
  return tour;
}

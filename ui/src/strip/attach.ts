// Creates the strip flow for the frame's state and hooks it into the frame: the frame clears
// the notice and offers the button again through the hooks it calls on checks, batches,
// drops and going home.
import { createEffect, createRoot } from "solid-js";
import type { AppState } from "../frame/store";
import { StripFlow, type StripClient } from "./flow";

const flows = new WeakMap<AppState, StripFlow>();

export function attachStripFlow(app: AppState, client: StripClient): StripFlow {
  const existing = flows.get(app);
  if (existing) return existing;
  const flow = new StripFlow({
    currentPath: app.currentPath,
    qcVisible: () => app.tab() === "qc",
    analysisShown: () => app.analysis() !== null,
    counter: { current: () => app.counter.current(), next: () => app.counter.next() },
    whenNoDialogs: () =>
      new Promise<void>((resolve) =>
        createRoot((dispose) =>
          createEffect(() => {
            if (app.openDialogs() === 0) {
              resolve();
              queueMicrotask(dispose);
            }
          }),
        ),
      ),
    checkFile: (path, opts) => app.checkFile(path, opts),
    saveDialog: (options) => client.saveDialog(options),
    stripPlan: (path) => client.plan(path),
    stripSilentObjects: (path, out) => client.silentObjects(path, out),
  });
  app.strip.clearNotice = () => flow.clearNotice();
  app.strip.unhide = (path) => flow.unhide(path);
  flows.set(app, flow);
  return flow;
}

export function stripFlowOf(app: AppState): StripFlow | undefined {
  return flows.get(app);
}

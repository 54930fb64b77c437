// The settings facilities for the frame: the background, the update checks and the problem
// report, bound to the back end, local storage and the string table. They live as long as
// the page; the frame's menu table sends "report-problem" and "check-updates" here.
import { createSignal, type Accessor } from "solid-js";
import type { DialogFilter } from "../shell";
import { lang, t } from "../i18n";
import { KEYS, readBgStrength, readUpdateAuto, readUpdateLast, readUpdateSkip, write } from "../lib/storage";
import { BackgroundController } from "./background";
import type { SettingsClient } from "./client";
import { newReportId, reportProblem } from "./report";
import { UpdateController } from "./update";

export interface Settings {
  background: BackgroundController;
  updates: UpdateController;
  updateAuto(): boolean;
  setUpdateAuto(auto: boolean): void;
  reportProblem(): Promise<unknown>;
  /**
   * The problem report's draft when no mail program took it, shown in the page's own box
   * (a browser prompt would be titled with the page's address and cut the text to a line).
   */
  draft: Accessor<ReportDraftBox | null>;
  closeDraft(): void;
  /** Loads the picture and starts the update timers; returns what stops them. */
  start(): () => void;
}

export interface ReportDraftBox {
  message: string;
  text: string;
}

export function createSettings(client: SettingsClient, pickFile: (filters: DialogFilter[]) => Promise<string | null>): Settings {
  const background = new BackgroundController(
    {
      ...client.background,
      pick: (filter) => pickFile([filter]),
    },
    { read: () => readBgStrength(), write: (s) => write(KEYS.bgStrength, s === "balanced" ? null : s) },
    () => t("settings.backgroundFilter"),
  );

  const updates = new UpdateController(
    client.updates,
    {
      auto: () => readUpdateAuto(),
      last: () => readUpdateLast(),
      setLast: (ms) => write(KEYS.updateLast, String(Math.floor(ms))),
      skipped: () => readUpdateSkip(),
      setSkipped: (v) => write(KEYS.updateSkip, v),
    },
  );

  const [draft, setDraft] = createSignal<ReportDraftBox | null>(null);
  const settings: Settings = {
    draft,
    closeDraft: () => setDraft(null),
    background,
    updates,
    updateAuto: () => readUpdateAuto(),
    setUpdateAuto: (auto) => write(KEYS.updateAuto, auto ? "1" : "0"),
    reportProblem: () =>
      reportProblem({
        ...client.report,
        lang: () => lang(),
        reportId: () => newReportId(),
        t,
        copy: (text) => navigator.clipboard.writeText(text),
        prompt: (message, text) => setDraft({ message, text }),
      }),
    start() {
      void background.load();
      return updates.start();
    },
  };
  return settings;
}

// Update checks and installs: the automatic timers, the skipped version and the update
// strip's state. Plain TypeScript over an injected client, preferences and clock, so the
// timing rules run under fake timers in the unit tests.
import type { Key } from "../i18n/en";
import { errorKind, errorRunning, errorText, type Unlisten } from "../shell";
import { Observable } from "../lib/observable";
import { isStopped } from "../lib/runs";

/** The first automatic test after start, then one every hour; a check is due after a day. */
export const FIRST_TEST_MS = 8_000;
export const TEST_EVERY_MS = 3_600_000;
export const DUE_AFTER_MS = 86_400_000;
/** How long "is the latest version" stays up. */
export const UP_TO_DATE_MS = 6_000;

export interface UpdateAnswer {
  available: boolean;
  version: string | null;
  currentVersion: string;
  notes: string | null;
}

export type StripState = "available" | "installing" | "uptodate" | "unreachable" | "error" | "notStarted";
export type ErrorKind = "generic" | "busy" | "readonly";

export interface UpdateState {
  answer: UpdateAnswer | null;
  strip: StripState | null;
  /** Download progress 0…1 while installing, or null while unknown. */
  fraction: number | null;
  errorKind: ErrorKind;
  /** The back end's reason for a failed install, or what this start says of an update
   * that could not start: shown as text in a details line. */
  detail: string | null;
  /** For a refusal because work runs: the tabs whose work it is. */
  busy: BusyTab[];
  checking: boolean;
  installs: number;
}

export interface UpdateClient {
  /** An automatic check is not offered a release that failed to start here before. */
  check(automatic: boolean): Promise<unknown>;
  install(version: string): Promise<unknown>;
  /** Stops the download of the install that runs. */
  cancel(): Promise<unknown>;
  /** What this start says of an update that could not start (a text), or null. */
  notice(): Promise<unknown>;
  onProgress(cb: (payload: unknown) => void): Promise<Unlisten>;
}

export interface UpdatePrefs {
  auto(): boolean;
  last(): number;
  setLast(ms: number): void;
  skipped(): string | null;
  setSkipped(version: string | null): void;
}

/** Automatic checks only; a last check in the future (a clock set back) counts as due. */
export function isDue(auto: boolean, last: number, now: number): boolean {
  return auto && (now - last >= DUE_AFTER_MS || last > now);
}

/** The reason of a failed install as the details line shows it: one short line. */
export function detailOf(text: string): string | null {
  const line = text.replace(/\s+/g, " ").trim();
  if (line === "") return null;
  return line.length > 300 ? line.slice(0, 299) + "…" : line;
}

/** The tabs whose work runs, as the page names them. */
export type BusyTab = "qc" | "encode" | "ship" | "stereo" | "album";

// The commands a tab's work runs in the back end, by the start of their names; a command of
// no tab (a background picture being read) is work all the same, only not named.
const TAB_OF_COMMAND: [RegExp, BusyTab][] = [
  [/^(check_file|batch_dir|export_report|export_batch_report|strip_)/, "qc"],
  [/^encode_/, "encode"],
  [/^ship_/, "ship"],
  [/^(stereo_|export_stereo_report)/, "stereo"],
  [/^(album_|export_album_report)/, "album"],
];

/**
 * The tabs whose work a busy refusal names (the commands at work it lists), once each, in the
 * tab bar's order; none when it names no command of a tab.
 */
export function busyTabs(e: unknown): BusyTab[] {
  const tabs = new Set<BusyTab>();
  for (const command of errorRunning(e)) {
    const tab = TAB_OF_COMMAND.find(([re]) => re.test(command))?.[1];
    if (tab) tabs.add(tab);
  }
  return (["qc", "encode", "ship", "stereo", "album"] as const).filter((t) => tabs.has(t));
}

/**
 * What a rejected install means for the strip, by the kind the back end gives it: work that
 * runs ("busy"), a copy that cannot update itself where it lies ("read_only"); any other
 * failure is shown as one the website's download gets round.
 */
export const INSTALL_KINDS = new Map<string, ErrorKind>([
  ["busy", "busy"],
  ["read_only", "readonly"],
]);

export function installErrorKind(e: unknown): ErrorKind {
  return INSTALL_KINDS.get(errorKind(e) ?? "") ?? "generic";
}

/** The strip's sentence for each way an install fails. */
export const ERROR_KEYS: Record<ErrorKind, Key> = {
  busy: "update.errBusy",
  readonly: "update.errReadonly",
  generic: "update.errGeneric",
};

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

/** The fields the page reads of a check's answer; anything else is left behind. */
export function readAnswer(v: unknown): UpdateAnswer {
  const o = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
  return {
    available: o.available === true,
    version: text(o.version),
    currentVersion: text(o.currentVersion) ?? "",
    notes: text(o.notes),
  };
}

/** downloaded / total, at most 1; null when the total is 0 or missing. */
export function progressOf(payload: unknown): number | null {
  const o = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
  const { downloaded, total } = o;
  if (typeof total !== "number" || !(total > 0) || typeof downloaded !== "number" || !Number.isFinite(downloaded))
    return null;
  return Math.min(1, Math.max(0, downloaded / total));
}

export class UpdateController extends Observable<UpdateState> {
  private upToDateShown = 0;

  constructor(
    private readonly client: UpdateClient,
    private readonly prefs: UpdatePrefs,
    private readonly now: () => number = Date.now,
  ) {
    super({ answer: null, strip: null, fraction: null, errorKind: "generic", detail: null, busy: [], checking: false, installs: 0 });
  }

  /** Starts the automatic tests and the progress subscription; returns what stops them. */
  start(): () => void {
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      this.automaticTest();
      interval = setInterval(() => this.automaticTest(), TEST_EVERY_MS);
    }, FIRST_TEST_MS);
    let off: Unlisten | undefined;
    let stopped = false;
    void this.client
      .onProgress((p) => {
        if (this.state.strip === "installing") this.update({ fraction: progressOf(p) });
      })
      .then((u) => (stopped ? u() : (off = u)));
    void this.showNotice();
    return () => {
      stopped = true;
      clearTimeout(first);
      if (interval !== undefined) clearInterval(interval);
      off?.();
    };
  }

  /** An update that could not start at the last start: the release before it runs again. */
  async showNotice(): Promise<void> {
    try {
      const notice = await this.client.notice();
      if (typeof notice === "string" && notice !== "" && this.state.strip === null)
        this.update({ strip: "notStarted", detail: detailOf(notice) });
    } catch {
      // A back end without the command has nothing to say.
    }
  }

  /** One tick of the timers: a check when one is due. */
  automaticTest(): void {
    if (isDue(this.prefs.auto(), this.prefs.last(), this.now())) void this.check(false);
  }

  async check(manual: boolean): Promise<void> {
    const s = this.state;
    if (s.checking || s.strip === "installing") return;
    // An automatic check leaves what the strip says until the user has dealt with it.
    if (!manual && (s.strip === "available" || s.strip === "error" || s.strip === "notStarted")) return;
    const installs = s.installs;
    this.prefs.setLast(this.now());
    this.update(manual ? { checking: true, strip: null } : { checking: true });
    const voided = () => this.state.installs !== installs || this.state.strip === "installing";
    try {
      const answer = readAnswer(await this.client.check(!manual));
      if (voided()) return;
      if (answer.available && answer.version && (manual || answer.version !== this.prefs.skipped())) {
        this.update({ answer, strip: "available" });
      } else if (manual) {
        this.update({ answer, strip: "uptodate" });
        const shown = ++this.upToDateShown;
        setTimeout(() => {
          if (this.state.strip === "uptodate" && this.upToDateShown === shown) this.update({ strip: null });
        }, UP_TO_DATE_MS);
      }
    } catch {
      if (!voided() && manual) this.update({ strip: "unreachable" });
    } finally {
      this.update({ checking: false });
    }
  }

  async install(): Promise<void> {
    const version = this.state.answer?.version ?? "";
    this.update({ installs: this.state.installs + 1, fraction: null, detail: null, strip: "installing" });
    try {
      await this.client.install(version);
      // The program restarts into the new version; nothing more to show.
    } catch (e) {
      const text = errorText(e);
      // A cancelled download leaves the offer as it was.
      if (isStopped(e)) this.update({ strip: this.state.answer?.version ? "available" : null, fraction: null });
      else this.update({ errorKind: installErrorKind(e), detail: detailOf(text), busy: busyTabs(e), strip: "error" });
    }
  }

  /** Cancel, while the install downloads. */
  cancel(): void {
    if (this.state.strip === "installing") void this.client.cancel().catch(() => {});
  }

  skip(): void {
    this.prefs.setSkipped(this.state.answer?.version ?? null);
    this.update({ strip: null });
  }

  dismiss(): void {
    if (this.state.strip !== "installing") this.update({ strip: null });
  }
}

// The silent-object strip flow: plan, save dialog, write and verify by the back end, then a
// check of the new master, with its progress on the button and its outcome in a notice. It
// belongs to the frame's state so that it survives switching tabs. No page code here.
import { labelled, t, type Key } from "../i18n";
import FAILURE_KINDS from "../lib/failure_kinds.json";
import { fixed, isNum } from "../lib/format";
import { errorKind, errorText } from "../shell";
import { sizeChange } from "../lib/sizes";
import type { CheckOutcome } from "../state/qc";
import { Observable } from "../lib/observable";

export interface KeptTrack {
  track: number;
  kind: "linked" | "spanning" | "complex" | "level" | "diffuse" | "sum" | string;
  worst_dbfs?: number | null;
  [key: string]: unknown;
}

export interface StripPlan {
  removable: number[];
  kept: KeptTrack[];
}

export interface StripResult {
  removed_objects: unknown[];
  bytes_before: number;
  bytes_after: number;
  output: string;
  kept: KeptTrack[];
}

/** What the flow asks of the back end and the window, as the frame hands it over. */
export interface StripClient {
  plan(path: string): Promise<StripPlan>;
  silentObjects(path: string, out: string): Promise<StripResult>;
  saveDialog(options: SaveOptions): Promise<string | null>;
}

type SaveOptions = { title: string; defaultPath: string; filters: { name: string; extensions: string[] }[] };

/** What the flow needs of the frame and the back end. */
export interface StripEnv {
  currentPath(): string | null;
  qcVisible(): boolean;
  analysisShown(): boolean;
  counter: { current(): number; next(): number };
  /** Resolves once no dialog of the frame is open. */
  whenNoDialogs(): Promise<void>;
  checkFile(path: string, opts: { reservation?: number; keepBatch?: boolean }): Promise<CheckOutcome>;
  saveDialog(opts: SaveOptions): Promise<string | null>;
  stripPlan(path: string): Promise<StripPlan>;
  stripSilentObjects(path: string, out: string): Promise<StripResult>;
}

export interface StripNotice {
  about: string;
  inline: string;
  error: boolean;
  text: string;
  saved?: { output: string; away: string; here: string; failed: string; checkFailed: boolean };
  /** The back end's own text behind a notice in the page's words, shown as its tooltip. */
  detail?: string;
}

export type StripPhase = "checking" | "saving" | "writing";

export interface StripState {
  target: string | null;
  phase: StripPhase | null;
  notice: StripNotice | null;
  hidden: ReadonlySet<string>;
}

/** "_nosilent" before the extension of the file name, or "_nosilent.wav" when it has none. */
export function defaultOutput(path: string): string {
  const sep = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  return dot > sep ? `${path.slice(0, dot)}_nosilent${path.slice(dot)}` : `${path}_nosilent.wav`;
}

/**
 * The refusals of a strip that the page words by their kind; others keep the back end's text. A
 * stop is told by the stop, not by a sentence of its own.
 */
const REFUSALS = new Map<string, Key>(
  FAILURE_KINDS.strip.filter((k) => k.word !== "cancelled").map((k) => [k.word, `strip.refusal.${k.word}` as Key]),
);

/**
 * The notice of a strip that was refused: in the page's words when the refusal carries a kind
 * the page knows, with the back end's text (the system call and its answer) as its detail;
 * else the back end's text after the page's lead-in.
 */
export function refusalNotice(e: unknown): { text: string; detail?: string } {
  const key = REFUSALS.get(errorKind(e) ?? "");
  if (!key) return { text: t("strip.failed", { error: errorText(e) }) };
  return { text: t("strip.refused", { why: t(key) }), detail: errorText(e) };
}

// A notice's texts are read each time it is shown, in the language of the moment: one shown
// in English reads German once the user switches (the getters below, never a copied text).

function refusedNotice(target: string, e: unknown): StripNotice {
  return {
    about: target,
    inline: target,
    error: true,
    get text() {
      return refusalNotice(e).text;
    },
    get detail() {
      return refusalNotice(e).detail;
    },
  };
}

function savedNotice(target: string, result: StripResult, output: string, checkFailed: boolean): StripNotice {
  return {
    about: target,
    inline: output,
    error: false,
    get text() {
      return savedTexts(result, output).text;
    },
    saved: {
      output,
      checkFailed,
      get away() {
        return savedTexts(result, output).away;
      },
      get here() {
        return savedTexts(result, output).here;
      },
      get failed() {
        return savedTexts(result, output).failed;
      },
    },
  };
}

function components(path: string): string[] {
  return path.split(/[\\/]+/).filter((c) => c !== "");
}

/**
 * How a path is named in notices and on the button: its last component; its last two when
 * the current file is another one with the same last component; the whole path when those
 * are the same too.
 */
export function displayName(path: string, current: string | null): string {
  const mine = components(path);
  const join = (parts: string[]) => parts.join(path.includes("\\") && !path.includes("/") ? "\\" : "/");
  const last = mine.slice(-1);
  if (!current || current === path) return join(last);
  const theirs = components(current);
  if (theirs[theirs.length - 1] !== last[0]) return join(last);
  const two = mine.slice(-2);
  if (two.join("\0") !== theirs.slice(-2).join("\0")) return join(two);
  return path;
}

export class StripFlow extends Observable<StripState> {
  constructor(private readonly env: StripEnv) {
    super({ target: null, phase: null, notice: null, hidden: new Set() });
  }

  get running(): boolean {
    return this.state.target !== null;
  }

  /** The button is offered for a file until nothing of it can be removed. */
  offered(path: string | null): boolean {
    return !!path && !this.state.hidden.has(path);
  }

  clearNotice(): void {
    if (this.state.notice) this.update({ notice: null });
  }

  unhide(path: string): void {
    if (!this.state.hidden.has(path)) return;
    const hidden = new Set(this.state.hidden);
    hidden.delete(path);
    this.update({ hidden });
  }

  private hide(path: string): void {
    if (this.state.hidden.has(path)) return;
    this.update({ hidden: new Set(this.state.hidden).add(path) });
  }

  /** Whether the notice shows inline under the check list rather than in the strip. */
  inline(notice: StripNotice | null = this.state.notice): boolean {
    return !!notice && this.env.qcVisible() && this.env.analysisShown() && notice.inline === this.env.currentPath();
  }

  /** The notice strip's text, or null while the notice shows inline or there is none. */
  stripText(): string | null {
    const n = this.state.notice;
    if (!n || this.inline(n)) return null;
    const current = this.env.currentPath();
    let body = n.text;
    if (n.saved) body = current !== n.saved.output ? n.saved.away : n.saved.checkFailed ? n.saved.failed : n.saved.here;
    return labelled(displayName(n.about, current), body);
  }

  async start(): Promise<void> {
    const target = this.env.currentPath();
    if (!target || this.running) return;
    const n0 = this.state.notice;
    this.update({
      target,
      phase: "checking",
      notice: n0 && (n0.about === target || n0.inline === target) ? null : n0,
    });
    const reservation = this.env.counter.current();
    const relevant = () =>
      this.env.counter.current() === reservation &&
      this.env.qcVisible() &&
      this.env.currentPath() === target &&
      this.env.analysisShown();

    try {
      const plan = await this.env.stripPlan(target);
      await this.env.whenNoDialogs();
      if (!relevant()) return;
      const removable = plan?.removable ?? [];
      const kept = plan?.kept ?? [];
      if (removable.length === 0 && kept.length === 0) {
        this.finish();
        void this.env.checkFile(target, { keepBatch: true });
        return;
      }
      if (removable.length === 0) {
        this.hide(target);
        this.update({
          notice: {
            about: target,
            inline: target,
            error: false,
            get text() {
              return t("strip.nothing", { n: kept.length, list: keptList(kept) });
            },
          },
        });
        return;
      }

      this.update({ phase: "saving" });
      const out = await this.env.saveDialog({
        title: t("strip.saveTitle"),
        defaultPath: defaultOutput(target),
        filters: [{ name: "ADM BWF", extensions: ["wav"] }],
      });
      if (!out) return;

      this.update({ phase: "writing" });
      const result = await this.env.stripSilentObjects(target, out);
      const output = result.output || out;
      this.finish();
      await this.env.whenNoDialogs();
      const notice = savedNotice(target, result, output, false);
      const keptSome = (result.kept ?? []).length > 0;
      if (!relevant()) {
        this.update({ notice });
        if (keptSome) this.hide(output);
        return;
      }
      const reservationOut = this.env.counter.next();
      this.update({ notice });
      const check = this.env.checkFile(output, { reservation: reservationOut, keepBatch: true });
      // The check offers the button again for its file; a master that kept tracks has none.
      if (keptSome) this.hide(output);
      const outcome = await check;
      if (outcome === "failed" && this.state.notice === notice) {
        this.update({ notice: savedNotice(target, result, output, true) });
      }
    } catch (e) {
      this.finish();
      await this.env.whenNoDialogs();
      this.update({ notice: refusedNotice(target, e) });
    } finally {
      this.finish();
    }
  }

  private finish(): void {
    if (this.state.target !== null) this.update({ target: null, phase: null });
  }
}

/**
 * A kept track's worst level with one decimal; a level that would read −100.0 without being
 * exactly −100 gets two, so it is not mistaken for the floor.
 */
export function worstText(v: number | null | undefined): string {
  if (!isNum(v)) return "";
  const one = fixed(v, 1);
  return one === fixed(-100, 1) && v !== -100 ? fixed(v, 2) : one;
}

/** "track 3 (linked to other objects), track 5 (−62.4 dBFS with its ADM gain)". */
export function keptList(kept: KeptTrack[]): string {
  return kept
    .map((k) => {
      const key = WHY.get(k.kind);
      const why = key ? t(key, { worst: worstText(k.worst_dbfs) }) : String(k.kind);
      return t("strip.track", { n: k.track, why });
    })
    .join(t("strip.sep"));
}

const WHY = new Map<string, Key>([
  ["linked", "strip.why.linked"],
  ["spanning", "strip.why.spanning"],
  ["complex", "strip.why.complex"],
  ["level", "strip.why.level"],
  ["diffuse", "strip.why.diffuse"],
  ["sum", "strip.why.sum"],
]);

function sizesOf(result: StripResult): { before: string; after: string } {
  const [before, after] = sizeChange(result.bytes_before, result.bytes_after);
  return { before, after };
}

function savedTexts(result: StripResult, output: string) {
  const kept = result.kept ?? [];
  const vars = {
    n: Array.isArray(result.removed_objects) ? result.removed_objects.length : 0,
    ...sizesOf(result),
    output,
  };
  const suffix = kept.length > 0 ? " " + t("strip.kept", { n: kept.length, list: keptList(kept) }) : "";
  return {
    text: t("strip.done", vars) + suffix,
    away: t("strip.doneElsewhere", vars) + suffix,
    here: t("strip.saved", vars) + suffix,
    failed: t("strip.doneCheckFailed", vars) + suffix,
  };
}

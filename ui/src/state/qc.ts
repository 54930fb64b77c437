// The QC tab's state and its actions: the target list, checking a file, analysing a folder,
// a drop meant for the QC tab, the references a check is made with, going home and the
// report export. Plain TypeScript over an injected client, so it runs and is tested without
// a page. A request counter decides which answer still counts: every new request moves it
// on, and an answer whose reservation is no longer current is dropped.
import type { BatchEntry, FileAnalysis } from "../analysis";
import { labelled, lang, t } from "../i18n";
import { RequestCounter } from "../lib/counter";
import { fileName } from "../lib/paths";
import { keepSelected, sortSpecs, type SpecListRow } from "../lib/specs";
import { fileErrorText, isNotAnalysed } from "../lib/fileErrors";
import { LivenessWatch, QUICK_MS, STALL_MS, batchProgress, checkProgress, withinTime, type RunProgress } from "../lib/watchdog";
import { errorText, type DialogFilter, type Unlisten } from "../shell";
import { isStopped, makeId } from "../lib/runs";
import { batchFolder, leftByStop } from "./batch";
import { Observable } from "../lib/observable";
import { writeAndOpen } from "../lib/reportExport";

/** The references a check or a file's report is made with; null sends none. */
export interface CheckArgs {
  path: string;
  spec: string;
  stereoRef: string | null;
  rendererReport: string | null;
}

export interface QcClient {
  listSpecs(): Promise<SpecListRow[]>;
  /**
   * Rejects when the answer is no analysis of a file: the card reads its probe everywhere.
   * `runId` names the run for cancelCheck.
   */
  checkFile(args: CheckArgs, runId?: string): Promise<FileAnalysis>;
  /** A stopped batch answers every file: those it did not finish stand as "stopped". */
  batchDir(dir: string, spec: string, runId?: string): Promise<BatchEntry[]>;
  /**
   * Stops the check or batch started with this run id before its next block or file; a check
   * then answers a stop (the kind "cancelled"), a batch every file, those the stop left standing
   * as "stopped". True when such a run was going.
   */
  cancelCheck(runId: string): Promise<unknown>;
  /** True only for a folder; a missing path is no error. */
  pathIsDir(path: string): Promise<boolean>;
  /** The path of the written report. */
  exportReport(args: CheckArgs): Promise<string>;
  /** `partial`: the report of a stopped batch, holding only the files it finished. */
  exportBatchReport(dir: string, spec: string, partial: boolean): Promise<string>;
  /** `{done_bytes, total_bytes}` while a check runs. */
  onCheckProgress(cb: (payload: unknown) => void): Promise<Unlisten>;
  /** `{done, total, current}` while a batch runs. */
  onBatchProgress(cb: (payload: unknown) => void): Promise<Unlisten>;
}

/** What the QC tab needs of the window: its choosers and opening a written report. */
export interface QcWindow {
  pickFile(filters: DialogFilter[]): Promise<string | null>;
  pickFolder(): Promise<string | null>;
  openPath(path: string): Promise<unknown>;
}

export interface StripHooks {
  /** A check or batch without a reservation, going home, a drop, opening a row: the strip notice goes. */
  clearNotice(): void;
  /** The strip button is offered again for a path when its check starts or a batch lists it. */
  unhide(path: string): void;
}

export type CheckOutcome = "shown" | "dropped" | "failed";

/** The references the shown analysis was made with. */
export interface UsedRefs {
  stereoRef: string | null;
  rendererReport: string | null;
}

export interface QcState {
  specs: SpecListRow[];
  selectedSpec: string;
  currentPath: string | null;
  /** The name of the file or folder the latest check or batch was started on, for the lines that name it. */
  runName: string | null;
  analysis: FileAnalysis | null;
  batchRows: BatchEntry[] | null;
  busy: boolean;
  error: string | null;
  /** A neutral line: a run the user stopped, or a file this build does not analyse. */
  note: string | null;
  /** Progress of the running check or batch. */
  progress: RunProgress | null;
  /** A re-check keeps the result or table on screen until its answer comes. */
  rechecking: boolean;
  /** The files a re-run of a stopped batch checks for the first time ("Check the other 7"); 0 for any other run. */
  firstChecks: number;
  /** Stop was pressed on a batch: it answers the files it finished once its files in hand stop. */
  stopping: boolean;
  /** One export at a time. */
  exporting: boolean;
  /** What the next check sends. */
  stereoRef: string | null;
  rendererReport: string | null;
  /** What the shown analysis was made with: the card, the Ship screen and the export show these. */
  shownWith: UsedRefs;
}

export const ATMOS_FILTER = (): DialogFilter => ({
  name: t("dlg.filterAtmos"),
  extensions: ["wav", "bwf", "w64", "mp4", "m4a", "iamf"],
});

/** The export offers a file's report, or a finished batch's. */
export function canExport(s: Pick<QcState, "analysis" | "batchRows" | "busy">): boolean {
  return s.analysis !== null || (s.batchRows !== null && !s.busy);
}

const NO_REFS: UsedRefs = { stereoRef: null, rendererReport: null };
/** Ends a run's busy state. */
const SETTLED = { busy: false, rechecking: false, firstChecks: 0, stopping: false, progress: null } satisfies Partial<QcState>;
/**
 * Progress is drawn at most this often: where the view is drawn without a graphics processor,
 * each drawing costs the page more than a finer count is worth.
 */
export const PROGRESS_MS = 500;

export class QcController extends Observable<QcState> {
  readonly counter = new RequestCounter();
  private endRun: (() => void) | null = null;
  // The back end's id of the running check or batch, while its answer is awaited: a run the
  // page gives up (Stop, no answer, a newer request, going home) is stopped there too.
  private liveRunId: string | null = null;
  private runKind: "check" | "batch" = "check";

  constructor(
    private readonly client: QcClient,
    private readonly window: QcWindow,
    private readonly strip: StripHooks,
  ) {
    super({
      specs: [],
      selectedSpec: "apple-music",
      currentPath: null,
      runName: null,
      analysis: null,
      batchRows: null,
      busy: false,
      error: null,
      note: null,
      progress: null,
      rechecking: false,
      firstChecks: 0,
      stopping: false,
      exporting: false,
      stereoRef: null,
      rendererReport: null,
      shownWith: NO_REFS,
    }, { error: null, note: null });
  }

  // ---- targets --------------------------------------------------------------------------
  async loadSpecs(): Promise<void> {
    try {
      const rows = await this.client.listSpecs();
      const specs = sortSpecs(Array.isArray(rows) ? rows : [], lang());
      this.update({ specs, selectedSpec: keepSelected(specs, this.state.selectedSpec) });
    } catch (e) {
      this.update({ error: errorText(e) });
    }
  }

  /** Another target: the file or folder on screen is checked again against it. */
  chooseSpec(id: string): void {
    this.update({ selectedSpec: id });
    const rows = this.state.batchRows;
    if (rows) {
      const dir = batchFolder(rows);
      if (dir) void this.analyseFolder(dir, undefined, { keepRows: true });
    } else {
      const path = this.state.currentPath;
      if (path) void this.checkFile(path);
    }
  }

  // ---- long work ------------------------------------------------------------------------
  /**
   * Follows the running check or batch: its progress events, and a watchdog that gives it up
   * when neither an answer nor an event comes for a long stretch (a hung or vanished back end
   * must not leave the screen busy for good). Returns the function that ends the following.
   */
  private followRun(
    reservation: number,
    listen: (cb: (payload: unknown) => void) => Promise<Unlisten>,
    read: (p: unknown) => RunProgress | null,
    subject: string,
  ): () => void {
    this.endRun?.();
    let off: Unlisten | null = null;
    let ended = false;
    // The latest progress, drawn a few times a second: a batch of small files sends an event
    // per file, hundreds a second.
    let latest: RunProgress | null = null;
    let drawTimer: ReturnType<typeof setTimeout> | null = null;
    const draw = () => {
      drawTimer = null;
      if (live() && latest) this.update({ progress: latest });
    };
    const live = () => !ended && this.counter.isCurrent(reservation);
    const dog = new LivenessWatch(
      () => this.client.listSpecs(),
      () => {
        if (live()) this.abandonRun(t("work.noAnswer", { name: subject, s: STALL_MS / 1000 }), false);
      },
    );
    listen((p) => {
      if (!live()) return;
      dog.poke();
      const progress = read(p);
      if (!progress) return;
      latest = progress;
      // The first count is drawn at once; later ones at most every PROGRESS_MS.
      if (this.state.progress === null) draw();
      else if (drawTimer === null) drawTimer = setTimeout(draw, PROGRESS_MS);
    }).then((u) => (ended ? u() : (off = u)), () => undefined);
    const end = () => {
      if (ended) return;
      ended = true;
      if (drawTimer !== null) clearTimeout(drawTimer);
      dog.stop();
      off?.();
      if (this.endRun === end) this.endRun = null;
    };
    this.endRun = end;
    return end;
  }

  /** A new run's id; the run it replaces is stopped. */
  private startRunId(): string {
    this.cancelLiveRun();
    const id = makeId("qc");
    this.liveRunId = id;
    return id;
  }

  /** The answer of this run has come: nothing is left to stop. */
  private runAnswered(id: string): void {
    if (this.liveRunId === id) this.liveRunId = null;
  }

  /** Stops the awaited run in the back end; its answer (the stop's error) is dropped. */
  private cancelLiveRun(): void {
    const id = this.liveRunId;
    this.liveRunId = null;
    if (id) this.client.cancelCheck(id).catch(() => undefined);
  }

  /** Ends the running request's following and busy state; its answer, if any, is dropped. */
  private settleRun(patch: Partial<QcState> = {}): void {
    this.cancelLiveRun();
    this.endRun?.();
    this.update({ ...SETTLED, ...patch });
  }

  /**
   * Gives up the running check or batch (Stop, or no sign of life). A re-check leaves the
   * result it would have replaced on screen, with the references that result was made with.
   */
  private abandonRun(text: string, asNote: boolean): void {
    this.counter.next();
    const kept = this.state.rechecking ? this.state.shownWith : {};
    this.settleRun({ ...kept, ...(asNote ? { note: text } : { error: text }) });
  }

  /**
   * Stop. A check is given up at once. A batch is stopped in the back end and its answer
   * awaited: it names the files it finished, which stay on screen as a partial batch.
   */
  stopRun(): void {
    if (!this.state.busy || this.state.stopping) return;
    if (this.runKind === "batch" && this.liveRunId) {
      this.cancelLiveRun();
      this.update({ stopping: true });
      // A back end that does not answer the stop soon is not waited for.
      const reservation = this.counter.current();
      setTimeout(() => {
        if (this.state.stopping && this.counter.isCurrent(reservation))
          this.abandonRun(t(this.state.rechecking ? "work.stoppedKept" : "work.stopped"), true);
      }, QUICK_MS);
      return;
    }
    this.abandonRun(t(this.state.rechecking ? "work.stoppedKept" : "work.stopped"), true);
  }

  // ---- checking -------------------------------------------------------------------------
  async checkFile(path: string, opts: { reservation?: number; keepBatch?: boolean } = {}): Promise<CheckOutcome> {
    const reservation = opts.reservation ?? this.counter.next();
    const before = this.state;
    // Checking the shown file again (another target, a reference): its card stays until the
    // new answer replaces it, and stays with the error when the new check fails.
    const recheck = before.analysis !== null && path === before.currentPath;
    this.strip.unhide(path);
    if (opts.reservation === undefined) this.strip.clearNotice();
    this.begin({
      ...(path !== before.currentPath ? { rendererReport: null } : {}),
      ...(opts.keepBatch ? {} : { batchRows: null }),
      ...(recheck ? {} : { analysis: null }),
      currentPath: path,
      runName: fileName(path) || path,
      busy: true,
      rechecking: recheck,
      progress: null,
    });
    const used: UsedRefs = { stereoRef: this.state.stereoRef, rendererReport: this.state.rendererReport };
    const end = this.followRun(reservation, (cb) => this.client.onCheckProgress(cb), checkProgress, fileName(path));
    const runId = this.startRunId();
    this.runKind = "check";
    let outcome: CheckOutcome;
    try {
      const analysis = await this.client
        .checkFile({ path, spec: this.state.selectedSpec, ...used }, runId)
        .finally(() => this.runAnswered(runId));
      if (!this.counter.isCurrent(reservation)) outcome = "dropped";
      else {
        this.update({ analysis, shownWith: used });
        outcome = "shown";
      }
    } catch (e) {
      if (!this.counter.isCurrent(reservation)) outcome = "dropped";
      else {
        if (isStopped(e))
          this.update({ ...(recheck ? this.state.shownWith : {}), note: t(recheck ? "work.stoppedKept" : "work.stopped") });
        else if (recheck) this.update({ ...this.state.shownWith, error: t("work.recheckFailed", { error: errorText(e) }) });
        else {
          const raw = errorText(e);
          const why = fileErrorText(raw);
          const text = opts.keepBatch ? labelled(fileName(path), why) : why;
          this.update({ ...(isNotAnalysed(raw) ? { note: text } : { error: text }), rendererReport: null });
        }
        outcome = "failed";
      }
    }
    end();
    if (this.counter.isCurrent(reservation)) this.settleRun();
    return outcome;
  }

  /**
   * Analyses a folder. With `keepRows` (another target for the batch on screen) the table
   * stays until the new rows arrive, and stays with the error when the new run fails.
   */
  async analyseFolder(dir: string, reservation?: number, opts: { keepRows?: boolean; firstChecks?: number } = {}): Promise<void> {
    const r = reservation ?? this.counter.next();
    const refresh = !!opts.keepRows && this.state.batchRows !== null;
    if (reservation === undefined) this.strip.clearNotice();
    this.begin({
      ...(refresh ? {} : { batchRows: null }),
      rendererReport: null,
      analysis: null,
      currentPath: null,
      runName: fileName(dir) || dir,
      busy: true,
      rechecking: refresh,
      firstChecks: refresh ? (opts.firstChecks ?? 0) : 0,
      progress: null,
    });
    const end = this.followRun(r, (cb) => this.client.onBatchProgress(cb), batchProgress, fileName(dir) || dir);
    const runId = this.startRunId();
    this.runKind = "batch";
    try {
      const rows = await this.client.batchDir(dir, this.state.selectedSpec, runId).finally(() => this.runAnswered(runId));
      if (this.counter.isCurrent(r)) {
        const list = Array.isArray(rows) ? rows : [];
        // Stopped before any file was done: nothing to show but the note.
        if (list.length > 0 && list.every(leftByStop)) this.update({ note: t(refresh ? "work.stoppedKept" : "work.stopped") });
        else this.update({ batchRows: list });
        for (const row of list) if (row.path && !leftByStop(row)) this.strip.unhide(row.path);
      }
    } catch (e) {
      if (this.counter.isCurrent(r)) {
        if (isStopped(e)) this.update({ note: t(refresh ? "work.stoppedKept" : "work.stopped") });
        else this.update({ error: refresh ? t("work.recheckFailed", { error: errorText(e) }) : errorText(e) });
      }
    }
    end();
    if (this.counter.isCurrent(r)) this.settleRun();
  }

  async openFile(): Promise<void> {
    const path = await this.window.pickFile([ATMOS_FILTER()]);
    if (path) void this.checkFile(path);
  }

  /** A stopped batch run again: the files it finished are checked from their analyses, the others for the first time. */
  checkRest(): void {
    const rows = this.state.batchRows;
    const dir = rows && !this.state.busy ? batchFolder(rows) : null;
    if (dir) void this.analyseFolder(dir, undefined, { keepRows: true, firstChecks: rows!.filter(leftByStop).length });
  }

  async openFolder(): Promise<void> {
    const dir = await this.window.pickFolder();
    if (dir) void this.analyseFolder(dir);
  }

  /**
   * A path dropped on the QC tab: a folder is analysed, anything else checked. A back end
   * that does not say within a few seconds whether it is a folder is said to be silent,
   * rather than waiting on a check that would not answer either.
   */
  async drop(path: string): Promise<void> {
    const reservation = this.counter.next();
    this.strip.clearNotice();
    let isDir = false;
    const noAnswer = t("work.noAnswer", { name: fileName(path) || path, s: QUICK_MS / 1000 });
    try {
      isDir = (await withinTime(this.client.pathIsDir(path), QUICK_MS, noAnswer)) === true;
    } catch (e) {
      if (e === noAnswer) {
        if (this.counter.isCurrent(reservation)) this.abandonRun(noAnswer, false);
        return;
      }
      isDir = false;
    }
    if (!this.counter.isCurrent(reservation)) return;
    if (isDir) void this.analyseFolder(path, reservation);
    else void this.checkFile(path, { reservation });
  }

  /** Opens a batch row in the result card; the rows stay held for "Back to folder". */
  openBatchRow(row: BatchEntry): void {
    if (!row.analysis || !row.path) return;
    this.counter.next();
    this.strip.clearNotice();
    // A batch analyses without references.
    this.settleRun({ error: null, note: null, rendererReport: null, currentPath: row.path, analysis: row.analysis, shownWith: NO_REFS });
  }

  backToBatch(): void {
    this.counter.next();
    this.strip.clearNotice();
    this.settleRun({ error: null, note: null, analysis: null });
  }

  goHome(): void {
    this.counter.next();
    this.strip.clearNotice();
    this.settleRun({ analysis: null, batchRows: null, currentPath: null, error: null, note: null });
  }

  /** An error from outside a run (the manual would not open) on the QC tab's error line. */
  showError(text: string): void {
    this.update({ error: text });
  }

  // ---- references -----------------------------------------------------------------------
  /**
   * The stereo reference or renderer report for the file on screen, then a check with it.
   * A path chosen in the dialog is taken only when nothing moved while the dialog was open.
   */
  async pickReference(which: keyof UsedRefs, filters: DialogFilter[]): Promise<void> {
    const reservation = this.counter.current();
    const path0 = this.state.currentPath;
    const path = await this.window.pickFile(filters);
    if (!path || !path0 || this.counter.current() !== reservation || this.state.currentPath !== path0) return;
    this.update(which === "stereoRef" ? { stereoRef: path } : { rendererReport: path });
    void this.checkFile(path0, { keepBatch: true });
  }

  clearRendererReport(): void {
    const path = this.state.currentPath;
    this.update({ rendererReport: null });
    if (path) void this.checkFile(path, { keepBatch: true });
  }

  /** The stereo reference goes for this file and every later one. */
  clearStereoRef(): void {
    const path = this.state.currentPath;
    this.update({ stereoRef: null });
    if (path && this.state.analysis && this.state.shownWith.stereoRef) void this.checkFile(path, { keepBatch: true });
  }

  // ---- export ---------------------------------------------------------------------------
  /** One export at a time: a long one shows as busy, and clicks meanwhile start nothing. */
  async exportReport(): Promise<void> {
    const s = this.state;
    if (s.exporting) return;
    let answer: Promise<string>;
    if (s.analysis) {
      answer = this.client.exportReport({ path: s.currentPath ?? s.analysis.probe.path, spec: s.selectedSpec, ...s.shownWith });
    } else if (s.batchRows && !s.busy) {
      const dir = batchFolder(s.batchRows);
      if (!dir) return;
      answer = this.client.exportBatchReport(dir, s.selectedSpec, s.batchRows.some(leftByStop));
    } else return;
    this.begin({ exporting: true });
    this.update({ ...(await writeAndOpen(() => answer, (path) => this.window.openPath(path))), exporting: false });
  }
}

// The frame's app-wide state and the actions on it: checking a file, analysing a folder,
// drops, going home, export, the spec select, theme and language. Screens read the signals
// and call the actions; the host is reached only through the injected back-end client.
import { batch, createSignal } from "solid-js";
import type { BatchEntry, FileAnalysis } from "../analysis";
import type { Backend } from "../backend";
import { docLang, lang, setLang, t, chooseLanguage, type Lang } from "../i18n";
import { RequestCounter } from "../lib/counter";
import { fileName, parentDir } from "../lib/paths";
import { keepSelected, sortSpecs, type SpecListRow } from "../lib/specs";
import { KEYS, read, readTheme, write, type Theme } from "../lib/storage";
import { menuLabels, type MenuId } from "../lib/menu";
import { errorText, type DialogFilter, type Unlisten } from "../shell";
import { QUICK_MS, STALL_MS, Watchdog, batchProgress, checkProgress, withinTime, type RunProgress } from "../lib/watchdog";

export type Tab = "qc" | "encode" | "ship" | "stereo" | "album";
export const TABS: Tab[] = ["qc", "encode", "ship", "stereo", "album"];

export interface HandOff {
  path: string;
  seq: number;
}

export type CheckOutcome = "shown" | "dropped" | "failed";

export const ATMOS_FILTER = (): DialogFilter => ({
  name: t("dlg.filterAtmos"),
  extensions: ["wav", "bwf", "w64", "mp4", "m4a", "iamf"],
});

export interface StripHooks {
  /** A check or batch without a reservation, going home, a drop, opening a row: the strip notice goes. */
  clearNotice(): void;
  /** The strip button is offered again for a path when its check starts or a batch lists it. */
  unhide(path: string): void;
}

export function createAppState(backend: Backend, env: { systemLanguage?: string; prefersDark?: () => boolean } = {}) {
  const { qc, window: host } = backend;
  const counter = new RequestCounter();

  const [specs, setSpecs] = createSignal<SpecListRow[]>([]);
  const [selectedSpec, setSelectedSpec] = createSignal("apple-music");
  const [currentPath, setCurrentPath] = createSignal<string | null>(null);
  const [analysis, setAnalysis] = createSignal<FileAnalysis | null>(null);
  const [batchRows, setBatchRows] = createSignal<BatchEntry[] | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [errorTextSig, setError] = createSignal<string | null>(null);
  const [stereoRef, setStereoRef] = createSignal<string | null>(null);
  const [rendererReport, setRendererReport] = createSignal<string | null>(null);
  const [tab, setTab] = createSignal<Tab>("qc");
  const [stereoHandOff, setStereoHandOff] = createSignal<HandOff | null>(null);
  const [albumHandOff, setAlbumHandOff] = createSignal<HandOff | null>(null);
  const [dragging, setDragging] = createSignal(false);
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  const [themeChoice, setThemeChoice] = createSignal<Theme | null>(readTheme());
  const [systemDark, setSystemDark] = createSignal(env.prefersDark?.() ?? false);
  const [openDialogs, setOpenDialogs] = createSignal(0);
  // Long work: progress of the running check or batch; a re-check that keeps the result or
  // table on screen until its answer comes; a neutral line for a run the user stopped; one
  // export at a time.
  const [progress, setProgress] = createSignal<RunProgress | null>(null);
  const [rechecking, setRechecking] = createSignal(false);
  const [note, setNote] = createSignal<string | null>(null);
  const [exporting, setExporting] = createSignal(false);
  // The references the shown analysis was made with: the card, the Ship screen and the file
  // export show these, not whatever the next check would send.
  const [shownWith, setShownWith] = createSignal<{ stereoRef: string | null; rendererReport: string | null }>({
    stereoRef: null,
    rendererReport: null,
  });
  let endRun: (() => void) | null = null;
  let handOffSeq = 0;

  // Filled in by the strip flow; until then the notice and hidden set are no-ops.
  const strip: StripHooks = { clearNotice() {}, unhide() {} };

  const effectiveTheme = (): Theme => themeChoice() ?? (systemDark() ? "dark" : "light");

  // ---- language -----------------------------------------------------------------------
  function initLanguage(): void {
    const code = chooseLanguage(read(KEYS.lang), env.systemLanguage ?? "");
    setLang(code);
    document.documentElement.lang = docLang(code);
  }

  function chooseLanguageCode(code: Lang): void {
    setLang(code);
    document.documentElement.lang = docLang(code);
    write(KEYS.lang, code);
    void applyMenu();
  }

  function applyMenu(): Promise<void> {
    return host.applyMenu(menuLabels(t), lang()).then(
      () => undefined,
      () => undefined, // a host without a native menu: nothing to relabel
    );
  }

  // ---- theme --------------------------------------------------------------------------
  function applyTheme(choice: Theme | null): void {
    setThemeChoice(choice);
    if (choice) document.documentElement.setAttribute("data-theme", choice);
    else document.documentElement.removeAttribute("data-theme");
    write(KEYS.theme, choice);
  }

  function toggleTheme(): void {
    applyTheme(effectiveTheme() === "dark" ? "light" : "dark");
  }

  // ---- dialogs ------------------------------------------------------------------------
  async function withDialog<T>(open: () => Promise<T>): Promise<T | null> {
    setOpenDialogs((n) => n + 1);
    try {
      return await open();
    } catch {
      return null;
    } finally {
      setOpenDialogs((n) => n - 1);
    }
  }

  const pickFile = (filters: DialogFilter[]) =>
    withDialog(() => host.openDialog({ multiple: false, directory: false, filters }));
  const pickFolder = () => withDialog(() => host.openDialog({ multiple: false, directory: true }));

  // ---- specs --------------------------------------------------------------------------
  async function loadSpecs(): Promise<void> {
    try {
      const rows = await qc.listSpecs();
      const sorted = sortSpecs(Array.isArray(rows) ? rows : [], lang());
      batch(() => {
        setSpecs(sorted);
        setSelectedSpec(keepSelected(sorted, selectedSpec()));
      });
    } catch (e) {
      setError(errorText(e));
    }
  }

  function chooseSpec(id: string): void {
    setSelectedSpec(id);
    const rows = batchRows();
    if (rows) {
      const first = rows.find((r) => r.path);
      if (first?.path) void analyseFolder(parentDir(first.path), undefined, { keepRows: true });
    } else {
      const path = currentPath();
      if (path) void checkFile(path);
    }
  }

  // ---- long work ----------------------------------------------------------------------
  /**
   * Follows the running check or batch: its progress events, and a watchdog that gives it up
   * when neither an answer nor an event comes for a long stretch (a hung or vanished back end
   * must not leave the screen busy for good). Returns the function that ends the following.
   */
  function followRun(
    reservation: number,
    listen: (cb: (payload: unknown) => void) => Promise<Unlisten>,
    read: (p: unknown) => RunProgress | null,
  ): () => void {
    endRun?.();
    setProgress(null);
    let off: Unlisten | null = null;
    let ended = false;
    const live = () => !ended && counter.isCurrent(reservation);
    // Silence alone is no proof of a lost answer: a long master's check can run for minutes
    // between events. At the end of a silent stretch the back end is asked something instant;
    // while it answers, the work goes on being followed, and only when it does not is the run
    // given up.
    const onStall = () => {
      if (!live()) return;
      withinTime(qc.listSpecs(), QUICK_MS, "no answer").then(
        () => {
          if (live()) dog = new Watchdog(STALL_MS, onStall);
        },
        () => {
          if (live()) abandonRun(t("work.noAnswer", { s: STALL_MS / 1000 }), false);
        },
      );
    };
    let dog = new Watchdog(STALL_MS, onStall);
    listen((p) => {
      if (ended || !counter.isCurrent(reservation)) return;
      dog.poke();
      const shown = read(p);
      if (shown) setProgress(shown);
    }).then((u) => (ended ? u() : (off = u)), () => undefined);
    const end = () => {
      if (ended) return;
      ended = true;
      dog.stop();
      off?.();
      if (endRun === end) endRun = null;
    };
    endRun = end;
    return end;
  }

  /** Ends the running request's following and busy state; its answer, if any, is dropped. */
  function settleRun(): void {
    endRun?.();
    batch(() => {
      setBusy(false);
      setRechecking(false);
      setProgress(null);
    });
  }

  /**
   * Gives up the running check or batch (Stop, or no sign of life). A re-check leaves the
   * result it would have replaced on screen, with the references that result was made with.
   */
  function abandonRun(text: string, asNote: boolean): void {
    counter.next();
    const kept = rechecking();
    batch(() => {
      settleRun();
      if (kept) restoreShownRefs();
      if (asNote) setNote(text);
      else setError(text);
    });
  }

  function stopRun(): void {
    if (!busy()) return;
    abandonRun(t(rechecking() ? "work.stoppedKept" : "work.stopped"), true);
  }

  function restoreShownRefs(): void {
    const used = shownWith();
    setStereoRef(used.stereoRef);
    setRendererReport(used.rendererReport);
  }

  // ---- checking -----------------------------------------------------------------------
  async function checkFile(path: string, opts: { reservation?: number; keepBatch?: boolean } = {}): Promise<CheckOutcome> {
    const reservation = opts.reservation ?? counter.next();
    // Checking the shown file again (another target, a reference): its card stays until the
    // new answer replaces it, and stays with the error when the new check fails.
    const recheck = analysis() !== null && path === currentPath();
    batch(() => {
      if (path !== currentPath()) setRendererReport(null);
      strip.unhide(path);
      if (opts.reservation === undefined) strip.clearNotice();
      if (!opts.keepBatch) setBatchRows(null);
      setCurrentPath(path);
      setBusy(true);
      setRechecking(recheck);
      setError(null);
      setNote(null);
      if (!recheck) setAnalysis(null);
    });
    const used = { stereoRef: stereoRef(), rendererReport: rendererReport() };
    const end = followRun(reservation, qc.onCheckProgress, checkProgress);
    let outcome: CheckOutcome;
    try {
      const answer = await qc.checkFile({ path, spec: selectedSpec(), ...used });
      if (!counter.isCurrent(reservation)) outcome = "dropped";
      else {
        batch(() => {
          setAnalysis(answer);
          setShownWith(used);
        });
        outcome = "shown";
      }
    } catch (e) {
      if (!counter.isCurrent(reservation)) outcome = "dropped";
      else {
        batch(() => {
          if (recheck) {
            restoreShownRefs();
            setError(t("work.recheckFailed", { error: errorText(e) }));
          } else {
            setError(opts.keepBatch ? `${fileName(path)}: ${errorText(e)}` : errorText(e));
            setRendererReport(null);
          }
        });
        outcome = "failed";
      }
    }
    end();
    if (counter.isCurrent(reservation)) settleRun();
    return outcome;
  }

  /**
   * Analyses a folder. With `keepRows` (another target for the batch on screen) the table
   * stays until the new rows arrive, and stays with the error when the new run fails.
   */
  async function analyseFolder(dir: string, reservation?: number, opts: { keepRows?: boolean } = {}): Promise<void> {
    const r = reservation ?? counter.next();
    const refresh = !!opts.keepRows && batchRows() !== null;
    batch(() => {
      setRendererReport(null);
      if (reservation === undefined) strip.clearNotice();
      setAnalysis(null);
      setCurrentPath(null);
      setBusy(true);
      setRechecking(refresh);
      setError(null);
      setNote(null);
      if (!refresh) setBatchRows(null);
    });
    const end = followRun(r, qc.onBatchProgress, batchProgress);
    try {
      const rows = await qc.batchDir(dir, selectedSpec());
      if (counter.isCurrent(r)) {
        const list = Array.isArray(rows) ? rows : [];
        setBatchRows(list);
        for (const row of list) if (row.path) strip.unhide(row.path);
      }
    } catch (e) {
      if (counter.isCurrent(r)) setError(refresh ? t("work.recheckFailed", { error: errorText(e) }) : errorText(e));
    }
    end();
    if (counter.isCurrent(r)) settleRun();
  }

  async function openFile(): Promise<void> {
    const path = await pickFile([ATMOS_FILTER()]);
    if (path) void checkFile(path);
  }

  async function openFolder(): Promise<void> {
    const dir = await pickFolder();
    if (dir) void analyseFolder(dir);
  }

  /** Opens a batch row in the result card; the rows stay held for "Back to folder". */
  function openBatchRow(row: BatchEntry): void {
    if (!row.analysis || !row.path) return;
    counter.next();
    batch(() => {
      settleRun();
      strip.clearNotice();
      setError(null);
      setNote(null);
      setRendererReport(null);
      setCurrentPath(row.path);
      setAnalysis(row.analysis);
      // A batch analyses without references.
      setShownWith({ stereoRef: null, rendererReport: null });
    });
  }

  function backToBatch(): void {
    counter.next();
    batch(() => {
      settleRun();
      strip.clearNotice();
      setError(null);
      setNote(null);
      setAnalysis(null);
    });
  }

  function goHome(): void {
    counter.next();
    batch(() => {
      settleRun();
      strip.clearNotice();
      setAnalysis(null);
      setBatchRows(null);
      setCurrentPath(null);
      setError(null);
      setNote(null);
    });
  }

  /**
   * A path chosen in the stereo-reference or renderer-report dialog is taken only when
   * nothing moved while the dialog was open.
   */
  async function pickForCurrent(filters: DialogFilter[], take: (path: string) => void): Promise<void> {
    const reservation = counter.current();
    const path0 = currentPath();
    const path = await pickFile(filters);
    if (!path || !path0 || counter.current() !== reservation || currentPath() !== path0) return;
    take(path);
    void checkFile(path0, { keepBatch: true });
  }

  function clearRendererReport(): void {
    const path = currentPath();
    setRendererReport(null);
    if (path) void checkFile(path, { keepBatch: true });
  }

  /** The stereo reference goes for this file and every later one. */
  function clearStereoRef(): void {
    const path = currentPath();
    setStereoRef(null);
    if (path && analysis() && shownWith().stereoRef) void checkFile(path, { keepBatch: true });
  }

  // ---- drop ---------------------------------------------------------------------------
  async function onDrop(paths: string[]): Promise<void> {
    setDragging(false);
    const path = paths[0];
    if (!path) return;
    const visible = tab();
    if (visible === "stereo" || visible === "album") {
      const handOff = { path, seq: ++handOffSeq };
      (visible === "stereo" ? setStereoHandOff : setAlbumHandOff)(handOff);
      return;
    }
    const reservation = counter.next();
    strip.clearNotice();
    let isDir = false;
    const noAnswer = t("work.noAnswer", { s: QUICK_MS / 1000 });
    try {
      isDir = (await withinTime(qc.pathIsDir(path), QUICK_MS, noAnswer)) === true;
    } catch (e) {
      if (e === noAnswer) {
        // The back end does not answer at all: say so instead of waiting on a check that
        // would not answer either.
        if (counter.isCurrent(reservation)) abandonRun(noAnswer, false);
        return;
      }
      isDir = false;
    }
    if (!counter.isCurrent(reservation)) return;
    if (isDir) void analyseFolder(path, reservation);
    else void checkFile(path, { reservation });
  }

  // ---- export -------------------------------------------------------------------------
  const canExport = () => analysis() !== null || (batchRows() !== null && !busy());

  /** One export at a time: a long one shows as busy, and clicks meanwhile start nothing. */
  async function exportReport(): Promise<void> {
    if (exporting()) return;
    let answer: Promise<string>;
    const a = analysis();
    const rows = batchRows();
    if (a) {
      answer = qc.exportReport({
        path: currentPath() ?? a.probe.path,
        spec: selectedSpec(),
        stereoRef: shownWith().stereoRef,
        rendererReport: shownWith().rendererReport,
      });
    } else if (rows && !busy()) {
      const first = rows.find((r) => r.path);
      if (!first?.path) return;
      answer = qc.exportBatchReport(parentDir(first.path), selectedSpec());
    } else return;
    setExporting(true);
    try {
      const path = await answer;
      await host.openPath(path);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setExporting(false);
    }
  }

  // ---- menu ---------------------------------------------------------------------------
  const menuHandlers: Partial<Record<MenuId, () => void>> = {
    "open-file": () => void openFile(),
    "open-folder": () => void openFolder(),
    "export-report": () => void exportReport(),
    settings: () => setSettingsOpen(true),
    home: goHome,
    "toggle-theme": toggleTheme,
    "help-manual": () =>
      void host.openManual(docLang(lang())).catch((e) => setError(errorText(e))),
  };

  function onMenu(id: MenuId): void {
    menuHandlers[id]?.();
  }

  return {
    counter,
    strip,
    menuHandlers,
    specs,
    selectedSpec,
    currentPath,
    analysis,
    batchRows,
    busy,
    errorText: errorTextSig,
    setError,
    stereoRef,
    setStereoRef,
    usedStereoRef: () => shownWith().stereoRef,
    clearStereoRef,
    progress,
    rechecking,
    note,
    exporting,
    stopRun,
    rendererReport,
    setRendererReport,
    tab,
    setTab,
    stereoHandOff,
    albumHandOff,
    dragging,
    setDragging,
    settingsOpen,
    setSettingsOpen,
    themeChoice,
    effectiveTheme,
    setSystemDark,
    openDialogs,
    withDialog,
    pickFile,
    pickFolder,
    initLanguage,
    chooseLanguage: chooseLanguageCode,
    applyMenu,
    applyTheme,
    toggleTheme,
    loadSpecs,
    chooseSpec,
    checkFile,
    analyseFolder,
    openFile,
    openFolder,
    openBatchRow,
    backToBatch,
    goHome,
    pickForCurrent,
    clearRendererReport,
    onDrop,
    canExport,
    exportReport,
    onMenu,
  };
}

export type AppState = ReturnType<typeof createAppState>;

// The frame's app-wide state and the actions on it: checking a file, analysing a folder,
// drops, going home, export, the spec select, theme and language. Screens read the signals
// and call the actions; the host is reached only through the injected shell.
import { batch, createSignal } from "solid-js";
import type { BatchEntry, FileAnalysis } from "../analysis";
import { docLang, lang, setLang, t, chooseLanguage, type Lang } from "../i18n";
import { RequestCounter } from "../lib/counter";
import { fileName, parentDir } from "../lib/paths";
import { keepSelected, sortSpecs, type SpecListRow } from "../lib/specs";
import { KEYS, read, readTheme, write, type Theme } from "../lib/storage";
import { menuLabels, type MenuId } from "../lib/menu";
import { errorText, type DialogFilter, type Shell } from "../shell";

export type Tab = "qc" | "encode" | "ship" | "stereo" | "album";
export const TABS: Tab[] = ["qc", "encode", "ship", "stereo", "album"];

export interface HandOff {
  path: string;
  seq: number;
}

export type CheckOutcome = "shown" | "dropped" | "failed";

/** The card reads the probe everywhere; an answer without one is a failed check, not a blank card. */
function isAnalysis(v: unknown): v is FileAnalysis {
  const probe = (v as FileAnalysis | null)?.probe;
  return typeof v === "object" && v !== null && typeof probe === "object" && probe !== null && typeof probe.path === "string";
}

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

export function createAppState(shell: Shell, env: { systemLanguage?: string; prefersDark?: () => boolean } = {}) {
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
    return shell.invoke("apply_menu", { labels: menuLabels(t), lang: lang() }).then(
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
    withDialog(() => shell.openDialog({ multiple: false, directory: false, filters }));
  const pickFolder = () => withDialog(() => shell.openDialog({ multiple: false, directory: true }));

  // ---- specs --------------------------------------------------------------------------
  async function loadSpecs(): Promise<void> {
    try {
      const rows = await shell.invoke<SpecListRow[]>("list_specs");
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
      if (first?.path) void analyseFolder(parentDir(first.path));
    } else {
      const path = currentPath();
      if (path) void checkFile(path);
    }
  }

  // ---- checking -----------------------------------------------------------------------
  async function checkFile(path: string, opts: { reservation?: number; keepBatch?: boolean } = {}): Promise<CheckOutcome> {
    const reservation = opts.reservation ?? counter.next();
    batch(() => {
      if (path !== currentPath()) setRendererReport(null);
      strip.unhide(path);
      if (opts.reservation === undefined) strip.clearNotice();
      if (!opts.keepBatch) setBatchRows(null);
      setCurrentPath(path);
      setBusy(true);
      setError(null);
      setAnalysis(null);
    });
    let outcome: CheckOutcome;
    try {
      const answer = await shell.invoke<FileAnalysis>("check_file", {
        path,
        spec: selectedSpec(),
        stereoRef: stereoRef(),
        rendererReport: rendererReport(),
      });
      if (!isAnalysis(answer)) throw `check_file: the answer is not an analysis of ${fileName(path)}`;
      if (!counter.isCurrent(reservation)) outcome = "dropped";
      else {
        setAnalysis(answer);
        outcome = "shown";
      }
    } catch (e) {
      if (!counter.isCurrent(reservation)) outcome = "dropped";
      else {
        batch(() => {
          setError(opts.keepBatch ? `${fileName(path)}: ${errorText(e)}` : errorText(e));
          setRendererReport(null);
        });
        outcome = "failed";
      }
    }
    if (counter.isCurrent(reservation)) setBusy(false);
    return outcome;
  }

  async function analyseFolder(dir: string, reservation?: number): Promise<void> {
    const r = reservation ?? counter.next();
    batch(() => {
      setRendererReport(null);
      if (reservation === undefined) strip.clearNotice();
      setAnalysis(null);
      setCurrentPath(null);
      setBusy(true);
      setError(null);
      setBatchRows(null);
    });
    try {
      const rows = await shell.invoke<BatchEntry[]>("batch_dir", { dir, spec: selectedSpec() });
      if (counter.isCurrent(r)) {
        const list = Array.isArray(rows) ? rows : [];
        setBatchRows(list);
        for (const row of list) if (row.path) strip.unhide(row.path);
      }
    } catch (e) {
      if (counter.isCurrent(r)) setError(errorText(e));
    }
    if (counter.isCurrent(r)) setBusy(false);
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
      strip.clearNotice();
      setRendererReport(null);
      setCurrentPath(row.path);
      setAnalysis(row.analysis);
    });
  }

  function backToBatch(): void {
    counter.next();
    batch(() => {
      strip.clearNotice();
      setError(null);
      setAnalysis(null);
    });
  }

  function goHome(): void {
    counter.next();
    batch(() => {
      strip.clearNotice();
      setAnalysis(null);
      setBatchRows(null);
      setCurrentPath(null);
      setError(null);
      setBusy(false);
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
    try {
      isDir = (await shell.invoke<boolean>("path_is_dir", { path })) === true;
    } catch {
      isDir = false;
    }
    if (!counter.isCurrent(reservation)) return;
    if (isDir) void analyseFolder(path, reservation);
    else void checkFile(path, { reservation });
  }

  // ---- export -------------------------------------------------------------------------
  const canExport = () => analysis() !== null || (batchRows() !== null && !busy());

  async function exportReport(): Promise<void> {
    let answer: Promise<string>;
    const a = analysis();
    const rows = batchRows();
    if (a) {
      answer = shell.invoke<string>("export_report", {
        path: currentPath() ?? a.probe.path,
        spec: selectedSpec(),
        stereoRef: stereoRef(),
        rendererReport: rendererReport(),
      });
    } else if (rows && !busy()) {
      const first = rows.find((r) => r.path);
      if (!first?.path) return;
      answer = shell.invoke<string>("export_batch_report", { dir: parentDir(first.path), spec: selectedSpec() });
    } else return;
    try {
      const path = await answer;
      await shell.openPath(path);
    } catch (e) {
      setError(errorText(e));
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
      void shell.invoke("open_manual", { lang: docLang(lang()) }).catch((e) => setError(errorText(e))),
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

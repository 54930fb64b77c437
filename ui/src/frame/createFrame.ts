// The one place that builds the page's parts, in order, and wires them to each other: the
// back-end client, the appearance, where the user is, the QC tab, the strip flow, the
// settings facilities, the tutorial, and the native menu's table. Screens receive these
// parts as inputs; nothing is patched in after it is built.
import { backend, type Backend } from "../backend";
import { docLang, t, type Key } from "../i18n";
import { KEYS, readTour, write, type Theme } from "../lib/storage";
import { manualRefusalText, type MenuId } from "../lib/menu";
import { createSettings, type Settings } from "../settings/settings";
import { errorText, type DialogFilter, type Shell } from "../shell";
import { AppearanceController, effectiveTheme, type RootElement } from "../state/appearance";
import { QcController } from "../state/qc";
import { UiController } from "../state/ui";
import { StripFlow } from "../strip/flow";
import { Tour } from "../tour/tour";

export interface FrameEnv {
  /** The document's root element: the appearance writes its language and theme. */
  root: RootElement;
  systemLanguage?: string;
  systemDark?: boolean;
}

export interface Frame {
  backend: Backend;
  appearance: AppearanceController;
  ui: UiController;
  qc: QcController;
  strip: StripFlow;
  settings: Settings;
  tour: Tour;
  menu: Record<MenuId, () => void>;
  pickFile(filters: DialogFilter[]): Promise<string | null>;
  pickFolder(): Promise<string | null>;
  /** Paths dropped on the window: the Stereo and Album tabs take them, else the QC tab. */
  drop(paths: string[]): void;
}

export function createFrame(shell: Shell, env: FrameEnv): Frame {
  const api = backend(shell);
  const appearance = new AppearanceController(api.window, env.root, { systemLanguage: env.systemLanguage, systemDark: env.systemDark });
  const ui = new UiController();

  // The choosers are titled in the page's language; the window's own title would be the
  // toolkit's English. A window title names what it is for, so the button's "…" is left off.
  const title = (key: Key) => t(key).replace(/…$/, "");
  const pickFile = (filters: DialogFilter[]) =>
    ui.withDialog(() => api.window.openDialog({ multiple: false, directory: false, filters, title: title("dz.choose") }));
  const pickFolder = () =>
    ui.withDialog(() => api.window.openDialog({ multiple: false, directory: true, title: title("al.chooseFolder") }));

  // The QC tab clears the strip's notice and offers its button again; the strip flow checks
  // through the QC tab. The flow is built next, before anything can run.
  const qc = new QcController(
    api.qc,
    { pickFile, pickFolder, openPath: (path) => api.window.openPath(path) },
    { clearNotice: () => strip.clearNotice(), unhide: (path) => strip.unhide(path) },
  );
  const strip: StripFlow = new StripFlow({
    currentPath: () => qc.state.currentPath,
    qcVisible: () => ui.state.tab === "qc",
    analysisShown: () => qc.state.analysis !== null,
    counter: qc.counter,
    whenNoDialogs: () => ui.whenNoDialogs(),
    checkFile: (path, opts) => qc.checkFile(path, opts),
    saveDialog: (options) => api.strip.saveDialog(options),
    stripPlan: (path) => api.strip.plan(path),
    stripSilentObjects: (path, out) => api.strip.silentObjects(path, out),
  });

  const settings = createSettings(api.settings, pickFile);

  const tour = new Tour(
    { read: () => readTour(), write: (s) => write(KEYS.tour, s ? JSON.stringify(s) : null) },
    () => ui.setSettingsOpen(false),
    (tab) => ui.setTab(tab),
  );
  const followTour = () => tour.follow({ ...qc.state, tab: ui.state.tab });
  qc.subscribe(followTour);
  ui.subscribe(followTour);
  followTour();

  // The manual window shows the theme and the language this window shows, and follows a
  // change of either (the View menu's, the system's, the language select's) while it is open.
  // Nothing is sent before it was opened.
  let manualTheme: Theme | null = null;
  let manualLang: string | null = null;
  appearance.subscribe(() => {
    if (manualTheme === null) return;
    const theme = effectiveTheme(appearance.state);
    if (theme !== manualTheme) {
      manualTheme = theme;
      void api.window.manualTheme(theme).catch(() => undefined);
    }
    const lang = docLang(appearance.state.lang);
    if (lang !== manualLang) {
      manualLang = lang;
      void api.window.manualLanguage(lang).catch(() => undefined);
    }
  });

  const menu: Record<MenuId, () => void> = {
    "open-file": () => void qc.openFile(),
    "open-folder": () => void qc.openFolder(),
    "export-report": () => void qc.exportReport(),
    settings: () => ui.setSettingsOpen(true),
    home: () => qc.goHome(),
    "toggle-theme": () => appearance.toggleTheme(),
    "help-manual": () => {
      manualTheme = effectiveTheme(appearance.state);
      manualLang = docLang(appearance.state.lang);
      void api.window
        .openManual(docLang(appearance.state.lang), manualTheme)
        .catch((e) => qc.showError(manualRefusalText(errorText(e), t)));
    },
    "help-tutorial": () => tour.start(),
    "report-problem": () => void settings.reportProblem(),
    "check-updates": () => void settings.updates.check(true),
  };

  const drop = (paths: string[]) => {
    ui.setDragging(false);
    const path = paths[0];
    if (path && !ui.handOff(path)) void qc.drop(path);
  };

  return { backend: api, appearance, ui, qc, strip, settings, tour, menu, pickFile, pickFolder, drop };
}

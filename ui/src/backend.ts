// The page's one client of the back end: every command it sends and every event it follows,
// grouped by the part of the page that uses them, with their arguments and answers typed.
// No other file names a command; each screen and facility declares the client it needs next
// to its controller (so its tests hand it a fake), and this file is what fills them in.
import type { BatchEntry, FileAnalysis } from "./analysis";
import type { MenuLabels } from "./lib/menu";
import type { Theme } from "./lib/storage";
import { fileName } from "./lib/paths";
import type { SpecListRow } from "./lib/specs";
import type { DragDropEvent, OpenDialogOptions, SaveDialogOptions, Shell, Unlisten } from "./shell";
import type { SettingsClient } from "./settings/client";
import type { QcClient } from "./state/qc";
import type { StripClient, StripPlan, StripResult } from "./strip/flow";
import type { AlbumClient, AlbumProgress, AlbumSkipped, AlbumTable } from "./tabs/album/controller";
import type { EncodeClient, EncodeReport, Endpoint, LogEvent, ProgressEvent } from "./tabs/encode/controller";
import type { ShipClient, ShipPlan, ShipProfile, ShipResult, ShipVerify } from "./tabs/ship/controller";
import type { StereoClient, StereoMeasurement } from "./tabs/stereo/controller";

/** The window around the page: its menu, manual, dialogs, opener and drag and drop. */
export interface WindowClient {
  /** Relabels the native menu; rejects in a host without one. */
  applyMenu(labels: MenuLabels, lang: string): Promise<unknown>;
  /** Opens the manual window in `lang`, or raises the open one; either shows `theme`. */
  openManual(lang: string, theme: Theme): Promise<unknown>;
  /** The open manual window, if any, follows the main window's theme. */
  manualTheme(theme: Theme): Promise<unknown>;
  /** The open manual window, if any, follows the main window's language. */
  manualLanguage(lang: string): Promise<unknown>;
  openDialog(options: OpenDialogOptions): Promise<string | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  openPath(path: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  /** The id of a native menu item the user chose (checked by the caller). */
  onMenu(cb: (id: unknown) => void): Promise<Unlisten>;
  onDragDrop(cb: (e: DragDropEvent) => void): Promise<Unlisten>;
}

export interface Backend {
  qc: QcClient;
  stereo: StereoClient;
  album: AlbumClient;
  encode: EncodeClient;
  ship: ShipClient;
  strip: StripClient;
  settings: SettingsClient;
  window: WindowClient;
}

/** The card reads the probe everywhere; an answer without one is a failed check, not a blank card. */
function isAnalysis(v: unknown): v is FileAnalysis {
  const probe = (v as FileAnalysis | null)?.probe;
  return typeof v === "object" && v !== null && typeof probe === "object" && probe !== null && typeof probe.path === "string";
}

export function backend(shell: Shell): Backend {
  const openPath = (path: string) => shell.openPath(path);
  return {
    qc: {
      listSpecs: () => shell.invoke<SpecListRow[]>("list_specs"),
      async checkFile(args, runId) {
        const answer = await shell.invoke<unknown>("check_file", { ...args, runId });
        if (!isAnalysis(answer)) throw `check_file: the answer is not an analysis of ${fileName(args.path)}`;
        return answer;
      },
      batchDir: (dir, spec, runId) => shell.invoke<BatchEntry[]>("batch_dir", { dir, spec, runId }),
      cancelCheck: (runId) => shell.invoke("check_cancel", { runId }),
      pathIsDir: (path) => shell.invoke<boolean>("path_is_dir", { path }),
      exportReport: (args) => shell.invoke<string>("export_report", { ...args }),
      exportBatchReport: (dir, spec, partial) => shell.invoke<string>("export_batch_report", { dir, spec, partial }),
      onCheckProgress: (cb) => shell.listen<unknown>("check-progress", cb),
      onBatchProgress: (cb) => shell.listen<unknown>("batch-progress", cb),
    },
    stereo: {
      measure: (path) => shell.invoke<StereoMeasurement>("stereo_measure", { path }),
      exportReport: (path) => shell.invoke<string>("export_stereo_report", { path }),
      openPath,
    },
    album: {
      measure: (dir) => shell.invoke<{ table: AlbumTable; skipped: AlbumSkipped[] }>("album_measure", { dir }),
      table: (referenceIndex) => shell.invoke<AlbumTable>("album_table", { referenceIndex }),
      exportReport: (referenceIndex) => shell.invoke<string>("export_album_report", { referenceIndex }),
      openPath,
      onProgress: (cb) => shell.listen<AlbumProgress>("album-progress", cb),
      alive: () => shell.invoke("list_specs"),
    },
    encode: {
      devices: () => shell.invoke<Endpoint[]>("encode_devices"),
      run: (args) => shell.invoke<{ report: EncodeReport }>("encode_run", { ...args }),
      cancel: () => shell.invoke("encode_cancel"),
      onProgress: (cb) => shell.listen<ProgressEvent>("encode-progress", cb),
      onLog: (cb) => shell.listen<LogEvent>("encode-log", cb),
    },
    ship: {
      profiles: () => shell.invoke<ShipProfile[]>("ship_profiles"),
      plan: (args, noStereoAck) => shell.invoke<ShipPlan>("ship_plan", { args, noStereoAck }),
      execute: (a) => shell.invoke<ShipResult>("ship_execute", { ...a }),
      verify: (a) => shell.invoke<ShipVerify>("ship_verify", { ...a }),
      cancel: (opId) => shell.invoke("ship_cancel", { opId }),
      normalise: (args) => shell.invoke<{ normalised: string }>("ship_normalise", { args }),
    },
    strip: {
      plan: (path) => shell.invoke<StripPlan>("strip_plan", { path }),
      silentObjects: (path, out) => shell.invoke<StripResult>("strip_silent_objects", { path, out }),
      saveDialog: (options) => shell.saveDialog(options),
    },
    settings: {
      background: {
        get: () => shell.invoke("background_get"),
        set: (path) => shell.invoke("background_set", { path }),
        clear: () => shell.invoke("background_clear"),
      },
      updates: {
        check: (automatic) => (automatic ? shell.invoke("update_check", { automatic }) : shell.invoke("update_check")),
        install: (version) => shell.invoke("update_install", { version }),
        cancel: () => shell.invoke("update_cancel"),
        notice: () => shell.invoke("update_notice"),
        onProgress: (cb) => shell.listen("update-progress", cb),
      },
      report: {
        metadata: () => shell.invoke("bug_report_metadata"),
        appName: () => shell.appName(),
        appVersion: () => shell.appVersion(),
        openUrl: (url) => shell.openUrl(url),
      },
    },
    window: {
      applyMenu: (labels, lang) => shell.invoke("apply_menu", { labels, lang }),
      openManual: (lang, theme) => shell.invoke("open_manual", { lang, theme }),
      manualTheme: (theme) => shell.invoke("manual_theme", { theme }),
      manualLanguage: (lang) => shell.invoke("manual_language", { lang }),
      openDialog: (options) => shell.openDialog(options),
      saveDialog: (options) => shell.saveDialog(options),
      openPath,
      openUrl: (url) => shell.openUrl(url),
      onMenu: (cb) => shell.listen<unknown>("menu", cb),
      onDragDrop: (cb) => shell.onDragDrop(cb),
    },
  };
}

// The native menu: the ids its "menu" events carry and the labels the page sends with
// apply_menu, from the string table.
import type { Key } from "../i18n/en";

export const MENU_IDS = [
  "open-file",
  "open-folder",
  "export-report",
  "settings",
  "home",
  "toggle-theme",
  "help-manual",
  "help-tutorial",
  "report-problem",
  "check-updates",
] as const;
export type MenuId = (typeof MENU_IDS)[number];

export function isMenuId(v: unknown): v is MenuId {
  return typeof v === "string" && (MENU_IDS as readonly string[]).includes(v);
}

/** `MenuLabels` field → string-table key, in the record's order. */
export const MENU_LABEL_KEYS = {
  settings: "menu.settings",
  check_updates: "menu.checkUpdates",
  file: "menu.file",
  open_file: "menu.openFile",
  open_folder: "menu.openFolder",
  export_report: "menu.exportReport",
  edit: "menu.edit",
  view: "menu.view",
  home: "menu.home",
  toggle_theme: "menu.toggleTheme",
  window: "menu.window",
  help: "menu.help",
  manual: "menu.manual",
  tutorial: "menu.tutorial",
  report_problem: "menu.reportProblem",
} as const satisfies Record<string, Key>;

export type MenuLabels = Record<keyof typeof MENU_LABEL_KEYS, string>;

export function menuLabels(t: (key: Key) => string): MenuLabels {
  return Object.fromEntries(Object.entries(MENU_LABEL_KEYS).map(([field, key]) => [field, t(key)])) as MenuLabels;
}

/**
 * What the page says when Help › Manual is refused: a manual that cannot be found or read
 * (its files gone from under a running copy) in the user's words; any other refusal as it is.
 */
export function manualRefusalText(text: string, t: (key: Key) => string): string {
  return text.startsWith("manual markdown not found") || text.startsWith("failed to read") ? t("menu.manualMissing") : text;
}

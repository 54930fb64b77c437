// Local storage behind guards: an unavailable store, a failing write or a value that is not
// one of those allowed all give the default, and nothing is reported.

export const KEYS = {
  theme: "tavik-qc-theme",
  lang: "tavik-qc-lang",
  bgStrength: "tavik-qc-bg-strength",
  updateAuto: "tavik-qc-update-auto",
  updateLast: "tavik-qc-update-last",
  updateSkip: "tavik-qc-update-skip",
  tour: "tavik-qc-tour",
} as const;

export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function defaultStore(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function read(key: string, store: Store | null = defaultStore()): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function write(key: string, value: string | null, store: Store | null = defaultStore()): void {
  try {
    if (value === null) store?.removeItem(key);
    else store?.setItem(key, value);
  } catch {
    // Storage full or blocked: the choice lasts for this page only.
  }
}

export type Theme = "light" | "dark";
export type BgStrength = "soft" | "balanced" | "vivid";

/** The stored theme, or null to follow the system. */
export function readTheme(store?: Store | null): Theme | null {
  const v = read(KEYS.theme, store);
  return v === "light" || v === "dark" ? v : null;
}

export function readBgStrength(store?: Store | null): BgStrength {
  const v = read(KEYS.bgStrength, store);
  return v === "soft" || v === "vivid" ? v : "balanced";
}

/** Updates are automatic unless the stored value is exactly "0". */
export function readUpdateAuto(store?: Store | null): boolean {
  return read(KEYS.updateAuto, store) !== "0";
}

/** Milliseconds since 1970 of the last update check; 0 when absent or not a decimal number. */
export function readUpdateLast(store?: Store | null): number {
  const v = read(KEYS.updateLast, store);
  if (v === null || !/^\d+$/.test(v)) return 0;
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : 0;
}

export function readUpdateSkip(store?: Store | null): string | null {
  const v = read(KEYS.updateSkip, store);
  return v ? v : null;
}

export interface TourState {
  done: boolean;
  step: number;
  stepId?: string;
}

/** The tutorial's stored progress; anything unreadable starts it from the beginning. */
export function readTour(store?: Store | null): TourState {
  const v = read(KEYS.tour, store);
  let parsed: unknown;
  try {
    parsed = v === null ? null : JSON.parse(v);
  } catch {
    parsed = null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { done: false, step: 0 };
  const o = parsed as Record<string, unknown>;
  const step = typeof o.step === "number" && Number.isFinite(o.step) && o.step >= 0 ? Math.floor(o.step) : 0;
  const state: TourState = { done: o.done === true, step };
  if (typeof o.stepId === "string") state.stepId = o.stepId;
  return state;
}

// One place for how numbers read on screen: fixed decimals, the true minus sign (U+2212),
// an explicit plus for signed quantities, and "n/a" (or a dash) for what was not measured.

export const MINUS = "\u2212";

export function isNum(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/**
 * `v` with `decimals` decimals and a U+2212 minus. A negative value that rounds to zero
 * keeps its minus ("−0.0"): it was measured below zero. `signed` adds "+" to the rest.
 */
export function fixed(v: number, decimals: number, signed = false): string {
  const text = Math.abs(v).toFixed(decimals);
  if (v < 0 || Object.is(v, -0)) return MINUS + text;
  return signed ? "+" + text : text;
}

/** A number or "n/a" when it is missing or not finite, with an optional unit after a blank. */
export function num(v: unknown, decimals: number, unit = "", missing = "n/a"): string {
  if (!isNum(v)) return missing;
  return unit ? `${fixed(v, decimals)} ${unit}` : fixed(v, decimals);
}

/** The measurement-only screens' display: "—" when missing, a sign when `signed`. */
export function dash(v: unknown, decimals = 1, signed = false): string {
  return isNum(v) ? fixed(v, decimals, signed) : "—";
}

/** Minutes and whole seconds ("m:ss"); "n/a" for a missing, negative or non-finite time. */
export function mmss(seconds: unknown): string {
  if (!isNum(seconds) || seconds < 0) return "n/a";
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The bases measured on a 5.1 render (and the Renderer's own report): one decimal of true peak. */
const ONE_DECIMAL_TP = new Set([
  "dolby-renderer-report",
  "render-5.1-bed",
  "render-5.1-bed-96k",
  "render-5.1-bed-prologic",
  "render-5.1-bed-prologic-96k",
  "render-5.1-bed-fold",
  "render-5.1-bed-fold-96k",
  "render-5.1-static",
  "render-5.1-static-96k",
  "render-5.1-motion",
  "render-5.1-motion-96k",
]);

export function truePeakText(v: unknown, basis: string | null | undefined): string {
  if (!isNum(v)) return "n/a";
  return `${fixed(v, ONE_DECIMAL_TP.has(basis ?? "") ? 1 : 2)} dBTP`;
}

const BASIS_LABELS: Record<string, string> = {
  "dolby-renderer-report": "Dolby Renderer",
  "render-5.1-bed": "TAVIK 5.1 bed",
  "render-5.1-bed-96k": "TAVIK 5.1 bed (96 kHz)",
  "render-5.1-bed-prologic": "TAVIK 5.1 bed Pro Logic IIx",
  "render-5.1-bed-prologic-96k": "TAVIK 5.1 bed Pro Logic IIx (96 kHz)",
  "render-5.1-bed-fold": "TAVIK 5.1 bed downmix",
  "render-5.1-bed-fold-96k": "TAVIK 5.1 bed downmix (96 kHz)",
  "render-5.1-static": "TAVIK 5.1 static",
  "render-5.1-static-96k": "TAVIK 5.1 static (96 kHz)",
  "render-5.1-motion": "TAVIK 5.1 motion",
  "render-5.1-motion-96k": "TAVIK 5.1 motion (96 kHz)",
  "render-7.1.4": "TAVIK 7.1.4",
  "source-bed": "Source PCM",
};

/** The fixed label of a basis, or null for an unavailable one (the caller shows its string-table title). */
export function basisLabel(basis: string | null | undefined): string | null {
  return BASIS_LABELS[basis ?? ""] ?? null;
}

// A number and the unit after it ("−60 dBFS", "7 minutes", "3.04000 秒"). The unit ends where
// no Latin letter or digit follows: a Korean particle may ("24 fps에서", "3.1 dB만"), as
// Korean writes it straight after the unit.
const NUMBER_UNIT =
  /([−+-]?\d[\d.,]* (?:LUFS|LU|dBTP|dBFS|dB|GB|MB|kHz|Hz|fps|ms|s|minutes?|minutos?|Minuten|seconds?|secondes?|segundos?|Sekunden|秒)(?![\p{Script=Latin}\p{N}]))/u;

/** A text cut around each number with its unit: the pairs at the odd places. */
export function numberUnitParts(text: string): string[] {
  return text.split(NUMBER_UNIT);
}

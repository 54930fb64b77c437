// The Encode screen's texts: block lines, times and the result's numbers.
import { spaced, t, tForm, type Key, type Vars } from "../../i18n";
import { fixed, isNum, mmss } from "../../lib/format";
import type { EncodeBlock, EncodeChannel, EncodeReport } from "./controller";

const BLOCK_KEYS = new Map<string, Key>([
  ["endpoint_not_spatialised", "enc.block.endpoint_not_spatialised"],
  ["unsupported_layout", "enc.block.unsupported_layout"],
  ["capture_dropout", "enc.block.capture_dropout"],
  ["capture_length_not_frame_aligned", "enc.block.capture_length_not_frame_aligned"],
  ["sample_rate_mismatch", "enc.block.sample_rate_mismatch"],
  ["no_alignment", "enc.block.no_alignment"],
  ["no_render_plan", "enc.block.no_render_plan"],
]);

const DECIMALS: Record<string, number> = { coarse_correlation: 3, at_window_seconds: 1 };

/** A placeholder value: integers in plain decimal, other numbers with their field's decimals. */
function fieldText(name: string, v: unknown): string {
  if (typeof v === "number") {
    if (Number.isInteger(v)) return fixed(v, 0);
    return isNum(v) ? fixed(v, DECIMALS[name] ?? 2) : "n/a";
  }
  return String(v);
}

/** Fills each {name} from the record's field of that name; an absent field leaves the placeholder. */
export function fillFields(text: string, fields: Record<string, unknown>, decimals: (name: string, v: unknown) => string): string {
  return text.replace(/\{([a-zA-Z_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(fields, name) && fields[name] !== null && fields[name] !== undefined
      ? decimals(name, fields[name])
      : whole,
  );
}

/** The record's numeric fields, from which a block text picks its plural form. */
function countsOf(b: EncodeBlock): Vars {
  const out: Vars = {};
  for (const [name, v] of Object.entries(b)) if (typeof v === "number") out[name] = v;
  return out;
}

export function blockText(b: EncodeBlock): string {
  let key = BLOCK_KEYS.get(b.kind);
  if (b.kind === "capture_dropout" && b.at_window_seconds !== undefined && b.at_window_seconds !== null) {
    key = "enc.block.capture_dropout_at";
  }
  if (!key) return b.message ? String(b.message) : String(b.kind);
  return fillFields(tForm(key, countsOf(b)), b, fieldText);
}

/** The phase line's time part: " · remaining 1:05 / 7:00". */
export function remainingText(progress: { done: number; total: number }): string {
  const left = isNum(progress.total) && isNum(progress.done) ? Math.max(0, progress.total - progress.done) : NaN;
  return `${t("enc.remaining")} ${mmss(left)} / ${mmss(progress.total)}`;
}

const n = (v: unknown, decimals: number) => (isNum(v) ? fixed(v, decimals) : "n/a");

export function channelCells(c: EncodeChannel) {
  return {
    label: c.map_unverified ? `${c.label} *` : c.label,
    lag: c.lag_unreliable ? spaced(n(c.lag_samples, 0), t("enc.global")) : n(c.lag_samples, 0),
    gain: n(c.gain_db, 2),
    lufs: n(c.lufs_delta, 2),
    tp: n(c.true_peak_delta_db, 2),
    rms: n(c.rms_delta_db, 2),
    residual: isNum(c.residual_db) ? fixed(c.residual_db, 1) : t("enc.masterSilent"),
    corr: n(c.correlation, 3),
  };
}

export { n as encodeNumber };

/**
 * The advisories to list under the table: the one that says the thresholds are provisional is
 * left out while the result already says so in its own line above.
 */
export function shownAdvisories(r: EncodeReport): { message: string }[] {
  const all = r.advisories ?? [];
  return r.thresholds_calibrated === false ? all.filter((a) => a.code !== "enc.thresholds.uncalibrated") : all;
}

/**
 * Why continuity was not checked: in the page's words when the capture was too short for the
 * probe ("capture is 12.0 s; the lag-constancy probe needs 54.0 s (…)"), else the back end's
 * own reason, whole.
 */
export function probeReasonText(reason: string): string {
  const short = /^capture is (\d+(?:\.\d+)?) s; the lag-constancy probe needs (\d+(?:\.\d+)?) s\b/.exec(reason);
  return short ? t("enc.probeTooShort", { s: short[1], need: short[2] }) : reason;
}

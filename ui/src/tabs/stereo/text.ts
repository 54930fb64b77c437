// The Stereo screen's texts: the headline built from the default Spotify row and the cells of
// each platform row. Numbers follow the shared display rules (one decimal, U+2212, a dash
// when missing, a sign on gains).
import { t } from "../../i18n";
import { dash, isNum } from "../../lib/format";
import type { PlatformRow, StereoMeasurement } from "./controller";

export function headline(m: StereoMeasurement): string[] {
  if (!isNum(m.integrated_lufs)) return [t("st.head.silent")];
  const p = (m.platforms ?? []).find((row) => row.id === "spotify-normal");
  if (!p) return [];
  const vars = { i: dash(m.integrated_lufs), tp: dash(m.true_peak_dbtp), g: dash(isNum(p.gain_db) ? Math.abs(p.gain_db) : null) };
  const lines: string[] = [];
  const limited = p.gain_limited_by_true_peak === true;
  switch (p.status) {
    case "turned-down":
      lines.push(t("st.head.down", vars));
      break;
    case "turned-up":
      lines.push(t(limited ? "st.head.upLimited" : "st.head.up", vars));
      break;
    case "unchanged":
      lines.push(t(limited ? "st.head.blocked" : "st.head.same", vars));
      break;
  }
  if (p.master_tp_over_advice === true) lines.push(t("st.head.tpOver", { tp: vars.tp, adv: dash(p.tp_advice_dbtp) }));
  return lines;
}

/** The host of a source address: between "://" and the next "/", "?" or "#"; the whole text without a scheme. */
export function hostOf(url: string): string {
  const i = url.indexOf("://");
  if (i < 0) return url;
  const rest = url.slice(i + 3);
  const end = rest.search(/[/?#]/);
  return end < 0 ? rest : rest.slice(0, end);
}

export interface PlatformCells {
  name: string;
  kind: string;
  /** Set when one "not published" cell spans the four measurement columns. */
  merged: string | null;
  reference: string;
  referenceTag: { text: string; within: boolean } | null;
  adjustment: string;
  adjustmentTag: string | null;
  after: string;
  afterNote: string | null;
  advice: string;
  overAdvice: boolean;
  host: string;
  verifiedOn: string;
}

/** The cells of one platform row; `masterTp` is the measured file's true peak. */
export function platformCells(p: PlatformRow, masterTp: number | null): PlatformCells {
  const target = typeof p.kind === "object" && p.kind !== null ? p.kind.delivery_target : null;
  const tol = target && isNum(target.tolerance_lu) ? dash(target.tolerance_lu) : "—";
  const unavailable = t(p.status === "not-measurable" ? "st.notMeasurable" : "st.notPublished");
  const unpublishedUp = p.status === "turned-up" && p.positive_gain_rule === "unpublished";
  let after = unavailable;
  if (isNum(p.true_peak_after_dbtp)) after = `${dash(p.true_peak_after_dbtp)} dBTP`;
  else if (p.positive_gain_rule === "limiter" && p.status === "turned-up") after = t("st.limiter");
  return {
    name: p.name,
    kind: target ? t("st.kind.delivery", { tol }) : t("st.kind.normalization"),
    merged: p.status === "not-published" && !isNum(p.tp_advice_dbtp) ? t("st.notPublished") : null,
    reference: isNum(p.reference_lufs) ? `${dash(p.reference_lufs)} LUFS` : unavailable,
    referenceTag:
      target && typeof p.within_tolerance === "boolean"
        ? { text: t(p.within_tolerance ? "st.withinTol" : "st.outsideTol", { tol }), within: p.within_tolerance }
        : null,
    adjustment: isNum(p.gain_db) ? `${dash(p.gain_db, 1, true)} dB` : unavailable,
    adjustmentTag: unpublishedUp ? t("st.gainRuleUnpublished") : null,
    after,
    afterNote: unpublishedUp ? t("st.assumeNoLimit") : null,
    advice: isNum(p.tp_advice_dbtp) ? `${dash(masterTp)} / ${dash(p.tp_advice_dbtp)} dBTP` : unavailable,
    overAdvice: p.master_tp_over_advice === true,
    host: hostOf(p.source_url ?? ""),
    verifiedOn: p.verified_on ?? "",
  };
}

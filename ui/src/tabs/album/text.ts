// The Album screen's texts: the headline, the reference options and the row cells.
import { t } from "../../i18n";
import { en } from "../../i18n/en";
import { basisLabel, dash, fixed, isNum } from "../../lib/format";
import type { AlbumRow, AlbumTable } from "./controller";

export function toleranceText(table: AlbumTable): string {
  return isNum(table.tolerance_lu) ? fixed(table.tolerance_lu, 1) : "—";
}

export function headline(table: AlbumTable): string {
  const rows = table.rows ?? [];
  const paired = rows.filter((r) => isNum(r.delta_db)).length;
  const drifting = rows.filter((r) => r.status === "warn").length;
  const tol = toleranceText(table);
  if (paired < 2) return t("al.head.needTwo");
  if (drifting > 0) return t("al.head.warn", { n: drifting, tol });
  return t("al.head.ok", { n: paired, tol });
}

/** The reference select: the median, then every row that has a difference, by its index. */
export function referenceOptions(table: AlbumTable): { value: string; label: string }[] {
  return [
    { value: "median", label: t("al.ref.median") },
    ...(table.rows ?? [])
      .filter((r) => isNum(r.delta_db))
      .map((r) => ({ value: String(r.index), label: `${t("al.ref.track", { n: r.index + 1 })} · ${r.title}` })),
  ];
}

export function rowCells(r: AlbumRow) {
  return {
    no: String(r.index + 1),
    title: r.title,
    stereo: dash(r.stereo_lufs),
    atmos: dash(r.atmos_lufs),
    // The basis as the QC tab names it ("TAVIK 7.1.4"), its id only when it has no name.
    basis: r.atmos_basis ? basisLabel(r.atmos_basis) ?? r.atmos_basis : null,
    delta: dash(r.delta_db, 1, true),
    deviation: dash(r.deviation_db, 1, true),
    pill: r.status === "pass" ? "PASS" : r.status === "warn" ? "WARN" : "SKIP",
    status: r.status === "pass" ? "Pass" : r.status === "warn" ? "Warn" : "Skip",
    note: r.note ?? "",
  };
}

const plain = (text: string) => text.trim().replace(/[.。]$/, "").toLowerCase();

/** The table's note, unless it only repeats what the headline above it already says. */
export function tableNote(table: AlbumTable): string | null {
  const note = table.note?.trim();
  if (!note) return null;
  return headline(table) === t("al.head.needTwo") && plain(note) === plain(en["al.head.needTwo"]) ? null : note;
}

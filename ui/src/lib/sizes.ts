// File sizes in the language's units: one size as the Ship plan shows it, and two sizes of
// one file before and after a change in a unit in which the change shows.
import { t } from "../i18n";
import { fixed, isNum } from "./format";

const KIB = 1024;
const MIB = 1024 * 1024;

/** Below 1,024 in bytes, below 1 MiB in KiB, else in MiB, one decimal, in the language's units. */
export function sizeText(bytes: number): string {
  if (!isNum(bytes)) return "n/a";
  if (bytes < KIB) return t("ship.size.bytes", { n: bytes });
  if (bytes < MIB) return t("ship.size.kib", { n: fixed(bytes / KIB, 1) });
  return t("ship.size.mib", { n: fixed(bytes / MIB, 1) });
}

/**
 * Two sizes of one file, in the unit `sizeText` picks for the larger, or a smaller one where
 * that unit would show the same number for two different sizes (a few kilobytes off a long
 * master): the reader sees that the size changed, and by how much.
 */
export function sizeChange(before: number, after: number): [string, string] {
  if (!isNum(before) || !isNum(after)) return [sizeText(before), sizeText(after)];
  const units = [
    { at: MIB, key: "ship.size.mib" },
    { at: KIB, key: "ship.size.kib" },
  ] as const;
  const larger = Math.max(before, after);
  for (const u of units) {
    if (larger < u.at) continue;
    const b = fixed(before / u.at, 1);
    const a = fixed(after / u.at, 1);
    if (b !== a || before === after) return [t(u.key, { n: b }), t(u.key, { n: a })];
  }
  return [t("ship.size.bytes", { n: before }), t("ship.size.bytes", { n: after })];
}

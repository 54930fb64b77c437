// The delivery-target list as the spec select shows it.

export interface SpecListRow {
  id: string;
  name: string;
  note?: string;
  group?: string;
}

export const GROUP_ORDER = ["music", "film", "eclipsa"] as const;
export type Group = (typeof GROUP_ORDER)[number];

export function groupOf(row: SpecListRow): Group {
  return (GROUP_ORDER as readonly string[]).includes(row.group ?? "") ? (row.group as Group) : "music";
}

/** By group (music, film, eclipsa; an unknown group counts as music), then by name in the locale's order. */
export function sortSpecs(rows: SpecListRow[], locale?: string): SpecListRow[] {
  const collator = new Intl.Collator(locale);
  return [...rows].sort(
    (a, b) => GROUP_ORDER.indexOf(groupOf(a)) - GROUP_ORDER.indexOf(groupOf(b)) || collator.compare(a.name, b.name),
  );
}

/** The groups that have rows, in select order. */
export function groupSpecs(rows: SpecListRow[]): { group: Group; rows: SpecListRow[] }[] {
  return GROUP_ORDER.map((group) => ({ group, rows: rows.filter((r) => groupOf(r) === group) })).filter(
    (g) => g.rows.length > 0,
  );
}

/** The selection to keep: the selected id while it is listed (or the list is empty), else the first row's. */
export function keepSelected(rows: SpecListRow[], selected: string): string {
  if (rows.length === 0 || rows.some((r) => r.id === selected)) return selected;
  return rows[0].id;
}

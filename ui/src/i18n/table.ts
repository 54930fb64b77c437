// Lookup, placeholder substitution and bold runs, with no DOM and no reactivity, so that
// screens and tests share one rule.
import { en, type Key, type Table } from "./en";
import { zh } from "./zh";
import { cn } from "./cn";
import { ja } from "./ja";
import { ko } from "./ko";
import { de } from "./de";
import { fr } from "./fr";
import { es } from "./es";
import type { Lang } from "./languages";

export const TABLES: Record<Lang, Partial<Table>> = { en, zh, cn, ja, ko, de, fr, es };

export type Vars = Record<string, string | number>;

/** Current language, then English, then the key itself. */
export function lookup(lang: Lang, key: Key | string, vars?: Vars, tables = TABLES): string {
  const cur = tables[lang] as Record<string, string | undefined> | undefined;
  const eng = tables.en as Record<string, string | undefined>;
  const text = cur?.[key] ?? eng[key] ?? key;
  return vars ? substitute(text, vars) : text;
}

/**
 * Plain text substitution of {name} placeholders. A placeholder without a value stays as
 * written, so a missing value shows rather than silently vanishing. Values are inserted
 * once and never scanned again, so a value that itself reads "{n}" stays literal.
 */
export function substitute(text: string, vars: Vars): string {
  return text.replace(/\{([a-zA-Z_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

/** The placeholders a text uses, sorted and without repeats. */
export function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{([a-zA-Z_]+)\}/g)].map((m) => m[1]))].sort();
}

export interface Run {
  text: string;
  bold: boolean;
}

/** Splits a stamp text at its "**" marks; the runs between a pair are bold. */
export function boldRuns(text: string): Run[] {
  const parts = text.split("**");
  const runs: Run[] = [];
  parts.forEach((part, i) => {
    // An unpaired trailing "**" leaves its text plain rather than bolding to the end.
    const bold = i % 2 === 1 && i < parts.length - 1;
    const piece = bold || i % 2 === 0 ? part : "**" + part;
    if (piece) runs.push({ text: piece, bold });
  });
  return runs;
}

export type { Key, Table };

// Lookup, placeholder substitution and bold runs, with no DOM and no reactivity, so that
// screens and tests share one rule.
import { en, type Key, type Table } from "./en";
import { enForms } from "./enForms";
import { zh } from "./zh";
import { cn } from "./cn";
import { ja } from "./ja";
import { ko } from "./ko";
import { de, deForms } from "./de";
import { fr, frForms } from "./fr";
import { es, esForms } from "./es";
import { docLang, type Lang } from "./languages";
import { COUNTS, type Forms, type PluralCategory } from "./counts";

export { COUNTS, type CountKey, type Forms, type PluralCategory } from "./counts";

export const TABLES: Record<Lang, Partial<Table>> = { en, zh, cn, ja, ko, de, fr, es };

export type Vars = Record<string, string | number>;

// English gives forms where its general text would read wrong for one thing ("all 1 files",
// "1 tracks"). The Chinese, Japanese and Korean tables need none, their languages having one
// form.
export const FORMS: Partial<Record<Lang, Forms>> = { en: enForms, de: deForms, fr: frForms, es: esForms };

const rules = new Map<Lang, Intl.PluralRules>();

/** The plural category a language gives a number, by its own rules (French: 0 and 1 are "one"). */
export function pluralCategory(lang: Lang, n: number): Intl.LDMLPluralRule {
  let r = rules.get(lang);
  if (!r) rules.set(lang, (r = new Intl.PluralRules(docLang(lang))));
  return r.select(n);
}

function ownText(lang: Lang, key: string, vars: Vars | undefined, tables: Record<Lang, Partial<Table>>, forms: Partial<Record<Lang, Forms>>) {
  const text = (tables[lang] as Record<string, string | undefined> | undefined)?.[key];
  const counter = (COUNTS as Record<string, string>)[key];
  const n = counter && vars ? vars[counter] : undefined;
  if (text === undefined || typeof n !== "number") return text;
  const category = pluralCategory(lang, n);
  if (category === "other") return text;
  return (forms[lang] as Record<string, Partial<Record<PluralCategory, string>>> | undefined)?.[key]?.[category] ?? text;
}

/**
 * The text of a key in the plural form its count asks for (current language, then English,
 * then the key itself), with its placeholders not yet filled.
 */
export function formOf(lang: Lang, key: Key | string, vars?: Vars, tables = TABLES, forms = FORMS): string {
  return ownText(lang, key, vars, tables, forms) ?? ownText("en", key, vars, tables, forms) ?? key;
}

/** Current language, then English, then the key itself; a count picks its plural form. */
export function lookup(lang: Lang, key: Key | string, vars?: Vars, tables = TABLES, forms = FORMS): string {
  const text = formOf(lang, key, vars, tables, forms);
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

// The page's one string table: the current language as a signal, so every text read
// through t() follows a change of language without a reload.
import { createSignal } from "solid-js";
import { type Lang } from "./languages";
import { formOf, lookup, type Key, type Vars } from "./table";

const [lang, setLangSignal] = createSignal<Lang>("en");

export { lang };
export function setLang(code: Lang): void {
  setLangSignal(() => code);
}

export function t(key: Key, vars?: Vars): string {
  return lookup(lang(), key, vars);
}

/** The text in the plural form that `vars` asks for, its placeholders left to the caller. */
export function tForm(key: Key, vars: Vars): string {
  return formOf(lang(), key, vars);
}

/** Items joined by the language's own list separator ("、" in Chinese and Japanese). */
export function listText(items: readonly string[]): string {
  return items.join(t("punct.list"));
}

/**
 * A label and what follows it: a label ending in a full-width mark ("：") is not followed by
 * a space, as no CJK text is.
 */
export function afterLabel(label: string, text: string): string {
  return /[\u3000-\u303f\uff01-\uff60]$/.test(label) ? label + text : `${label} ${text}`;
}

export * from "./languages";
export { lookup, substitute, boldRuns, placeholders, TABLES } from "./table";
export type { Key, Vars } from "./table";

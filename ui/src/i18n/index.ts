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

export * from "./languages";
export { lookup, substitute, boldRuns, placeholders, TABLES } from "./table";
export type { Key, Vars } from "./table";

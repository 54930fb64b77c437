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

const FULL_WIDTH_MARK = /[\u3000-\u303f\uff01-\uff60]/u;
const HANGUL_END = /[\uac00-\ud7a3]$/u;

/**
 * Two texts side by side with a space between, but none beside a full-width mark ("：",
 * "（"), as CJK text has none, and none between a Korean word and the bracket after it
 * ("없습니다(…)"), as Korean sets its brackets.
 */
export function spaced(a: string, b: string): string {
  const joined = FULL_WIDTH_MARK.test(a.slice(-1)) || FULL_WIDTH_MARK.test(b.slice(0, 1)) || (HANGUL_END.test(a) && b.startsWith("("));
  return joined ? a + b : `${a} ${b}`;
}

/** A label and what follows it: "Label text", "標籤：文字". */
export function afterLabel(label: string, text: string): string {
  return spaced(label, text);
}

/** A name and what it says, joined by the language's own colon: "Song.wav: …", "Song.wav : …", "Song.wav：…". */
export function labelled(name: string, text: string): string {
  return name + t("punct.colon") + text;
}

/** A percentage in the language's way: "42%", "42 %" with a narrow no-break space. */
export function percentText(p: number | string): string {
  return t("punct.percent", { p });
}

export * from "./languages";
export { lookup, substitute, boldRuns, placeholders, TABLES } from "./table";
export type { Key, Vars } from "./table";

// The languages the page offers, in the order of the language select, and the rule that
// picks one at start-up.
export const LANGUAGES = [
  { code: "en", label: "English", short: "EN", doc: "en" },
  { code: "zh", label: "繁體中文", short: "繁中", doc: "zh-Hant" },
  { code: "cn", label: "简体中文", short: "简中", doc: "zh-Hans" },
  { code: "ja", label: "日本語", short: "日本語", doc: "ja" },
  { code: "ko", label: "한국어", short: "한국어", doc: "ko" },
  { code: "de", label: "Deutsch", short: "DE", doc: "de" },
  { code: "fr", label: "Français", short: "FR", doc: "fr" },
  { code: "es", label: "Español", short: "ES", doc: "es" },
] as const;

export type Lang = (typeof LANGUAGES)[number]["code"];

export function isLang(v: unknown): v is Lang {
  return typeof v === "string" && LANGUAGES.some((l) => l.code === v);
}

/** The document language attribute for a language code. */
export function docLang(code: Lang): string {
  return LANGUAGES.find((l) => l.code === code)?.doc ?? "en";
}

/**
 * The language to start in: a stored code as it is (the document-language spellings of the
 * two Chinese scripts count as their codes), else the system language decides.
 */
export function chooseLanguage(stored: string | null | undefined, system: string | null | undefined): Lang {
  if (isLang(stored)) return stored;
  if (stored === "zh-Hant") return "zh";
  if (stored === "zh-Hans") return "cn";
  const sys = (system ?? "").toLowerCase();
  if (/^zh-(cn|hans|sg)/.test(sys)) return "cn";
  if (sys.startsWith("zh")) return "zh";
  for (const code of ["ja", "ko", "de", "fr", "es"] as const) {
    if (sys.startsWith(code)) return code;
  }
  return "en";
}

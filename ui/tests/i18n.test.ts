import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { COUNTS, FORMS, TABLES, boldRuns, lookup, placeholders, pluralCategory, substitute } from "../src/i18n/table";
import { LANGUAGES, chooseLanguage, docLang, type Lang } from "../src/i18n/languages";
import { afterLabel, labelled, listText, percentText, setLang, spaced } from "../src/i18n";

// The groups in table order with their sizes; a key lost or misfiled shows here.
const GROUPS: [string, number][] = [
  ["brand", 1], ["ctl", 8], ["dz", 5], ["fact", 5], ["adm", 2], ["qc", 7], ["meter", 6],
  ["banner", 8], ["stamp", 2], ["strip", 32], ["dlg", 3], ["specGroup", 3], ["auth", 10],
  ["objmap", 13], ["batch", 18], ["settings", 24], ["menu", 16], ["bugReport", 17], ["tab", 5],
  ["enc", 48], ["ship", 150], ["tour", 66], ["update", 15], ["bg", 5], ["st", 29], ["al", 23],
  ["th", 8], ["a11y", 3], ["view", 6], ["encTool", 4], ["work", 22], ["punct", 6], ["triage", 20],
];

describe("English table", () => {
  it("has 590 keys in 33 groups, in table order", () => {
    const keys = Object.keys(en);
    expect(keys).toHaveLength(590);
    const runs: [string, number][] = [];
    for (const k of keys) {
      const g = k.split(".")[0];
      if (runs.length && runs[runs.length - 1][0] === g) runs[runs.length - 1][1]++;
      else runs.push([g, 1]);
    }
    expect(runs).toEqual(GROUPS);
  });

  it("has no empty text outside the separators", () => {
    expect(Object.entries(en).filter(([k, v]) => !k.startsWith("punct.") && v.trim() === "")).toEqual([]);
  });
});

describe("every language", () => {
  it("is offered in the select and has exactly the English keys, in table order", () => {
    expect(Object.keys(TABLES).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
    for (const [code, table] of Object.entries(TABLES)) {
      expect(Object.keys(table), code).toEqual(Object.keys(en));
    }
  });

  it("uses the same placeholders and the same number of bold runs as English for every key", () => {
    for (const [code, table] of Object.entries(TABLES)) {
      for (const [key, text] of Object.entries(en)) {
        const other = (table as Record<string, string | undefined>)[key] ?? "";
        expect(placeholders(other), `${code} ${key}`).toEqual(placeholders(text));
        expect(boldCount(other), `${code} ${key} bold runs`).toBe(boldCount(text));
      }
    }
  });

  it("keeps one bold run in each stamp", () => {
    for (const [code, table] of Object.entries(TABLES)) {
      for (const key of ["stamp.notDeliverable", "stamp.notAtmos"] as const) {
        expect(boldRuns(table[key]!).filter((r) => r.bold), `${code} ${key}`).toHaveLength(1);
      }
    }
  });

  it("never shows a key as its text", () => {
    for (const [code, table] of Object.entries(TABLES)) {
      const keyed = Object.entries(table).filter(([key, text]) => text.trim() === key);
      expect(keyed, code).toEqual([]);
    }
  });
});

const boldCount = (text: string) => boldRuns(text).filter((r) => r.bold).length;

// Placeholders that stand for a number of things.
const COUNT_PLACEHOLDERS = ["n", "count", "total", "channels", "samples", "sidecar_dropouts"];
// Keys that hold such a number but need no plural form, and why.
const NOT_COUNTS: Record<string, string> = {
  "strip.track": "a track's number",
  "tour.progress": "a step's number",
  "al.ref.track": "a track's number",
  "ship.block.damf_ambiguous": "a number in brackets after a plural that is always two or more",
  "batch.pass": "a status that reads the same for every number",
  "batch.warn": "a status that reads the same for every number",
  "batch.fail": "a status that reads the same for every number",
  "batch.noTarget": "a status that reads the same for every number",
  "view.moving": "a state that reads the same for every number",
  "objmap.withHeight": "a state that reads the same for every number",
  "ship.size.bytes": "a unit symbol",
  "ship.size.kib": "a unit symbol",
  "ship.size.mib": "a unit symbol",
};

/** The plural categories a language gives the whole numbers a count can take. */
function categories(code: Lang): Set<Intl.LDMLPluralRule> {
  const out = new Set<Intl.LDMLPluralRule>();
  for (let n = 0; n <= 1000; n++) out.add(pluralCategory(code, n));
  return out;
}

describe("counts", () => {
  it("every text with a number of things in it picks its plural form, or says why not", () => {
    const counted = Object.keys(COUNTS);
    const unlisted = Object.entries(en)
      .filter(([, text]) => placeholders(text).some((p) => COUNT_PLACEHOLDERS.includes(p)))
      .map(([key]) => key)
      .filter((key) => !counted.includes(key) && !(key in NOT_COUNTS));
    expect(unlisted).toEqual([]);
    for (const [key, counter] of Object.entries(COUNTS)) {
      expect(placeholders(en[key as keyof typeof en]), key).toContain(counter);
    }
  });

  it.each(translated.map((l) => [l.label, l.code] as const))("%s has a text for every plural category of every count", (_, code) => {
    const wanted = [...categories(code)].filter((c) => c !== "other");
    const table = TABLES[code] as Record<string, string>;
    for (const [key, counter] of Object.entries(COUNTS)) {
      const base = placeholders(table[key]);
      for (const category of wanted) {
        const form = (FORMS[code] as Record<string, Record<string, string>> | undefined)?.[key]?.[category];
        expect(form, `${code} ${key} ${category}`).toBeDefined();
        // A form may leave the number out ("the flagged object"), nothing else.
        expect(placeholders(form!).filter((p) => p !== counter), `${code} ${key}`).toEqual(base.filter((p) => p !== counter));
      }
    }
  });

  // English has one plural category besides "other"; a count whose text would read wrong for
  // one thing ("1 files", "None of the 1 flagged objects") has its own words for it.
  const EN_SAME_AT_ONE: Record<string, string> = {
    "objmap.static": "a state beside its number",
    "batch.incomplete": "a standing beside its number",
    "batch.unreadable": "a standing beside its number",
    "batch.notAnalysed": "a standing beside its number",
    "batch.notAFile": "a standing beside its number",
    "batch.stopped": "a standing beside its number",
    "al.head.ok": "shown for two paired tracks or more",
  };

  it("English has a text for one of every count whose text would read wrong for one", () => {
    const one = FORMS.en as Record<string, Record<string, string>>;
    for (const [key, counter] of Object.entries(COUNTS)) {
      if (key in EN_SAME_AT_ONE) {
        expect(one[key], `${key} reads the same at one`).toBeUndefined();
        continue;
      }
      const form = one[key]?.one;
      expect(form, key).toBeDefined();
      expect(placeholders(form!).filter((p) => p !== counter), key).toEqual(placeholders(en[key as keyof typeof en]).filter((p) => p !== counter));
    }
  });

  it("no table writes a plural as an optional ending", () => {
    for (const { code } of LANGUAGES) {
      const optional = Object.entries(TABLES[code]).filter(([, text]) => /\p{L}\((s|n|e|en|es|x)\)/u.test(text));
      expect(optional, code).toEqual([]);
    }
  });

  it.each([
    // language, key, vars, text
    ["fr", "al.head.warn", { n: 0, tol: "1.0" }, "0 piste s’écarte de plus de ±1.0\u00a0LU de la relation Atmos/stéréo de l’album."],
    ["fr", "al.head.warn", { n: 1, tol: "1.0" }, "1 piste s’écarte de plus de ±1.0\u00a0LU de la relation Atmos/stéréo de l’album."],
    ["fr", "al.head.warn", { n: 2, tol: "1.0" }, "2 pistes s’écartent de plus de ±1.0\u00a0LU de la relation Atmos/stéréo de l’album."],
    ["fr", "work.files", { done: 1, total: 1 }, "1 sur 1 fichier"],
    ["fr", "work.files", { done: 0, total: 4 }, "0 sur 4 fichiers"],
    ["de", "al.head.warn", { n: 1, tol: "1.0" }, "1 Titel weicht um mehr als ±1.0 LU vom Atmos/Stereo-Verhältnis des Albums ab."],
    ["de", "batch.files", { n: 0 }, "0 Dateien"],
    ["de", "batch.files", { n: 1 }, "1 Datei"],
    ["es", "objmap.static", { n: 1 }, "1 estático"],
    ["es", "objmap.static", { n: 0 }, "0 estáticos"],
    ["fr", "batch.unreadable", { n: 0 }, "0 illisible"],
    ["fr", "batch.unreadable", { n: 3 }, "3 illisibles"],
    ["es", "batch.notAFile", { n: 1 }, "1 no es un archivo"],
    ["es", "batch.notAFile", { n: 2 }, "2 no son archivos"],
    ["ko", "batch.files", { n: 1 }, "파일 1개"],
    ["zh", "view.moving", { n: 1 }, "1 個移動"],
    ["en", "al.head.warn", { n: 1, tol: "1.0" }, "1 track drifts more than ±1.0 LU from the album's Atmos/stereo relationship."],
    ["en", "al.head.warn", { n: 3, tol: "2.0" }, "3 tracks drift more than ±2.0 LU from the album's Atmos/stereo relationship."],
    ["en", "enc.block.capture_dropout", { sidecar_dropouts: 1 }, "The capture helper reported 1 dropout. Capture again."],
  ] as const)("%s %s %j reads %s", (code, key, vars, text) => {
    expect(lookup(code, key, vars)).toBe(text);
  });

  it("French counts 0 and 1 as one, German and Spanish only 1, the East Asian languages have one form", () => {
    expect([0, 1, 2].map((n) => pluralCategory("fr", n))).toEqual(["one", "one", "other"]);
    for (const code of ["de", "es"] as const) expect([0, 1, 2].map((n) => pluralCategory(code, n))).toEqual(["other", "one", "other"]);
    for (const code of ["zh", "cn", "ja", "ko"] as const) expect([...categories(code)]).toEqual(["other"]);
  });
});

describe("punctuation", () => {
  it.each([
    // language, list of three, label and text
    ["en", "a, b, c", "Continuity not verified: capture"],
    ["fr", "a, b, c", "Continuité non vérifiée\u00a0: capture"],
    ["zh", "a、b、c", "未驗證連續性：capture"],
    ["ja", "a、b、c", "連続性を確認できませんでした：capture"],
    ["ko", "a, b, c", "연속성을 확인하지 못함: capture"],
  ] as const)("%s joins a list and follows a label in its own way", (code, list, labelled) => {
    setLang(code);
    try {
      expect(listText(["a", "b", "c"])).toBe(list);
      expect(afterLabel(lookup(code, "enc.continuityNotVerified"), "capture")).toBe(labelled);
    } finally {
      setLang("en");
    }
  });

  it.each([
    // language, percentage, a name before its message, a value before a bracketed word
    ["en", "42%", "Song.wav: failed", "480 (global)"],
    ["fr", "42\u202f%", "Song.wav\u00a0: failed", "480 (global)"],
    ["de", "42\u202f%", "Song.wav: failed", "480 (global)"],
    ["zh", "42%", "Song.wav：failed", "480（整體）"],
    ["ja", "42%", "Song.wav：failed", "480（全体）"],
    ["ko", "42%", "Song.wav: failed", "480 (전체)"],
  ] as const)("%s writes a percentage, a name's message and a bracket its own way", (code, percent, named, bracketed) => {
    setLang(code);
    try {
      expect(percentText(42)).toBe(percent);
      expect(labelled("Song.wav", "failed")).toBe(named);
      expect(spaced("480", lookup(code, "enc.global"))).toBe(bracketed);
    } finally {
      setLang("en");
    }
  });

  it("leaves no space between sentences in Chinese and Japanese, one elsewhere", () => {
    for (const { code } of LANGUAGES) {
      expect(lookup(code, "punct.sentenceGap"), code).toBe(["zh", "cn", "ja"].includes(code) ? "" : " ");
    }
  });
});

// The page's sources as text.
const SOURCES = import.meta.glob<string>("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });

describe("the page's code", () => {
  it("writes no number in front of a table text: the table places the number and agrees with it", () => {
    const composed = Object.entries(SOURCES).flatMap(([file, text]) =>
      text.split("\n").flatMap((line, i) => (/\}\s\$?\{t\(/.test(line) ? [`${file}:${i + 1}: ${line.trim()}`] : [])),
    );
    expect(composed).toEqual([]);
  });
});

// The window's own menu items (Undo, Copy, Quit…) come from its rows, one per document
// language; the page names its language by that code, so each language needs a row.
const MENU_SOURCE = import.meta.glob<string>("../../src/app/menu.cpp", { query: "?raw", import: "default", eager: true });

describe("the window's menu", () => {
  it("has its own row of predefined items for every language the page offers", () => {
    const source = Object.values(MENU_SOURCE)[0] ?? "";
    const rows = [...source.matchAll(/\{"([A-Za-z-]+)", \{/g)].map((m) => m[1]);
    expect(rows.length).toBeGreaterThan(1);
    expect(LANGUAGES.map((l) => l.doc).filter((doc) => !rows.includes(doc))).toEqual([]);
  });
});

// Words every language keeps in English: units, format and standard names, product and
// field terms, and the verdict names the pills show. A translated value may equal the
// English one only when it is made of these, numbers, placeholders and punctuation.
const KEPT_TERMS = new Set([
  "LUFS", "LU", "LRA", "dB", "dBTP", "dBFS", "RMS", "Hz", "kHz", "r", "B", "KiB", "MiB",
  "ADM", "BWF", "W64", "WAV", "DAMF", "IAMF", "MP4", "JSON", "HTML", "SHA-256", "YYYYMMDD",
  "TAVIK", "QC", "Dolby", "Atmos", "Eclipsa", "Audio", "Dialnorm", "True", "peak", "Peak",
  "Pass", "Warn", "Fail",
]);

// Words spelled as in English that the language uses as its own: ordinary words, and the
// loanwords its engineers use unchanged.
const SAME_WORDS: Partial<Record<Lang, string[]>> = {
  de: ["Format", "Pause", "System", "Stereo", "Album", "optional", "Manifest", "Bytes", "Status", "global",
    "Trims", "Updates", "Gain", "Details", "Socket", "Sample"],
  fr: ["Format", "Pause", "Images", "Architecture", "Album", "Source", "Destination", "global", "Trims", "Gain",
    "Version", "build", "Socket", "Sample"],
  es: ["global", "Bytes", "Error", "provisional", "Trims", "Socket", "Sample"],
};

/** Whether a text is made only of terms that stay English, numbers and placeholders. */
function staysEnglish(lang: Lang, text: string): boolean {
  const own = new Set(SAME_WORDS[lang] ?? []);
  return text
    .replace(/\{[a-zA-Z_]+\}/g, " ")
    .split(/[\s/·:;,.()#Δ±×→%]+/)
    .filter((w) => w !== "" && !/^\d+$/.test(w))
    .every((w) => KEPT_TERMS.has(w) || own.has(w));
}

// At most this share of a language's values may read as the English text does.
const MAX_SHARE_AS_ENGLISH = 0.08;

const translated = LANGUAGES.filter((l) => l.code !== "en");

describe.each(translated.map((l) => [l.label, l.code] as const))("the %s table", (_, code) => {
  const table = TABLES[code] as Record<string, string>;
  const asEnglish = Object.entries(en).filter(
    ([key, text]) => table[key].trim().toLowerCase() === text.trim().toLowerCase(),
  );

  it("is not a copy of the English one", () => {
    expect(asEnglish.length / Object.keys(en).length).toBeLessThan(MAX_SHARE_AS_ENGLISH);
  });

  it("keeps English text only for terms that stay English", () => {
    expect(asEnglish.filter(([key]) => !staysEnglish(code, table[key]))).toEqual([]);
  });
});

// The manual pages, one per language, named by the document language.
const MANUAL = import.meta.glob<string>("../../resources/manual/*.md", {
  query: "?raw",
  import: "default",
  eager: true,
});

function manualPage(doc: string): string | undefined {
  return MANUAL[`../../resources/manual/${doc}.md`];
}

/** The number of first- and second-level headings, outside fenced code. */
function headingCounts(markdown: string): { top: number; second: number } {
  let fenced = false;
  const counts = { top: 0, second: 0 };
  for (const line of markdown.split(/\r?\n/)) {
    if (/^ {0,3}(```|~~~)/.test(line)) fenced = !fenced;
    else if (fenced) continue;
    else if (/^ {0,3}# /.test(line)) counts.top++;
    else if (/^ {0,3}## /.test(line)) counts.second++;
  }
  return counts;
}

describe("manual pages", () => {
  it.each(translated.map((l) => l.doc))("has a %s.md page", (doc) => {
    expect(manualPage(doc), `resources/manual/${doc}.md`).toBeDefined();
  });

  it("counts only headings outside fenced code", () => {
    expect(headingCounts("# A\n\n```sh\n# comment\n## not a heading\n```\n## B\n#no\n")).toEqual({ top: 1, second: 1 });
  });
});

// The English page comes into the tree with the desktop window's manual; until then there is
// nothing to lay the other pages against, and these checks say so as skipped.
describe.skipIf(!manualPage("en"))("manual pages against the English page", () => {
  it("has a title and sections in English", () => {
    const counts = headingCounts(manualPage("en")!);
    expect(counts.top).toBe(1);
    expect(counts.second).toBeGreaterThan(0);
  });

  it.each(translated.map((l) => l.doc))("has %s.md laid out like the English page", (doc) => {
    expect(headingCounts(manualPage(doc) ?? ""), `resources/manual/${doc}.md`).toEqual(headingCounts(manualPage("en")!));
  });
});

describe("lookup", () => {
  const tables = { ...TABLES, ko: { "tab.qc": "검사" } };
  it.each([
    ["current language first", "ko", "tab.qc", "검사"],
    ["English when the current table lacks the key", "ko", "tab.ship", "Ship"],
    ["the key itself when no table has it", "ko", "no.such.key", "no.such.key"],
  ] as const)("%s", (_, lang, key, want) => {
    expect(lookup(lang, key, undefined, tables)).toBe(want);
  });

  it("substitutes placeholders as plain text and leaves unknown ones visible", () => {
    expect(lookup("en", "update.available", { v: "2.0", cur: "1.9" })).toBe("TAVIK QC 2.0 is available. You have 1.9.");
    expect(substitute("Step {n} of {m}", { n: 1 })).toBe("Step 1 of {m}");
    // A value is inserted once: text inside it is neither markup nor a placeholder.
    expect(substitute("{n} / {m}", { n: "{m}<b>", m: 2 })).toBe("{m}<b> / 2");
    expect(substitute("a{n}a{n}", { n: 0 })).toBe("a0a0");
  });
});

describe("boldRuns", () => {
  it.each([
    ["Not an **Atmos Master**", [{ text: "Not an ", bold: false }, { text: "Atmos Master", bold: true }]],
    ["**all** bold **twice**", [{ text: "all", bold: true }, { text: " bold ", bold: false }, { text: "twice", bold: true }]],
    ["plain", [{ text: "plain", bold: false }]],
    ["open **end", [{ text: "open ", bold: false }, { text: "**end", bold: false }]],
  ])("%s", (text, runs) => {
    expect(boldRuns(text)).toEqual(runs);
  });
});

describe("language choice", () => {
  it.each([
    ["de", "fr-FR", "de"],
    ["zh-Hant", "en-US", "zh"],
    ["zh-Hans", "en-US", "cn"],
    ["klingon", "ja-JP", "ja"],
    [null, "zh-CN", "cn"],
    [null, "zh-Hans-HK", "cn"],
    [null, "zh-SG", "cn"],
    [null, "zh-TW", "zh"],
    [null, "zh", "zh"],
    [null, "KO-kr", "ko"],
    [null, "es-419", "es"],
    [null, "pt-BR", "en"],
    [null, "", "en"],
    [null, undefined, "en"],
  ])("stored %s, system %s → %s", (stored, system, want) => {
    expect(chooseLanguage(stored, system)).toBe(want);
  });

  it("maps codes to document languages", () => {
    expect(LANGUAGES.map((l) => docLang(l.code))).toEqual(["en", "zh-Hant", "zh-Hans", "ja", "ko", "de", "fr", "es"]);
  });
});

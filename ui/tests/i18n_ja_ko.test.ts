import { describe, expect, it } from "vitest";
import { ja } from "../src/i18n/ja";
import { ko } from "../src/i18n/ko";

// The other script's letters in a text mean a value pasted into the wrong table.
const FOREIGN = { ja: /[\p{Script=Hangul}]/u, ko: /[\p{Script=Hiragana}\p{Script=Katakana}]/u };

describe.each([["ja", ja], ["ko", ko]] as const)("%s table", (code, table) => {
  it("leaves no English sentence behind", () => {
    // Four Latin words in a row is a sentence left untranslated; names and terms are shorter.
    // The Renderer's own menu path is quoted as the Renderer shows it.
    const runs = Object.entries(table).filter(([, v]) =>
      /(?:[A-Za-z]+ ){3}[A-Za-z]+/.test(v.replace("Entire master → Dolby Atmos → Summary", "")),
    );
    expect(runs).toEqual([]);
  });

  it("keeps to its own script", () => {
    expect(Object.entries(table).filter(([, v]) => FOREIGN[code].test(v))).toEqual([]);
  });
});

import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { ja } from "../src/i18n/ja";
import { ko } from "../src/i18n/ko";

// Texts that stay as written in every language: units, symbols, formats and names.
const KEPT = new Set([
  "tab.qc", "specGroup.eclipsa", "enc.th.lufs", "enc.th.tp", "enc.th.rms", "enc.th.corr",
  "ship.sha256Label", "ship.deliveryDateHint", "st.filterWav", "al.th.no",
]);

// Nothing to translate once the placeholders are gone: only punctuation is left.
const wordless = (text: string) => !/\p{L}/u.test(text.replace(/\{[a-zA-Z_]+\}/g, ""));

describe.each([["ja", ja], ["ko", ko]] as const)("%s table", (_, table) => {
  it("translates every text that is not a kept term", () => {
    const left = (Object.keys(en) as (keyof typeof en)[]).filter(
      (k) => !KEPT.has(k) && !wordless(en[k]) && table[k] === en[k],
    );
    expect(left).toEqual([]);
  });

  it("leaves no English sentence behind", () => {
    // Four Latin words in a row is a sentence left untranslated; names and terms are shorter.
    // The Renderer's own menu path is quoted as the Renderer shows it.
    const runs = Object.entries(table).filter(([, v]) =>
      /(?:[A-Za-z]+ ){3}[A-Za-z]+/.test(v.replace("Entire master → Dolby Atmos → Summary", "")),
    );
    expect(runs).toEqual([]);
  });
});

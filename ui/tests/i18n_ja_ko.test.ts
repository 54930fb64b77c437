import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { ja } from "../src/i18n/ja";

// Texts that stay as written in every language: units, symbols, formats and names.
const KEPT = new Set([
  "tab.qc", "specGroup.eclipsa", "enc.th.lufs", "enc.th.tp", "enc.th.rms", "enc.th.corr",
  "ship.sha256Label", "ship.deliveryDateHint", "st.filterWav", "al.th.no",
]);

describe.each([["ja", ja]] as const)("%s table", (_, table) => {
  it("translates every text that is not a kept term", () => {
    const left = Object.keys(en).filter((k) => !KEPT.has(k) && table[k as keyof typeof en] === en[k as keyof typeof en]);
    expect(left).toEqual([]);
  });

  it("leaves no long English run outside names and terms", () => {
    // Four or more Latin words in a row is a sentence left untranslated; names and terms are shorter.
    const runs = Object.entries(table).filter(([, v]) => /(?:[A-Za-z]+[ ,]+){3}[A-Za-z]+/.test(v.replace(/Entire master → Dolby Atmos → Summary/, "")));
    expect(runs).toEqual([]);
  });
});

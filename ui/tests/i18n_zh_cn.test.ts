import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { zh } from "../src/i18n/zh";
import { cn } from "../src/i18n/cn";

// Texts that stay as written in every language: units, symbols and names.
const KEPT = new Set([
  "tab.qc", "specGroup.eclipsa", "enc.th.lufs", "enc.th.tp", "enc.th.rms", "enc.th.corr", "ship.sha256Label",
  "al.th.no", "punct.percent", "ship.size.bytes", "ship.size.kib", "ship.size.mib",
]);

// Common characters written differently in the two scripts, pair by pair.
const TRAD = "檔資聲響們這個為與說體開關設選擇輸時區處來會過讀寫錄點準";
const SIMP = "档资声响们这个为与说体开关设选择输时区处来会过读写录点准";

// Words the other region's engineers use for the same thing.
const NOT_TAIWAN = ["文件夾", "默認", "採樣", "對象", "音頻", "設置", "導出", "打開"];
const NOT_MAINLAND = ["档案", "资料夹", "预设", "物件", "取样", "汇出", "开启", "设定"];

describe.each([
  ["zh", zh, SIMP.replace("准", ""), NOT_TAIWAN],
  ["cn", cn, TRAD, NOT_MAINLAND],
] as const)("%s table", (_, table, otherScript, otherWords) => {
  it("translates every text that is not a kept term", () => {
    const left = (Object.keys(en) as (keyof typeof en)[]).filter((k) => !KEPT.has(k) && table[k] === en[k]);
    expect(left).toEqual([]);
  });

  it("keeps to its own script and its own region's words", () => {
    const mixed = Object.entries(table).filter(
      ([, v]) => [...v].some((c) => otherScript.includes(c)) || otherWords.some((w) => v.includes(w)),
    );
    expect(mixed).toEqual([]);
  });

  it("leaves no English sentence behind", () => {
    // Four Latin words in a row is an untranslated sentence; the Renderer's own menu path
    // is quoted as the Renderer shows it.
    const runs = Object.entries(table).filter(([, v]) =>
      /(?:[A-Za-z]+ ){3}[A-Za-z]+/.test(v.replace("Entire master → Dolby Atmos → Summary", "")),
    );
    expect(runs).toEqual([]);
  });
});

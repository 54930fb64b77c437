import { joinKatakana, withoutJoiners } from "../src/lib/japaneseWords";
import { describe, expect, it } from "vitest";
import { basisLabel, dash, fixed, mmss, num, numberUnitParts, truePeakText } from "../src/lib/format";
import { fileName, parentDir } from "../src/lib/paths";
import { overallVerdict, pillText, type CheckItem } from "../src/lib/verdict";
import { groupSpecs, keepSelected, sortSpecs } from "../src/lib/specs";
import { RequestCounter } from "../src/lib/counter";
import { KEYS, readBgStrength, readTheme, readTour, readUpdateAuto, readUpdateLast, write, type Store } from "../src/lib/storage";
import { MENU_LABEL_KEYS, manualRefusalText, menuLabels } from "../src/lib/menu";
import { cutMiddle } from "../src/lib/midCut";
import { fileErrorText, fileErrorTip, fileRowText } from "../src/lib/fileErrors";
import { LANGUAGES, setLang } from "../src/i18n";
import { en, type Key } from "../src/i18n/en";
import verdictCases from "../../tests/shared/verdict_cases.json?raw";

describe("numbers kept with their units", () => {
  it.each([
    ["starts at 3.04000 s, a whole frame at 24 fps", ["3.04000 s", "24 fps"]],
    ["3.04000 秒，在 24 fps 下", ["3.04000 秒", "24 fps"]],
    // A Korean particle follows the unit without a space.
    ["24 fps에서 프레임 경계가 아닙니다", ["24 fps"]],
    ["Spotify는 3.1 dB만 높입니다", ["3.1 dB"]],
    ["트루 피크 −0.3 dBTP가", ["−0.3 dBTP"]],
    ["7 minutes", ["7 minutes"]],
    // A word that only starts like a unit is none.
    ["3 segundos", ["3 segundos"]],
    ["2 samples", []],
    ["48 dBx", []],
  ])("%s", (text, pairs) => {
    expect(numberUnitParts(text).filter((_, i) => i % 2 === 1)).toEqual(pairs);
  });
});

describe("number display", () => {
  it.each([
    [-23.94, 1, false, "−23.9"],
    [0, 1, true, "+0.0"],
    [-0.04, 1, true, "−0.0"],
    [-0, 1, true, "−0.0"],
    [2.345, 2, true, "+2.35"],
    [3, 0, false, "3"],
  ])("fixed(%s, %s, signed %s) = %s", (v, d, s, want) => {
    expect(fixed(v, d, s)).toBe(want);
  });

  it("shows missing values as n/a or a dash", () => {
    expect(num(null, 1, "LUFS")).toBe("n/a");
    expect(num(Number.NaN, 1)).toBe("n/a");
    expect(num(-14.04, 1, "LUFS")).toBe("−14.0 LUFS");
    expect(dash(undefined)).toBe("—");
    expect(dash(Infinity)).toBe("—");
    expect(dash(1.25, 1, true)).toBe("+1.3");
  });

  it.each([
    ["render-7.1.4", "−1.23 dBTP"],
    ["render-5.1-bed", "−1.2 dBTP"],
    ["render-5.1-motion-96k", "−1.2 dBTP"],
    ["dolby-renderer-report", "−1.2 dBTP"],
    ["source-bed", "−1.23 dBTP"],
    ["unavailable", "−1.23 dBTP"],
    [null, "−1.23 dBTP"],
  ])("true peak on %s reads %s", (basis, want) => {
    expect(truePeakText(-1.234, basis)).toBe(want);
  });

  it("labels bases and leaves unavailable ones to the string table", () => {
    expect(basisLabel("render-5.1-bed-prologic-96k")).toBe("TAVIK 5.1 bed Pro Logic IIx (96 kHz)");
    expect(basisLabel("dolby-renderer-report")).toBe("Dolby Renderer");
    expect(basisLabel("unavailable")).toBeNull();
    expect(basisLabel(undefined)).toBeNull();
  });

  it.each([
    [0, "0:00"],
    [59.6, "1:00"],
    [125, "2:05"],
    [-1, "n/a"],
    [Number.NaN, "n/a"],
    [null, "n/a"],
  ])("mmss(%s) = %s", (v, want) => {
    expect(mmss(v)).toBe(want);
  });
});

describe("path rules", () => {
  it.each([
    ["/music/album/Song.wav", "Song.wav", "/music/album"],
    ["C:\\Masters\\Song.wav", "Song.wav", "C:\\Masters"],
    ["C:\\Song.wav", "Song.wav", "C:\\"],
    ["/Song.wav", "Song.wav", "/"],
    ["/music/album/", "album", "/music/album"],
    ["Song.wav", "Song.wav", ""],
    ["///", "///", "//"],
    ["mixed/dir\\file.wav", "file.wav", "mixed/dir"],
  ])("%s → name %s, parent %s", (path, name, parent) => {
    expect(fileName(path)).toBe(name);
    expect(parentDir(path)).toBe(parent);
  });
});

describe("a file's error as the page says it", () => {
  // The back end's errors as a batch row and a check carry them: the step, then its causes.
  it.each([
    ["parse WAV container: open /m/a: b.wav: Permission denied", "Permission denied"],
    ["parse WAV container: open /m/gone.wav: No such file or directory", "No such file or directory"],
    ["parse WAV container: not a RIFF/RF64 file (magic = [110, 111, 116, 32])", en["work.notWav"]],
    ["parse WAV container: not a WAVE file", en["work.notWav"]],
    ["parse WAV container", en["work.notWav"]],
    ["parse WAV container: read RIFF header: Input/output error", "read RIFF header: Input/output error"],
    ["parse WAV container: unsupported bits_per_sample = 0", "unsupported bits_per_sample = 0"],
    ["parse WAV container: open /m/x.wav: Permission denied (os error 13)", "Permission denied"],
    ["parse WAV container: read data: Permission denied (os error 13)", "Permission denied"],
    ["MP4 / M4A coded Atmos analysis is currently available on macOS only", en["work.mp4"]],
    ["read_wav: the file is empty (0 bytes)", en["work.reason.empty"]],
    ["the file is empty (0 bytes)", en["work.reason.empty"]],
    // Entries the listing names and never opens.
    ["not checked: a FIFO (named pipe), not a file", "A FIFO (named pipe), not a file"],
    ["not checked: a link whose target is missing", "A link whose target is missing"],
    ["not checked: Too many levels of symbolic links (os error 40)", "Too many levels of symbolic links"],
  ])("%s → %s", (error, said) => {
    expect(fileErrorText(error)).toBe(said);
  });

  it("gives the reason whole under the pointer in every language, never the back end's line", () => {
    const raw = [
      "parse WAV container: open /m/x.wav: Permission denied (os error 13)",
      "parse WAV container: not a RIFF/RF64 file (magic = [82, 70, 54, 53])",
      "not checked: a FIFO (named pipe), not a file",
      "MP4 / M4A coded Atmos analysis is currently available on macOS only",
    ];
    try {
      for (const { code } of LANGUAGES) {
        setLang(code);
        for (const error of raw) {
          const tip = fileErrorTip(error);
          expect(tip, `${code}: ${error}`).not.toMatch(/os error|magic|parse WAV|not checked|macOS/);
          // The row's own words, or for an MP4 the whole sentence its short row text stands for.
          expect(tip).toBe(fileErrorText(error));
        }
      }
    } finally {
      setLang("en");
    }
  });

  it("says the standing kinds in the page's language, and an MP4's reason short in a row", () => {
    setLang("de");
    try {
      expect(fileErrorText("not checked: a FIFO (named pipe), not a file")).toBe("Ein FIFO (Named Pipe), keine Datei");
      expect(fileErrorText("parse WAV container: open /m/x.wav: Permission denied (os error 13)")).toBe("Zugriff verweigert");
      expect(fileErrorText("the file is empty (0 bytes)")).toBe("Die Datei ist leer (0 Byte)");
      // A reader's own detail stays English.
      expect(fileErrorText("parse WAV container: unsupported bits_per_sample = 0")).toBe("unsupported bits_per_sample = 0");
      expect(fileRowText("MP4 / M4A coded Atmos analysis is currently available on macOS only")).toBe("MP4 ohne IAMF-Stream: hier nicht analysiert");
    } finally {
      setLang("en");
    }
  });
});

describe("overall verdict", () => {
  // The back end's rule and the command line's exit status are held to the same table.
  const cases = JSON.parse(verdictCases) as {
    what: string;
    items: [string, string][];
    overall: string;
  }[];
  const row = ([name, status]: [string, string]): CheckItem => ({ name, status, expected: "", actual: "", note: null });
  it("has the shared table of cases", () => expect(cases.length).toBeGreaterThanOrEqual(10));
  it.each(cases.map((c) => [c.what, c.items, c.overall] as const))("%s", (_, items, want) => {
    expect(overallVerdict({ spec_name: "x", items: items.map(row) })).toBe(want);
  });
  it("has no verdict without a report", () => expect(overallVerdict(null)).toBe("Skip"));

  it("reads INCOMPLETE on the large pill and n/a on row pills", () => {
    expect(pillText("Skip", true)).toBe("INCOMPLETE");
    expect(pillText("Skip")).toBe("n/a");
    expect(pillText("Warn", true)).toBe("WARN");
  });
});

describe("spec list", () => {
  const rows = [
    { id: "f", name: "Netflix", group: "film" },
    { id: "e", name: "IAMF", group: "eclipsa" },
    { id: "b", name: "beta", group: "music" },
    { id: "x", name: "Alpha", group: "unknown" },
    { id: "a", name: "Amazon", group: "music" },
  ];
  it("sorts by group (unknown counts as music), then by name in collation order", () => {
    expect(sortSpecs(rows, "en").map((r) => r.id)).toEqual(["x", "a", "b", "f", "e"]);
    expect(groupSpecs(sortSpecs(rows, "en")).map((g) => [g.group, g.rows.length])).toEqual([
      ["music", 3],
      ["film", 1],
      ["eclipsa", 1],
    ]);
  });
  it("keeps a listed selection, falls back to the first row, and keeps it for an empty list", () => {
    expect(keepSelected(rows, "f")).toBe("f");
    expect(keepSelected(rows, "apple-music")).toBe("f");
    expect(keepSelected([], "apple-music")).toBe("apple-music");
  });
});

describe("request counter", () => {
  it("lets only the newest reservation apply", () => {
    const c = new RequestCounter();
    const first = c.next();
    const second = c.next();
    expect(c.isCurrent(first)).toBe(false);
    expect(c.isCurrent(second)).toBe(true);
    expect(c.current()).toBe(second);
  });
});

class MapStore implements Store {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}
const throwing: Store = {
  getItem() {
    throw new Error("SecurityError");
  },
  setItem() {
    throw new Error("QuotaExceededError");
  },
  removeItem() {
    throw new Error("SecurityError");
  },
};

describe("storage guards", () => {
  const withValue = (key: string, value: string) => {
    const s = new MapStore();
    s.setItem(key, value);
    return s;
  };
  it("falls back to the defaults for unavailable storage and values not allowed", () => {
    for (const store of [null, throwing]) {
      expect(readTheme(store)).toBeNull();
      expect(readBgStrength(store)).toBe("balanced");
      expect(readUpdateAuto(store)).toBe(true);
      expect(readUpdateLast(store)).toBe(0);
      expect(readTour(store)).toEqual({ done: false, step: 0 });
      expect(() => write(KEYS.theme, "dark", store)).not.toThrow();
    }
    expect(readTheme(withValue(KEYS.theme, "sepia"))).toBeNull();
    expect(readTheme(withValue(KEYS.theme, "dark"))).toBe("dark");
    expect(readBgStrength(withValue(KEYS.bgStrength, "loud"))).toBe("balanced");
    expect(readUpdateAuto(withValue(KEYS.updateAuto, "0"))).toBe(false);
    expect(readUpdateAuto(withValue(KEYS.updateAuto, "no"))).toBe(true);
    expect(readUpdateLast(withValue(KEYS.updateLast, "-5"))).toBe(0);
    expect(readUpdateLast(withValue(KEYS.updateLast, "1700000000000"))).toBe(1700000000000);
    expect(readUpdateLast(withValue(KEYS.updateLast, "1e3"))).toBe(0);
  });

  it.each([
    ['{"done":true,"step":3,"stepId":"qc-facts"}', { done: true, step: 3, stepId: "qc-facts" }],
    ['{"done":"yes","step":2.7}', { done: false, step: 2 }],
    ['{"step":-1,"stepId":5}', { done: false, step: 0 }],
    ['{"step":"4"}', { done: false, step: 0 }],
    ["[1,2]", { done: false, step: 0 }],
    ["not json", { done: false, step: 0 }],
  ])("reads the tutorial state %s", (stored, want) => {
    expect(readTour(withValue(KEYS.tour, stored))).toEqual(want);
  });

  it("removes a key when written null", () => {
    const s = withValue(KEYS.theme, "dark");
    write(KEYS.theme, null, s);
    expect(s.getItem(KEYS.theme)).toBeNull();
  });
});

describe("menu labels", () => {
  it("fills all 15 fields from the menu keys", () => {
    const labels = menuLabels((k) => en[k]);
    expect(Object.keys(labels)).toHaveLength(15);
    expect(labels.report_problem).toBe("Report a Problem…");
    expect(labels.check_updates).toBe("Check for Updates…");
    expect(new Set(Object.values(MENU_LABEL_KEYS)).size).toBe(15);
  });
});

describe("the manual's refusal", () => {
  it("is said in the user's words when the manual cannot be found or read, and as it is otherwise", () => {
    const t = (k: Key) => (k === "menu.manualMissing" ? "missing" : k);
    expect(
      manualRefusalText("manual markdown not found: /opt/tq/share/en.md (and no en.md fallback either)", t),
    ).toBe("missing");
    expect(manualRefusalText("failed to read /opt/tq/share/de.md: Permission denied", t)).toBe("missing");
    expect(manualRefusalText("bad viewer path", t)).toBe("bad viewer path");
    expect(en["menu.manualMissing"]).not.toMatch(/\//); // names no path
  });
});

describe("names cut in the middle", () => {
  // Every character 10 px wide, the ellipsis too.
  const measure = (text: string) => Array.from(text).length * 10;
  it.each([
    ["a name that fits stays whole", "Short.wav", 200, ["Short.wav", ""]],
    ["the head gives way, the tail stays", "01_example_master_final_v3.wav", 240, ["01_example_…", "final_v3.wav"]],
    // In a narrow box the tail gives way too, so that the head keeps half of it.
    ["a narrow box keeps a useful head", "003_fanfare_long_take metadata.wav", 160, ["003_fan…", "data.wav"]],
    // A space beside the cut is no gap: the ellipsis is the separator.
    ["no space beside the ellipsis", "003_fanfare_long_take metadata.wav", 240, ["003_fanfare…", "metadata.wav"]],
    ["characters outside the basic plane are never split", "🎵".repeat(17), 100, ["🎵🎵🎵🎵…", "🎵🎵🎵🎵🎵"]],
  ] as const)("%s", (_, name, width, want) => {
    const got = cutMiddle(name, width, measure);
    expect(got).toEqual(want);
    expect(measure(got.join(""))).toBeLessThanOrEqual(width);
  });
});

describe("katakana words kept whole", () => {
  it.each([
    ["どこかをクリックすると", "どこかをク\u2060リ\u2060ッ\u2060クすると"],
    ["アーティスト", "ア\u2060ー\u2060テ\u2060ィ\u2060ス\u2060ト"],
    // The middle dot stands between two words; hiragana, kanji and Latin are left alone.
    ["ソース・ファイル", "ソ\u2060ー\u2060ス・フ\u2060ァ\u2060イ\u2060ル"],
    ["元のファイルは ADM BWF", "元のフ\u2060ァ\u2060イ\u2060ルは ADM BWF"],
    ["ア", "ア"],
  ])("%s", (text, joined) => {
    expect(joinKatakana(text)).toBe(joined);
    expect(joinKatakana(joined)).toBe(joined);
    expect(withoutJoiners(joined)).toBe(text);
  });
});

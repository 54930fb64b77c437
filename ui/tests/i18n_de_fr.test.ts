import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { de } from "../src/i18n/de";
import { fr } from "../src/i18n/fr";
import MANUAL from "../../resources/manual/fr.md?raw";

type K = keyof typeof en;

// Texts that read the same as the English: units, symbols, names, and words the language
// shares with English ("Format", "Album", "Pause", "Source").
const SHARED = ["fact.format", "meter.trims", "strip.sep", "specGroup.eclipsa", "objmap.pause", "tab.qc",
  "enc.global", "enc.th.lufs", "enc.th.tp", "enc.th.rms", "enc.th.corr", "ship.sha256Label",
  "tour.qcDialnorm.title", "st.filterWav", "enc.th.gain", "punct.list", "punct.sentenceGap", "punct.parens",
  "ship.verifyAtLabel.socket"] as const;
const SAME: Record<"de" | "fr", Set<string>> = {
  de: new Set<string>([...SHARED, "ship.size.bytes", "ship.size.kib", "ship.size.mib", "settings.system", "settings.updates", "tab.stereo", "tab.album",
    "ship.productNumberHint", "ship.manifestLabel",
    "ship.block.naming_violation", "al.th.status", "th.status", "th.details", "encTool.details", "punct.colon", "punct.clauses",
    "meter.truePeak", "meter.samplePeak"]),
  fr: new Set<string>([...SHARED, "settings.backgroundFilter", "bugReport.architecture", "tab.album",
    "ship.eyebrowSource", "ship.entriesSource", "ship.entriesDest", "st.th.source", "th.truePeak"]),
};

describe.each([["de", de], ["fr", fr]] as const)("%s table", (code, table) => {
  it("translates every text but the few that read the same", () => {
    const same = (Object.keys(en) as K[]).filter((k) => table[k] === en[k]);
    expect(same.sort()).toEqual([...SAME[code]].sort());
  });
});

describe("French typography", () => {
  it("keeps a no-break space before : ; ? ! » and after «", () => {
    // A plain space there lets the line break before the mark.
    const loose = Object.entries(fr).filter(([, v]) => / [:;?!»]|« /.test(v));
    expect(loose).toEqual([]);
  });

  it("sets a narrow one before ; ? and !, in the page and its manual", () => {
    // The thin space French sets there; the colon and the guillemets keep the full one,
    // and so does a mark quoted alone between guillemets (« ? »).
    const wide = /(?<!«)\u00a0[;?!]/;
    expect(Object.entries(fr).filter(([, v]) => wide.test(v))).toEqual([]);
    expect(MANUAL.split("\n").filter((line) => wide.test(line))).toEqual([]);
  });

  it("sets the full one inside guillemets, whatever they quote", () => {
    const narrow = /«\u202f|\u202f»/;
    expect(Object.entries(fr).filter(([, v]) => narrow.test(v))).toEqual([]);
    expect(MANUAL.split("\n").filter((line) => narrow.test(line))).toEqual([]);
    expect(fr["tour.doneBody"]).toContain("«\u00a0?\u00a0»");
  });
});

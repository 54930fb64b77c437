import { describe, expect, it } from "vitest";
import {
  advance,
  batchCounts,
  entryStatus,
  heightPoint,
  iamfSummary,
  keyframes,
  manualTrims,
  motionCounts,
  notesOnce,
  positionAt,
  positionText,
  topPoint,
} from "../src/tabs/qc/model";
import type { BatchEntry, FileAnalysis, Vec3 } from "../src/analysis";
import { byStatus, leftByStop, reasonText, rowReason } from "../src/state/batch";
import { pageNote } from "../src/tabs/qc/notes";
import { LANGUAGES, setLang, type Lang } from "../src/i18n";
import { changedBeyondCaseAndSpaces } from "../src/tabs/ship/controller";

describe("IAMF summary", () => {
  it.each([
    [{ primary_profile: 0, audio_elements: [{ layers: [{ label: "Stereo" }, { label: "7.1.4" }] }] }, "Simple · 7.1.4"],
    [{ primary_profile: 1, audio_elements: [{ layers: [], ambisonics_order: 3 }, { kind: "scene" }] }, "Base · ambisonics 3 + scene"],
    [{ primary_profile: 2, audio_elements: [] }, "Base-Enhanced"],
    [{ primary_profile: 7 }, "profile 7"],
    [{ primary_profile: null }, "?"],
    [null, "?"],
  ])("%j → %s", (iamf, want) => {
    expect(iamfSummary(iamf)).toBe(want);
  });
});

describe("motion summary", () => {
  it("counts static and moving objects at the 0.001 threshold, and apart from that the objects above the floor", () => {
    const motion = [
      { d_x: 0.001, d_y: 0, d_z: 0.001 },
      { d_x: 0.5, d_y: 0, d_z: 0 },
      { d_x: 0, d_y: 0.0011, d_z: 0 },
      { d_x: 0, d_y: 0, d_z: 0.0011 },
    ];
    const objects = [
      // parked on the ceiling: height without any motion in Z
      { track_index: 1, name: "Air", position: [0, 0, 1] as Vec3 },
      // on the floor at rest, but lifted at a keyframe
      { track_index: 2, name: "Swirl", position: [0, 0, 0] as Vec3 },
      // on the floor throughout (z at the threshold counts as floor)
      { track_index: 3, name: "Bass", position: [0, 0, 0.001] as Vec3 },
      { track_index: 4, name: "Lead", position: [1, 1, 0] as Vec3 },
    ];
    const trajectory = { times: [0, 1], object_track_indices: [2, 3], positions: [0, 0, 0, 0, 0, 0.001, 0, 0, 0.5, 0, 0, 0] };
    expect(motionCounts({ motion, objects, trajectory })).toEqual({ static: 1, moving: 3, withHeight: 2 });
    expect(motionCounts({ motion: [], objects, trajectory: null })).toBeNull();
    expect(motionCounts({ motion: null, objects, trajectory: null })).toBeNull();
  });

  it("prints a note that several rows share once; later rows name the first", () => {
    const calibration = "Calibrated against the 2024 reference set.";
    expect(
      notesOnce([
        { name: "True peak", note: calibration },
        { name: "Sample rate", note: null },
        { name: "Integrated loudness", note: calibration },
        { name: "LFE", note: "  " },
        { name: "Loudness range", note: "Other." },
      ]),
    ).toEqual([
      { text: calibration, sameAs: null },
      null,
      { text: calibration, sameAs: "True peak" },
      null,
      { text: "Other.", sameAs: null },
    ]);
  });

});

describe("trim meters", () => {
  it("shows manual blocks only, with their layout or slot number counted in the whole list", () => {
    expect(
      manualTrims([
        { mode: "automatic", layout: "5.1" },
        { mode: "manual", layout: "2.0", surround_db: -3, height_db: -1.5 },
        { mode: "manual", layout: null, surround_db: null, height_db: 0 },
      ]),
    ).toEqual([
      { label: "2.0", value: "S −3.00 / H −1.50 dB" },
      { label: "slot 3", value: "S n/a / H 0.00 dB" },
    ]);
  });
});

describe("object map geometry", () => {
  it.each([
    [[0, 0, 0], { x: 150, y: 150 }, { x: 150, y: 292 }],
    [[-1, 1, 1], { x: 8, y: 8 }, { x: 8, y: 8 }],
    [[1, -1, 0], { x: 292, y: 292 }, { x: 292, y: 292 }],
    [[5, -7, 3], { x: 292, y: 292 }, { x: 292, y: 8 }],
    [[0, 0, -2], { x: 150, y: 150 }, { x: 150, y: 292 }],
  ] as [Vec3, object, object][])("%j → top %j, height %j", (p, top, height) => {
    expect(topPoint(p)).toEqual(top);
    expect(heightPoint(p)).toEqual(height);
  });

  it("reads keyframes of one object out of the flat triples", () => {
    const tr = { times: [0, 1], object_track_indices: [10, 11], positions: [0, 0, 0, 1, 1, 1, 0.5, 0, 0, -1, -1, 0] };
    expect(keyframes(tr, 1)).toEqual([
      [1, 1, 1],
      [-1, -1, 0],
    ]);
  });

  it("interpolates between keyframes and holds the ends", () => {
    const times = [1, 3, 3, 5];
    const frames: Vec3[] = [
      [0, 0, 0],
      [1, 1, 1],
      [-1, 0, 0],
      [0, 0, 0],
    ];
    expect(positionAt(times, frames, 0)).toEqual([0, 0, 0]);
    expect(positionAt(times, frames, 2)).toEqual([0.5, 0.5, 0.5]);
    expect(positionAt(times, frames, 3)).toEqual([1, 1, 1]);
    expect(positionAt(times, frames, 4)).toEqual([-0.5, 0, 0]);
    expect(positionAt(times, frames, 9)).toEqual([0, 0, 0]);
    expect(positionAt([], [], 1)).toBeNull();
  });

  it("plays one pass in twelve seconds and wraps", () => {
    expect(advance(0, 6000, 240)).toBeCloseTo(120);
    expect(advance(200, 3000, 240)).toBeCloseTo(20);
    expect(advance(5, 1000, 0)).toBe(0);
  });

  it("writes positions with two decimals", () => {
    expect(positionText([-1, 0.125, 1])).toBe("[−1.00, 0.13, 1.00]");
  });
});

describe("batch summary", () => {
  const analysis = (status: string) => ({ report: { spec_name: "s", items: [{ name: "A", status, expected: "", actual: "", note: null }] } }) as unknown as FileAnalysis;
  const none = { pass: 0, warn: 0, fail: 0, incomplete: 0, no_target: 0, unreadable: 0, not_analysed: 0, not_a_file: 0, stopped: 0 };
  it("counts every row once, where the back end says it stands, else by the same rule", () => {
    const rows: BatchEntry[] = [
      { name: "a", path: "/a", analysis: analysis("Pass"), error: null },
      { name: "b", path: "/b", analysis: analysis("Warn"), error: null },
      { name: "c", path: "/c", analysis: null, error: "bad file" },
      { name: "d", path: "/d", analysis: null, error: null },
      { name: "e", path: "/e", analysis: analysis("Skip"), error: null },
      { name: "f", path: "/f", analysis: { report: null } as unknown as FileAnalysis, error: null },
      { name: "g", path: "/g", analysis: null, error: "not checked: a FIFO (named pipe), not a file", standing: "not_a_file" },
      { name: "h", path: "/h", analysis: analysis("Pass"), error: null, standing: "fail" },
      { name: "i.mp4", path: "/i.mp4", analysis: null, error: "MP4 / M4A coded Atmos analysis is currently available on macOS only", standing: "not_analysed" },
    ];
    expect(batchCounts(rows)).toEqual({ ...none, pass: 1, warn: 1, fail: 1, incomplete: 1, no_target: 1, unreadable: 2, not_analysed: 1, not_a_file: 1 });
    // A file that cannot be read is marked as a failure is; one that is no file, or that this
    // build does not analyse, is not.
    expect(rows.map(entryStatus)).toEqual(["Pass", "Warn", "Fail", "Fail", "Skip", "Skip", "Skip", "Fail", "Skip"]);
  });
});

describe("batch triage", () => {
  const item = (name: string, status: string) => ({ name, status, expected: "≤ −1 dBTP", actual: "−0.2 dBTP", note: null });
  const row = (name: string, items: ReturnType<typeof item>[] | null, error: string | null = null) =>
    ({ name, path: `/f/${name}`, analysis: items ? { report: { spec_name: "s", items } } : null, error }) as unknown as BatchEntry;

  it("names the first failing check, else the first warning; none for a pass", () => {
    expect(rowReason(row("a", [item("Sample rate", "Pass"), item("Loudness range", "Warn"), item("True peak", "Fail"), item("Bit depth", "Fail")]))?.name).toBe("True peak");
    expect(rowReason(row("b", [item("Sample rate", "Pass"), item("Loudness range", "Warn")]))).toEqual({ name: "Loudness range", expected: "≤ −1 dBTP", actual: "−0.2 dBTP" });
    expect(rowReason(row("c", [item("Sample rate", "Pass")]))).toBeNull();
    expect(rowReason(row("d", null, "parse WAV container"))).toBeNull();
  });

  it("a row's reason says what failed, not only the check's name, in the language on show", () => {
    const reason = (name: string, actual: string) => reasonText({ name, expected: "", actual });
    expect(reason("Data chunk complete", "the data chunk declares 24192000 bytes; the file holds 279812")).toBe("Data chunk: incomplete");
    expect(reason("axml chunk complete", "ends 12 bytes early")).toBe("axml chunk: incomplete");
    expect(reason("Data chunk readable", "read error at byte 4096")).toBe("Data chunk: unreadable");
    expect(reason("True peak", " −0.2 dBTP ")).toBe("True peak: −0.2 dBTP");
    expect(reason("Silent objects", "2 silent objects (indexes 13, 14)")).toBe("Silent objects: 2 silent objects (indexes 13, 14)");
    expect(reason("LFE band-limit", "")).toBe("LFE band-limit");
    setLang("ja");
    try {
      expect(reason("Data chunk complete", "x")).toBe("Data chunk：不完全");
      expect(reason("True peak", "−0.2 dBTP")).toBe("True peak：−0.2 dBTP");
    } finally {
      setLang("en");
    }
  });

  it("orders failures first, then warnings, incomplete and passes, each in folder order", () => {
    const rows = [
      row("p1", [item("x", "Pass")]),
      row("w1", [item("x", "Warn")]),
      row("f1", null, "broken"),
      row("s1", [item("Channel count", "Skip")]),
      row("f2", [item("x", "Fail")]),
      row("w2", [item("x", "Warn")]),
    ];
    expect(byStatus(rows).map((r) => r.name)).toEqual(["f1", "f2", "w1", "w2", "s1", "p1"]);
  });

  it("counts the files a stop left apart from failures, told by the kind beside their error", () => {
    const stopped = (name: string, error: string) => ({ ...row(name, null, error), kind: "cancelled" }) as BatchEntry;
    const rows = [row("a", [item("x", "Fail")]), stopped("b", "check cancelled"), stopped("c", "check cancelled: stopped"), row("d", null, "check cancelled")];
    expect(batchCounts(rows)).toEqual({ pass: 0, warn: 0, fail: 1, incomplete: 0, no_target: 0, unreadable: 1, not_analysed: 0, not_a_file: 0, stopped: 2 });
    expect(rows.map(leftByStop)).toEqual([false, true, true, false]);
  });

});

describe("row notes in the page's words", () => {
  it("says where to choose a stereo reference and what the ADM start shows, leaving the rest", () => {
    expect(pageNote("no stereo reference (pass --stereo-ref); gapless note", "Skip")).toBe(
      "no stereo reference (choose one under “Stereo reference” on this card); gapless note",
    );
    expect(pageNote("stereo comparison failed - see warning; g", "Skip")).toBe("the stereo comparison failed; g");
    const note = "no timecode (adm start 3.04000s, refutes 24 fps)";
    expect(pageNote(note, "Fail")).toBe("no timecode (the ADM programme starts at 3.04000 s, which is no whole frame at 24 fps)");
    expect(pageNote(note, "Warn")).toBe("no timecode (the ADM programme starts at 3.04000 s, a whole frame at 24 fps)");
    expect(pageNote("source: bext", "Pass")).toBe("source: bext");
  });

  const GAPLESS = "gapless album boundaries (half-frame) are a project-level check - align the full album in your DAW";
  it.each([
    // language, note, status, shown
    ["ja", `no stereo reference (pass --stereo-ref); ${GAPLESS}`, "Skip",
      "ステレオリファレンスがありません（このカードの「ステレオリファレンス」で選択してください）。アルバムの曲間のギャップレス（半フレーム）はプロジェクト単位のチェックです。DAW でアルバム全体を揃えてください。"],
    // Korean clauses are sentences: the note ends with a full stop too.
    ["ko", `correlation too weak - is this the right stereo master?; no .atmos master alongside`, "Warn",
      "상관도가 너무 낮습니다. 올바른 스테레오 마스터가 아닐 수 있습니다. 같은 폴더에 .atmos 마스터가 없습니다."],
    ["zh", `correlation too weak - is this the right stereo master?; ${GAPLESS}`, "Warn",
      "相關性太弱，可能不是正確的立體聲母帶；專輯曲目之間的無縫銜接（半個影格）屬於專案層級的檢查，請在 DAW 中對齊整張專輯"],
    ["fr", `stereo comparison failed - see warning; ${GAPLESS}`, "Warn",
      "la comparaison stéréo a échoué\u202f; les enchaînements sans blanc entre les pistes de l’album (demi-image) se contrôlent au niveau du projet – alignez l’album complet dans votre DAW"],
    ["cn", "no .atmos master alongside (adm start 3.04000s, refutes 24 fps)", "Fail",
      "同一文件夹中没有 .atmos 母带（ADM 节目起点为 3.04000 秒，在 24 fps 下不是整帧）"],
    // Korean sets the bracket straight after its word, as the note's other brackets are.
    ["ko", "dbmd frame rate is unspecified (adm start 3.04000s, refutes 24 fps)", "Fail",
      "dbmd 프레임 레이트가 지정되지 않았습니다(ADM 프로그램은 3.04000초에 시작하며, 24 fps에서 프레임 경계가 아닙니다)."],
    ["de", "dbmd frame rate is unspecified (adm start 3.00000s, refutes 24 fps)", "Warn",
      "die Framerate im dbmd ist nicht angegeben (das ADM-Programm beginnt bei 3.00000 s, genau auf einer Frame-Grenze bei 24 fps)"],
    // A clause the page does not know keeps the whole note in English, in the page's English words.
    ["ko", `no stereo reference (pass --stereo-ref); Sony: 50ms phase alignment tolerance`, "Skip",
      "no stereo reference (choose one under “Stereo reference” on this card); Sony: 50ms phase alignment tolerance"],
    ["ja", "no timecode (adm start 3.04000s, refutes 24 fps)", "Fail",
      "no timecode (the ADM programme starts at 3.04000 s, which is no whole frame at 24 fps)"],
  ] as [Lang, string, string, string][])("%s shows %s in one language", (code, note, status, shown) => {
    setLang(code);
    try {
      expect(pageNote(note, status)).toBe(shown);
    } finally {
      setLang("en");
    }
  });
});

describe("row notes read as sentences", () => {
  // The back end joins its clauses with "; "; after a question or an exclamation the page's
  // clause mark would read "?;" or "? ;".
  const CLAUSES = [
    "no stereo reference (pass --stereo-ref)",
    "stereo comparison failed - see warning",
    "correlation too weak - is this the right stereo master?",
    "gapless album boundaries (half-frame) are a project-level check - align the full album in your DAW",
    "no .atmos master alongside",
    ".atmos master offset does not match this ADM",
  ];
  it.each(LANGUAGES.map((l) => l.code))("%s joins no question or exclamation to the next clause with the clause mark", (code) => {
    setLang(code);
    try {
      for (const a of CLAUSES) {
        for (const b of CLAUSES) {
          if (a === b) continue;
          const shown = pageNote(`${a}; ${b}`, "Warn");
          expect(shown, `${a} + ${b}`).not.toMatch(/[?!？！]\s*(?:[;；。]|\.(?!atmos))/);
        }
      }
    } finally {
      setLang("en");
    }
  });
});

describe("names the delivery changes", () => {
  it.each([
    ["Björk Ölfusá", "Bjrklfus", true],
    ["My Song", "MySong", false],
    ["my song", "My_Song", true],
    ["Track 01", "Track01", false],
    ["ABC", "abc", false],
  ])("%s → %s: %s", (from, to, changed) => {
    expect(changedBeyondCaseAndSpaces(from, to)).toBe(changed);
  });
});

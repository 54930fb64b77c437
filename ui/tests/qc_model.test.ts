import { describe, expect, it } from "vitest";
import {
  advance,
  batchCounts,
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
  it("counts pass, warn and fail rows; rows with neither analysis nor error count for nothing", () => {
    const rows: BatchEntry[] = [
      { name: "a", path: "/a", analysis: analysis("Pass"), error: null },
      { name: "b", path: "/b", analysis: analysis("Warn"), error: null },
      { name: "c", path: "/c", analysis: null, error: "bad file" },
      { name: "d", path: "/d", analysis: null, error: null },
      { name: "e", path: "/e", analysis: analysis("Skip"), error: null },
    ];
    expect(batchCounts(rows)).toEqual({ pass: 1, warn: 1, fail: 1 });
  });
});

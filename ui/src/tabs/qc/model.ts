// What the QC tab derives from an analysis, without the DOM: the probe tests, summaries,
// the object map's geometry and playback, and the batch summary.
import type { FileProbe, IamfElement, Trajectory, TrimBlock, Vec3 } from "../../analysis";
import { fixed, isNum } from "../../lib/format";

/** A WAV without either ADM chunk. */
export function notAtmos(p: FileProbe): boolean {
  return p.container === "wav" && !p.has_chna && !p.has_axml;
}

export function codedMp4(p: FileProbe): boolean {
  return p.container === "mp4";
}

function profileName(profile: number | null | undefined): string {
  if (!isNum(profile)) return "?";
  return ["Simple", "Base", "Base-Enhanced"][profile] ?? `profile ${profile}`;
}

function elementText(e: IamfElement): string {
  const layers = e.layers ?? [];
  if (layers.length > 0) return layers[layers.length - 1]?.label ?? "";
  if (isNum(e.ambisonics_order)) return `ambisonics ${e.ambisonics_order}`;
  return e.kind ?? "";
}

export function iamfSummary(iamf: FileProbe["iamf"]): string {
  const name = profileName(iamf?.primary_profile);
  const elements = iamf?.audio_elements ?? [];
  return elements.length ? `${name} · ${elements.map(elementText).join(" + ")}` : name;
}

export interface MotionCounts {
  static: number;
  moving: number;
  withHeight: number;
}

const STILL = 0.001;

/**
 * The object map's summary: of the objects with a motion entry, how many stay put and how
 * many move (in any direction); and, on its own, how many objects sit above the floor at
 * their place or at any keyframe, which is what "with height" means to a listener (an
 * object parked on the ceiling has height without ever moving in Z).
 */
export function motionCounts(probe: Pick<FileProbe, "motion" | "objects" | "trajectory">): MotionCounts | null {
  const motion = probe.motion;
  if (!motion || motion.length === 0) return null;
  const c = { static: 0, moving: 0, withHeight: 0 };
  for (const m of motion) {
    if (m.d_x <= STILL && m.d_y <= STILL && m.d_z <= STILL) c.static++;
    else c.moving++;
  }
  const tr = probe.trajectory;
  for (const o of probe.objects ?? []) {
    let high = (o.position?.[2] ?? 0) > STILL;
    const j = tr ? tr.object_track_indices.indexOf(o.track_index) : -1;
    if (!high && tr && j >= 0) high = keyframes(tr, j).some((p) => p[2] > STILL);
    if (high) c.withHeight++;
  }
  return c;
}

/** The check rows' notes, each text shown once: a later row with the same note names the first row instead. */
export function notesOnce(items: { name: string; note?: string | null }[]): ({ text: string; sameAs: string | null } | null)[] {
  const first = new Map<string, string>();
  return items.map((item) => {
    const note = item.note?.trim();
    if (!note) return null;
    const owner = first.get(note);
    if (owner !== undefined) return { text: item.note!, sameAs: owner };
    first.set(note, item.name);
    return { text: item.note!, sameAs: null };
  });
}

/** The manual trim meters: layout or "slot n" (counted from 1 in the whole list), and "S x / H y dB". */
export function manualTrims(blocks: TrimBlock[]): { label: string; value: string }[] {
  const out: { label: string; value: string }[] = [];
  blocks.forEach((b, i) => {
    if (b.mode !== "manual") return;
    const s = isNum(b.surround_db) ? fixed(b.surround_db, 2) : "n/a";
    const h = isNum(b.height_db) ? fixed(b.height_db, 2) : "n/a";
    out.push({ label: b.layout || `slot ${i + 1}`, value: `S ${s} / H ${h} dB` });
  });
  return out;
}

// ---- object map ----------------------------------------------------------------------

export const VIEW = 300;
export const INSET = 8;
const SPAN = VIEW - 2 * INSET;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Number.isFinite(v) ? v : 0));

/** Top view: x across, front (y = +1) at the top. */
export function topPoint(p: Vec3): { x: number; y: number } {
  const x = clamp(p[0], -1, 1);
  const y = clamp(p[1], -1, 1);
  return { x: INSET + ((x + 1) / 2) * SPAN, y: INSET + (1 - (y + 1) / 2) * SPAN };
}

/** Height view: x across, ceiling (z = 1) at the top. */
export function heightPoint(p: Vec3): { x: number; y: number } {
  const x = clamp(p[0], -1, 1);
  const z = clamp(p[2], 0, 1);
  return { x: INSET + ((x + 1) / 2) * SPAN, y: INSET + (1 - z) * SPAN };
}

/** The keyframe positions of the j-th object of the trajectory. */
export function keyframes(tr: Trajectory, j: number): Vec3[] {
  const n = tr.object_track_indices.length;
  const out: Vec3[] = [];
  for (let i = 0; i < tr.times.length; i++) {
    const at = (i * n + j) * 3;
    if (at + 2 >= tr.positions.length) break;
    out.push([tr.positions[at], tr.positions[at + 1], tr.positions[at + 2]]);
  }
  return out;
}

/**
 * Position at time t: the first keyframe before it, the last after it, and linear
 * interpolation between the two around it (equal times give the earlier keyframe).
 */
export function positionAt(times: number[], frames: Vec3[], t: number): Vec3 | null {
  const n = Math.min(times.length, frames.length);
  if (n === 0) return null;
  if (t <= times[0]) return frames[0];
  if (t >= times[n - 1]) return frames[n - 1];
  for (let i = 0; i + 1 < n; i++) {
    const t0 = times[i];
    const t1 = times[i + 1];
    if (t >= t0 && t <= t1) {
      if (t1 <= t0) return frames[i];
      const f = (t - t0) / (t1 - t0);
      const a = frames[i];
      const b = frames[i + 1];
      return [a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f];
    }
  }
  return frames[n - 1];
}

/** One pass of playback takes this long, whatever the programme's length. */
export const PASS_SECONDS = 12;

/** Playback time after `elapsedMs` of wall-clock time from `start`, wrapping at the end. */
export function advance(start: number, elapsedMs: number, total: number): number {
  if (!(total > 0)) return 0;
  const t = start + (elapsedMs / 1000) * (total / PASS_SECONDS);
  return t % total;
}

export function positionText(p: Vec3): string {
  return `[${p.map((v) => fixed(v, 2)).join(", ")}]`;
}

// ---- batch ---------------------------------------------------------------------------

export { batchCounts, entryStatus } from "../../state/batch";

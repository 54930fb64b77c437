// The parts of the back end's analysis records that the page reads. Everything is optional
// or nullable in practice: the page must survive any answer it is given.
import type { SpecReport } from "./lib/verdict";

export type Vec3 = [number, number, number];

export interface ProbeObject {
  track_index: number;
  name: string;
  position: Vec3 | null;
}

export interface Trajectory {
  times: number[];
  object_track_indices: number[];
  positions: number[];
}

export interface TrimBlock {
  mode?: string | null;
  layout?: string | null;
  surround_db?: number | null;
  height_db?: number | null;
}

export interface IamfElement {
  layers?: { label?: string | null }[] | null;
  ambisonics_order?: number | null;
  kind?: string | null;
}

export interface FileProbe {
  path: string;
  container: "wav" | "mp4" | "iamf" | string;
  format: string;
  channels: number | null;
  sample_rate: number | null;
  bits_per_sample: number | null;
  duration_secs: number | null;
  has_chna: boolean;
  has_axml: boolean;
  beds: unknown[] | null;
  objects: ProbeObject[] | null;
  is_dynamic: boolean | null;
  motion: { d_x: number; d_y: number; d_z: number }[] | null;
  trajectory: Trajectory | null;
  anomalies: { track_index: number }[] | null;
  dbmd: {
    dialnorm_db?: number | null;
    atmos_trims?: { all_automatic?: boolean; blocks?: TrimBlock[] | null } | null;
  } | null;
  iamf?: { primary_profile?: number | null; audio_elements?: IamfElement[] | null } | null;
}

export interface Loudness {
  integrated_lufs: number | null;
  true_peak_dbtp: number | null;
  loudness_range_lu: number | null;
  basis: string | null;
  basis_error?: string | null;
}

export interface Authenticity {
  score: number | null;
  verdict: string | null;
  height_coherence: number | null;
  overhead_redundancy: number | null;
  envelope_similarity: number | null;
  comb_term: number | null;
  comb_prominence: number | null;
  comb_delay_ms: number | null;
  object_static_ratio: number | null;
}

export interface FileAnalysis {
  probe: FileProbe;
  loudness: Loudness | null;
  authenticity: Authenticity | null;
  report: SpecReport | null;
}

/**
 * Where a batch entry stands, in the back end's one vocabulary of a batch (its answer, the
 * command line's count line, the exported report): the overall verdict of a checked file, or
 * why a file was not checked.
 */
export type Standing = "pass" | "warn" | "fail" | "incomplete" | "no_target" | "unreadable" | "not_analysed" | "not_a_file" | "stopped";

export interface BatchEntry {
  name: string;
  path: string | null;
  analysis: FileAnalysis | null;
  error: string | null;
  /** The kind beside the error ("cancelled" for a file the stop left), where it has one. */
  kind?: string;
  standing?: Standing;
}

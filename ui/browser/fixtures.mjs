// Command answers for the fake shell, shaped like the back end's records.

export function item(name, status, extra = {}) {
  return { name, status, expected: "expected", actual: "actual", note: null, ...extra };
}

/** An ADM master's analysis; `over` replaces whole top-level parts, `probe` merges into the probe. */
export function analysis({ path = "/masters/Song.wav", probe = {}, ...over } = {}) {
  return {
    probe: {
      path,
      format: "PCM WAV 24-bit",
      container: "wav",
      channels: 12,
      sample_rate: 48000,
      bits_per_sample: 24,
      duration_secs: 180.04,
      size_bytes: 1000,
      has_chna: true,
      has_axml: true,
      has_dbmd: true,
      beds: [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}],
      objects: [
        { track_index: 11, name: "Lead", position: [0, 1, 0] },
        { track_index: 12, name: "Pad", position: [-1, -1, 1] },
      ],
      is_dynamic: true,
      motion: [
        { d_x: 0, d_y: 0, d_z: 0 },
        { d_x: 0.5, d_y: 0.5, d_z: 0.3 },
      ],
      trajectory: {
        times: [0, 120, 240],
        object_track_indices: [12],
        positions: [-1, -1, 1, 1, 1, 0, -1, 1, 0.5],
      },
      anomalies: [],
      dbmd: { dialnorm_db: -24, atmos_trims: { all_automatic: true, blocks: [] } },
      iamf: null,
      ...probe,
    },
    loudness:
      over.loudness === null
        ? null
        : { integrated_lufs: -16.04, true_peak_dbtp: -1.234, loudness_range_lu: 6.2, basis: "render-7.1.4", ...over.loudness },
    authenticity: over.authenticity === undefined ? null : over.authenticity,
    report:
      over.report === undefined
        ? { spec_id: "apple-music", spec_name: "Apple Music", items: [item("Sample rate", "Pass"), item("True peak", "Warn")] }
        : over.report,
  };
}

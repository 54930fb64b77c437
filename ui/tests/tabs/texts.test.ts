import { describe, expect, it } from "vitest";
import { headline as stereoHeadline, hostOf, platformCells } from "../../src/tabs/stereo/text";
import { headline as albumHeadline, referenceOptions, rowCells, tableNote } from "../../src/tabs/album/text";
import { blockText as encodeBlock, channelCells, probeReasonText, remainingText, shownAdvisories } from "../../src/tabs/encode/text";
import { progressFraction } from "../../src/lib/runs";
import { setLang, t } from "../../src/i18n";
import { LANGUAGES } from "../../src/i18n/languages";
import { blockText as shipBlock, shipErrorText, sizeText, verifyPaths, verifyText } from "../../src/tabs/ship/text";
import type { PlatformRow, StereoMeasurement } from "../../src/tabs/stereo/controller";
import type { AlbumRow, AlbumTable } from "../../src/tabs/album/controller";
import type { ShipVerify } from "../../src/tabs/ship/controller";

function platform(p: Partial<PlatformRow>): PlatformRow {
  return {
    id: "spotify-normal",
    name: "Spotify (normal)",
    kind: "loudness-normalization",
    status: "turned-down",
    gain_db: -3.04,
    gain_limited_by_true_peak: false,
    reference_lufs: -14,
    within_tolerance: null,
    positive_gain_rule: "true-peak-ceiling",
    true_peak_after_dbtp: -4.1,
    tp_advice_dbtp: -1,
    master_tp_over_advice: false,
    source_url: "https://support.spotify.com/us/artists/article/loudness-normalization/",
    verified_on: "2025-01-15",
    ...p,
  };
}

function measurement(p: Partial<PlatformRow> | null, m: Partial<StereoMeasurement> = {}): StereoMeasurement {
  return {
    file_name: "Mix.wav",
    integrated_lufs: -10.96,
    loudness_range_lu: 6,
    true_peak_dbtp: -0.34,
    sample_peak_dbfs: -0.5,
    basis_note: "",
    platforms: p ? [platform(p)] : [],
    ...m,
  };
}

describe("stereo headline", () => {
  it.each([
    [{ status: "turned-down" }, ["−11.0 LUFS. Spotify (default setting) will turn it down by 3.0 dB."]],
    [{ status: "turned-up", gain_db: 2.5 }, ["−11.0 LUFS. Spotify (default setting) will turn it up by 2.5 dB."]],
    [
      { status: "turned-up", gain_db: 0.66, gain_limited_by_true_peak: true },
      ["−11.0 LUFS. Spotify will only turn it up by 0.7 dB, because its true peak (−0.3 dBTP) leaves no more headroom."],
    ],
    [
      { status: "unchanged", gain_db: 0, gain_limited_by_true_peak: true },
      ["−11.0 LUFS. Spotify would turn it up, but its true peak (−0.3 dBTP) leaves no headroom, so it stays where it is."],
    ],
    [{ status: "unchanged", gain_db: 0 }, ["−11.0 LUFS. Spotify will leave it about where it is."]],
    [
      { status: "not-measurable", master_tp_over_advice: true, tp_advice_dbtp: -2 },
      ["True peak −0.3 dBTP is above Spotify's advice of −2.0 dBTP for this loudness."],
    ],
    [null, []],
  ] as [Partial<PlatformRow> | null, string[]][])("%j", (p, want) => {
    expect(stereoHeadline(measurement(p))).toEqual(want);
  });

  it("a file without integrated loudness gets the silent line only", () => {
    expect(stereoHeadline(measurement({ master_tp_over_advice: true }, { integrated_lufs: null }))).toEqual([
      "No measurable loudness (silent or too short).",
    ]);
  });
});

describe("platform row", () => {
  it("signs gains: exactly 0 is +0.0, a negative that rounds to zero keeps its minus", () => {
    expect(platformCells(platform({ gain_db: 0 }), -1).adjustment).toBe("+0.0 dB");
    expect(platformCells(platform({ gain_db: -0.04 }), -1).adjustment).toBe("−0.0 dB");
    expect(platformCells(platform({ gain_db: 1.25 }), -1).adjustment).toBe("+1.3 dB");
  });

  it("a platform publishing neither reference nor advice is one not-published cell", () => {
    const c = platformCells(platform({ status: "not-published", reference_lufs: null, gain_db: null, tp_advice_dbtp: null }), -1);
    expect(c.merged).toBe("not published");
    const d = platformCells(platform({ status: "not-published", reference_lufs: null, gain_db: null, tp_advice_dbtp: -1 }), -1);
    expect(d.merged).toBeNull();
    expect(d.reference).toBe("not published");
  });

  it("unpublished turning up, the limiter, delivery targets and the advice pill", () => {
    const up = platformCells(platform({ status: "turned-up", gain_db: 3, positive_gain_rule: "unpublished", true_peak_after_dbtp: 1.2 }), -0.5);
    expect([up.adjustmentTag, up.after, up.afterNote]).toEqual([
      "The platform does not say whether turning up is limited",
      "1.2 dBTP",
      "(assuming no limiting)",
    ]);
    const lim = platformCells(platform({ status: "turned-up", positive_gain_rule: "limiter", true_peak_after_dbtp: null }), -0.5);
    expect([lim.after, lim.afterNote]).toEqual(["platform limiter", null]);
    const nm = platformCells(platform({ status: "not-measurable", true_peak_after_dbtp: null, gain_db: null }), -0.5);
    expect([nm.after, nm.adjustment]).toEqual(["not measurable", "not measurable"]);
    const target = platformCells(
      platform({ kind: { delivery_target: { tolerance_lu: 1 } }, within_tolerance: false, master_tp_over_advice: true }),
      -0.34,
    );
    expect([target.kind, target.referenceTag, target.advice, target.overAdvice]).toEqual([
      "Delivery target ±1.0 LU",
      { text: "outside ±1.0 LU", within: false },
      "−0.3 / −1.0 dBTP",
      true,
    ]);
    expect(platformCells(platform({}), -1).kind).toBe("Loudness normalization");
  });

  it.each([
    ["https://support.spotify.com/us/x", "support.spotify.com"],
    ["https://help.apple.com?x=1", "help.apple.com"],
    ["http://a.example#frag", "a.example"],
    ["www.example.com/path", "www.example.com/path"],
  ])("host of %s", (url, want) => expect(hostOf(url)).toBe(want));
});

function albumRow(index: number, p: Partial<AlbumRow> = {}): AlbumRow {
  return { index, title: `Song ${index + 1}`, stereo_lufs: -14, atmos_lufs: -16.04, atmos_basis: null, delta_db: -2.04, deviation_db: 0, status: "pass", note: null, ...p };
}

function albumTable(rows: AlbumRow[]): AlbumTable {
  return { rows, reference: "median", reference_delta_db: -2, tolerance_lu: 2, tolerance_provisional: false, note: null };
}

describe("album texts", () => {
  it("headline: fewer than two paired rows, drifting rows, all within", () => {
    expect(albumHeadline(albumTable([albumRow(0), albumRow(1, { delta_db: null, status: "skip" })]))).toBe(
      "Need at least two paired tracks to compare.",
    );
    expect(albumHeadline(albumTable([albumRow(0), albumRow(1, { status: "warn" }), albumRow(2)]))).toBe(
      "1 track drifts more than ±2.0 LU from the album's Atmos/stereo relationship.",
    );
    expect(albumHeadline(albumTable([albumRow(0), albumRow(1)]))).toBe(
      "2 tracks paired. Every Atmos/stereo difference is within ±2.0 LU of the reference.",
    );
  });

  it("the reference select offers the median and every row with a difference", () => {
    expect(referenceOptions(albumTable([albumRow(0), albumRow(1, { delta_db: null }), albumRow(2)]))).toEqual([
      { value: "median", label: "Median of the album" },
      { value: "0", label: "Track 1 · Song 1" },
      { value: "2", label: "Track 3 · Song 3" },
    ]);
    expect(referenceOptions(albumTable([albumRow(0, { delta_db: null })]))).toHaveLength(1);
  });

  it("row cells: signed difference and deviation, dashes for missing levels", () => {
    expect(rowCells(albumRow(0, { stereo_lufs: null, deviation_db: 0, status: "weird" }))).toMatchObject({
      no: "1",
      stereo: "—",
      atmos: "−16.0",
      delta: "−2.0",
      deviation: "+0.0",
      pill: "SKIP",
      status: "Skip",
    });
  });

  it.each([
    ["render-7.1.4", "TAVIK 7.1.4"],
    ["render-5.1-static", "TAVIK 5.1 static"],
    ["some-new-basis", "some-new-basis"],
    [null, null],
  ])("names the basis %s as the QC tab does: %s", (basis, want) => {
    expect(rowCells(albumRow(0, { atmos_basis: basis })).basis).toBe(want);
  });

  it("leaves out a table note that only repeats the headline", () => {
    const one = [albumRow(0), albumRow(1, { delta_db: null, status: "skip" })];
    expect(tableNote({ ...albumTable(one), note: "need at least two paired tracks to compare" })).toBeNull();
    expect(tableNote({ ...albumTable(one), note: "3 files could not be paired" })).toBe("3 files could not be paired");
    // the same words under a headline that says something else are not a repeat
    expect(tableNote({ ...albumTable([albumRow(0), albumRow(1)]), note: "need at least two paired tracks to compare" })).toBe(
      "need at least two paired tracks to compare",
    );
    expect(tableNote({ ...albumTable(one), note: "  " })).toBeNull();
  });
});

describe("encode advisories", () => {
  const advisories = [
    { code: "enc.thresholds.uncalibrated", message: "Thresholds v1 are provisional and not calibrated against real material; …" },
    { code: "enc.align.gain", message: "Capture level is +0.00 dB relative to the master; …" },
  ];
  it("leave out the provisional one while the result says it in its own line", () => {
    expect(shownAdvisories({ thresholds_calibrated: false, advisories }).map((a) => a.message)).toEqual([advisories[1].message]);
    expect(shownAdvisories({ thresholds_calibrated: true, advisories })).toEqual(advisories);
    expect(shownAdvisories({})).toEqual([]);
  });
});

describe("why continuity was not checked", () => {
  const short = "capture is 12.0 s; the lag-constancy probe needs 54.0 s (2 s head + 5 x 10 s windows + 2 s tail), so continuity was NOT checked";
  it.each([
    ["en", short, "the capture lasts 12.0\u00a0s; the check needs at least 54.0\u00a0s."],
    ["ja", short, "キャプチャは 12.0\u00a0秒しかなく、確認には少なくとも 54.0\u00a0秒が必要です。"],
    // A reason the page does not know stays the back end's, whole.
    ["de", "capture could not be read", "capture could not be read"],
  ] as const)("%s: %j", (lang, reason, want) => {
    setLang(lang);
    expect(probeReasonText(reason)).toBe(want);
    setLang("en");
  });
});

describe("encode texts", () => {
  it.each([
    [{ kind: "capture_dropout", sidecar_dropouts: 3 }, "The capture helper reported 3 dropouts. Capture again."],
    [
      { kind: "capture_dropout", sidecar_dropouts: 1, at_window_seconds: 12.345 },
      "The capture is not continuous: the alignment lag changes at 12.3 s. Capture again.",
    ],
    [
      { kind: "no_alignment", coarse_correlation: 0.01234 },
      "No alignment found (peak envelope correlation 0.012); these two files do not look like the same programme.",
    ],
    [
      { kind: "sample_rate_mismatch", master: 48000, capture: 44100 },
      "The master is 48000 Hz and the capture is 44100 Hz; Encode does no sample-rate conversion.",
    ],
    [{ kind: "sample_rate_mismatch", master: 48000 }, "The master is 48000 Hz and the capture is {capture} Hz; Encode does no sample-rate conversion."],
    [{ kind: "something_new", message: "<i>raw</i> text" }, "<i>raw</i> text"],
    [{ kind: "something_new", message: "" }, "something_new"],
  ])("block %j", (block, want) => {
    expect(encodeBlock(block)).toBe(want);
  });

  it("times and progress", () => {
    expect(remainingText({ done: 125.4, total: 420 })).toBe("remaining 4:55 / 7:00");
    expect(remainingText({ done: 500, total: 420 })).toBe("remaining 0:00 / 7:00");
    expect(remainingText({ done: 1, total: -1 })).toBe("remaining 0:00 / n/a");
    expect([progressFraction(null), progressFraction({ done: 5, total: 0 }), progressFraction({ done: 30, total: 20 }), progressFraction({ done: 5, total: 20 })]).toEqual([0, 0, 1, 0.25]);
  });

  it("channel cells", () => {
    expect(
      channelCells({ label: "Ltf", map_unverified: true, lag_samples: -12, lag_unreliable: true, gain_db: -0.123, lufs_delta: null, residual_db: null, correlation: 0.99951 }),
    ).toEqual({ label: "Ltf *", lag: "−12 (global)", gain: "−0.12", lufs: "n/a", tp: "n/a", rms: "n/a", residual: "master silent", corr: "1.000" });
    // Each language's own words; a full-width bracket takes no space before it.
    const lfe = { label: "LFE", lag_samples: 480, lag_unreliable: true, residual_db: null };
    for (const [code, lag, residual] of [["zh", "480（整體）", "母帶無聲"], ["ko", "480 (전체)", null], ["de", "480 (global)", null]] as const) {
      setLang(code);
      try {
        const cells = channelCells(lfe);
        expect(cells.lag, code).toBe(lag);
        if (residual) expect(cells.residual, code).toBe(residual);
      } finally {
        setLang("en");
      }
    }
  });
});

describe("ship texts", () => {
  it.each([
    [{ kind: "qc_fail", display: "", context: { fail_items: "True peak, Integrated loudness" } }, "QC verdict is Fail (True peak, Integrated loudness). Enable “allow fail” to override."],
    [
      { kind: "stereo_out_of_tolerance", display: "", context: { offset_ms: -12.34, peak_correlation: 0.4567 } },
      "Stereo offset −12.3 ms / correlation 0.46 is out of tolerance for this profile.",
    ],
    [
      { kind: "damf_mismatch", display: "", context: { adm_start_secs: 3600, damf_offset_secs: 0.123456 } },
      "The DAMF file is for a different session (adm_start 3600s vs damf_offset 0.12346s).",
    ],
    [{ kind: "damf_ambiguous", display: "", context: null }, "Multiple .atmos files ({count}) match this ADM by offset; supply a folder with exactly one."],
    [{ kind: "naming_violation", display: "", context: { rule: "no spaces", name: "<A B>" } }, "no spaces: <A B>"],
    [{ kind: "future_kind", display: "Something new", context: null }, "Something new"],
  ])("block %j", (b, want) => {
    expect(shipBlock(b)).toBe(want);
  });

  // A required field the plan found empty was left blank, or typed and emptied by the naming
  // rule (a name in Japanese): the card says "required" only of the first, and of the second
  // that the name comes out empty, the label quoted in each language's own marks.
  it("a required field is named by its label in every language, blank and emptied told apart", () => {
    const ids = ["artist", "product-title", "track-title", "mixer-initials", "studio-location", "delivery-date"];
    const artist: Record<string, [blank: string, emptied: string]> = {
      en: ["The “Artist” field is required for this profile.", "“Artist” comes out empty in the platform's file names, and this profile requires it."],
      de: ["Das Feld „Künstler“ ist für dieses Profil erforderlich.", "Von „Künstler“ bleibt in den Dateinamen der Plattform nichts übrig; dieses Profil verlangt das Feld aber."],
      fr: ["Le champ «\u00a0Artiste\u00a0» est obligatoire pour ce profil.", "Le champ «\u00a0Artiste\u00a0» devient vide dans les noms de fichiers de la plateforme, or ce profil l’exige."],
      ja: ["このプロファイルでは「アーティスト」が必須です。", "「アーティスト」はプラットフォームのファイル名では空になりますが、このプロファイルでは必須です。"],
    };
    try {
      for (const lang of LANGUAGES.map((l) => l.code)) {
        setLang(lang);
        const block = (field: string) => ({ kind: "missing_required_field", display: "", context: { field } });
        const blank = ids.map((field) => shipBlock(block(field), () => "  "));
        const emptied = ids.map((field) => shipBlock(block(field), () => "山田"));
        for (const [i, text] of [...blank, ...emptied].entries()) {
          expect(text, `${lang} ${i}`).not.toMatch(/\b(artist|product-title|track-title|mixer-initials|studio-location|delivery-date)\b/);
          expect(text, lang).not.toContain("{field}");
        }
        for (const [i, text] of blank.entries()) expect(text, `${lang} ${ids[i]}`).not.toBe(emptied[i]);
        if (artist[lang]) expect([blank[0], emptied[0]], lang).toEqual(artist[lang]);
      }
    } finally {
      setLang("en");
    }
  });

  it("sizes, verify summary and the run-QC-first error", () => {
    expect([sizeText(1023), sizeText(1024), sizeText(1_048_575), sizeText(1_048_576), sizeText(5_000_000)]).toEqual([
      "1023\u00a0B",
      "1.0\u00a0KiB",
      "1024.0\u00a0KiB",
      "1.0\u00a0MiB",
      "4.8\u00a0MiB",
    ]);
    // French counts in octets, as its other sizes do.
    setLang("fr");
    try {
      expect([sizeText(900), sizeText(2048), sizeText(1_254_000_000)]).toEqual(["900\u00a0o", "2.0\u00a0Kio", "1195.9\u00a0Mio"]);
    } finally {
      setLang("en");
    }
    // One sentence: the verdict once, only the counts that are not zero, each in its own form.
    expect(verifyText({ ok: true, matched: 3, changed: [], added: [], missing: [] })).toBe("Verified: all 3 files match the manifest.");
    expect(verifyText({ ok: true, matched: 1, changed: [], added: [], missing: [] })).toBe("Verified: the file matches the manifest.");
    const failed = { ok: false, matched: 1, changed: [{ path: "/d/Band/DELIVERY_NOTE.md" }], added: ["/d/Band/Extras", "/d/Band__ship/x.txt"], missing: ["/d/Band/a.wav"] };
    expect(verifyText(failed)).toBe("Verify failed: 1 file changed (SHA-256 mismatch), 2 unexpected files or folders, 1 file missing.");
    expect(verifyText({ ...failed, added: [], missing: [] })).toBe("Verify failed: 1 file changed (SHA-256 mismatch).");
    // Every file matches, yet the manifest records a delivery shipped past a block or not finished.
    expect(verifyText({ ok: false, matched: 4, changed: [], added: [], missing: [] })).toBe(
      "Verify failed: every file matches, but the manifest records this delivery as blocked or incomplete.",
    );
    for (const [lang, want] of [
      ["de", "Verifizierung fehlgeschlagen: 1 geänderte Datei (SHA-256 stimmt nicht überein), 2 unerwartete Einträge, 1 fehlende Datei."],
      ["ja", "検証は通りませんでした：変更されたファイル 1 個（SHA-256 不一致）、想定外のファイルまたはフォルダー 2 個、見つからないファイル 1 個。"],
    ] as const) {
      setLang(lang);
      try {
        expect(verifyText(failed)).toBe(want);
      } finally {
        setLang("en");
      }
    }
    // Each path, where it is, with what became of it.
    expect(verifyPaths(failed)).toEqual([
      { kind: "Changed", path: "/d/Band/DELIVERY_NOTE.md" },
      { kind: "Missing", path: "/d/Band/a.wav" },
      { kind: "Added", path: "/d/Band/Extras" },
      { kind: "Added", path: "/d/Band__ship/x.txt" },
    ]);
    expect([shipErrorText("run QC first", "run_qc_first"), shipErrorText("run QC first!")]).toEqual(["Run QC first", "run QC first!"]);
  });

  // An answer that found one delivered file not read, and the back end's reason (`not_read`).
  const notRead = (why: string, path = "/d/Root/01_T.wav"): ShipVerify => ({
    ok: false,
    matched: 2,
    changed: [{ path, expected_sha256: "a".repeat(64), actual_sha256: "", not_read: why }],
    added: [],
    missing: [],
  });

  // A delivered file of another length is changed without being read: the back end says why,
  // and it is no file behind a link. No digest was computed, so none mismatched: the size did.
  it("a file of another length is changed, not unread", () => {
    const v = notRead("size", "/d/Band/a.wav");
    expect(verifyText(v)).toBe("Verify failed: 1 file changed (size differs).");
    setLang("de");
    try {
      expect(verifyText({ ...v, changed: [...v.changed, { path: "/d/Band/b.wav", expected_sha256: "b".repeat(64), actual_sha256: "c".repeat(64) }] })).toBe(
        "Verifizierung fehlgeschlagen: 1 geänderte Datei (SHA-256 stimmt nicht überein), 1 geänderte Datei (Größe weicht ab).",
      );
    } finally {
      setLang("en");
    }
    expect(verifyPaths(v).map((p) => p.kind)).toEqual(["Changed"]);
  });

  // What stands at a delivered name in place of the file (a FIFO, a device, a socket, a folder)
  // was never opened: each says what it is and that it was not read, never a changed file or a
  // mismatch. A file the manifest records outside the delivery was not looked for: it is told
  // so, not listed as missing. Every language has its own words for each.
  const STANDS = ["folder", "fifo", "device", "socket", "other"] as const;
  const outsideAnswer = (): ShipVerify => ({
    ok: false,
    matched: 3,
    changed: [],
    added: [],
    missing: ["/d/Elsewhere/Root/a.wav", "/d/Root/b.wav"],
    outside: ["/d/Elsewhere/Root/a.wav"],
  });
  it.each(LANGUAGES.map((l) => l.code))("%s: what stands at a delivered name, and a file recorded outside the delivery, in their own words", (lang) => {
    setLang(lang);
    try {
      const mismatch = t("ship.verifyChanged", { n: 1 });
      const said = new Set<string>();
      for (const w of STANDS) {
        const v = notRead(w);
        const text = verifyText(v);
        expect(text, w).toBe(t("ship.verifyFailed", { problems: t(`ship.verifyAt.${w}`, { n: 1 }) }));
        expect(text, w).not.toContain(mismatch);
        expect(text, w).not.toMatch(/SHA-256/);
        said.add(text);
        expect(verifyPaths(v), w).toEqual([{ kind: t(`ship.verifyAtLabel.${w}`), path: "/d/Root/01_T.wav" }]);
        // Two of a kind count as two, in the language's own form.
        const two = { ...v, changed: [...v.changed, { ...v.changed[0], path: "/d/Root/02_T.wav" }] };
        expect(verifyText(two), w).toContain(t(`ship.verifyAt.${w}`, { n: 2 }));
      }
      expect(said.size).toBe(STANDS.length);

      const outside = outsideAnswer();
      const text = verifyText(outside);
      expect(text).toContain(t("ship.verifyOutside", { n: 1 }));
      expect(text).toContain(t("ship.verifyMissing", { n: 1 }));
      expect(verifyPaths(outside)).toEqual([
        { kind: t("ship.verifyMissingLabel"), path: "/d/Root/b.wav" },
        { kind: t("ship.verifyOutsideLabel"), path: "/d/Elsewhere/Root/a.wav" },
      ]);
      if (lang !== "en") {
        setLang("en");
        const english = [verifyText(outside), ...STANDS.map((w) => t(`ship.verifyAtLabel.${w}`))];
        setLang(lang);
        expect([text, ...STANDS.map((w) => t(`ship.verifyAtLabel.${w}`))].filter((x, i) => x === english[i] && !/^(Socket|FIFO)/.test(x))).toEqual([]);
      }
    } finally {
      setLang("en");
    }
  });

  it("reads in English as a user would say it", () => {
    expect(verifyText(notRead("fifo"))).toBe("Verify failed: 1 named pipe where a delivered file should be (not read).");
    expect(verifyText(outsideAnswer())).toBe("Verify failed: 1 file missing, 1 file the manifest records outside the delivery (not read).");
    // A kind of thing the page does not name yet is a special file, not a changed one.
    expect(verifyText(notRead("door"))).toBe(
      "Verify failed: 1 special file where a delivered file should be (not read).",
    );
  });

  // A delivery whose root was replaced by a link: the back end reads nothing behind it, lists
  // each file there as changed with an empty digest and names the link. Those files were not
  // read, so no digest of theirs mismatched; a file read and edited still did.
  it.each([
    ["en", "Verify failed: 1 file changed (SHA-256 mismatch), 2 files not read (reached through a link).", ["Changed", "Not read", "Not read", "Link"]],
    ["de", "Verifizierung fehlgeschlagen: 1 geänderte Datei (SHA-256 stimmt nicht überein), 2 nicht gelesene Dateien (hinter einer Verknüpfung).", ["Geändert", "Nicht gelesen", "Nicht gelesen", "Verknüpfung"]],
    ["ja", "検証は通りませんでした：変更されたファイル 1 個（SHA-256 不一致）、読み取っていないファイル 2 個（リンク経由）。", ["変更あり", "読み取りなし", "読み取りなし", "リンク"]],
  ] as const)("%s: files behind a link are not read, each link is named", (lang, sentence, kinds) => {
    const root = "/d/DolbyAtmos/The_Band-Night_Drive";
    const linked: ShipVerify = {
      ok: false,
      matched: 0,
      changed: [
        { path: "/d/The_Band-Night_Drive__ship/DELIVERY_NOTE.md", expected_sha256: "a".repeat(64), actual_sha256: "b".repeat(64) },
        { path: `${root}/Intro.wav`, expected_sha256: "c".repeat(64), actual_sha256: "" },
        { path: `${root}/Intro_stereo.wav`, expected_sha256: "d".repeat(64), actual_sha256: "" },
      ],
      added: [],
      missing: [],
      links: [root],
    };
    setLang(lang);
    try {
      expect(verifyText(linked)).toBe(sentence);
      expect(verifyPaths(linked)).toEqual([
        "/d/The_Band-Night_Drive__ship/DELIVERY_NOTE.md",
        `${root}/Intro.wav`,
        `${root}/Intro_stereo.wav`,
        root,
      ].map((path, i) => ({ kind: kinds[i], path })));
      // Only files behind a link: the sentence names no mismatch.
      expect(verifyText({ ...linked, changed: linked.changed.slice(1) })).not.toMatch(/SHA-256/);
    } finally {
      setLang("en");
    }
    expect(verifyText({ ...linked, changed: linked.changed.slice(1, 2) })).toBe("Verify failed: 1 file not read (reached through a link).");
  });
});

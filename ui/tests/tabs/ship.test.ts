import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dryRunTag, hasWhy, incompleteText, shipErrorText, stoppedText, subjectText } from "../../src/tabs/ship/text";
import { LANGUAGES } from "../../src/i18n/languages";
import FAILURE_KINDS from "../../src/lib/failure_kinds.json";
import { setLang, t, type Key } from "../../src/i18n";
import {
  NORMALISE_DELAY_MS,
  ShipController,
  resubmissionNumber,
  todayDigits,
  losesEveryCharacter,
  type ShipArgs,
  type ShipExecuteArgs,
  type ShipPlan,
  type ShipProfile,
  type ShipResult,
  type ShipVerify,
  type PreviewField,
} from "../../src/tabs/ship/controller";
import { Calls, settle } from "./fakes";

const PROFILES: ShipProfile[] = [
  { id: "sony-music-atmos", display_name: "Sony", required_fields: ["artist", "product-title", "track-title"], stereo_evidence_required: true },
  {
    id: "umg-atmos",
    display_name: "UMG",
    required_fields: ["artist", "product-title", "track-title", "mixer-initials", "studio-location", "delivery-date"],
    stereo_evidence_required: false,
  },
];

function plan(p: Partial<ShipPlan> = {}): ShipPlan {
  return { root: "/out/A", entries: [], blocked: [], warnings: [], output: "ready", overridable_by_allow_fail: false, resumable: false, ...p };
}

const RESULT: ShipResult = {
  status: "ready",
  manifest_status: "complete",
  manifest_path: "/out/A_sidecar/manifest.json",
  sha256sums_path: "/out/A_sidecar/SHA256SUMS",
  delivery_note_path: "/out/A_sidecar/DELIVERY_NOTE.md",
  resumable: false,
};

/** The QC tab as the Ship screen sees it; a test changes it and calls followSource, as the view does. */
interface Source {
  path?: string | null;
  ref?: string | null;
  checked?: unknown;
}

function setup(source: Source = {}) {
  const profiles = new Calls<void, ShipProfile[]>();
  const planCalls = Object.assign(new Calls<ShipArgs, ShipPlan>(), { acks: [] as boolean[] });
  const execute = new Calls<ShipExecuteArgs, ShipResult>();
  const verify = new Calls<{ sidecarDir: string; opId: string }, ShipVerify>();
  const cancel = new Calls<string, unknown>();
  const normalise = new Calls<{ profile: string; field: string; value: string }, { normalised: string }>();
  const c = new ShipController(
    { profiles: () => profiles.fn(), plan: (a, ack) => (planCalls.acks.push(ack), planCalls.fn(a)), execute: execute.fn, verify: verify.fn, cancel: cancel.fn, normalise: normalise.fn },
    {
      path: () => (source.path === undefined ? "/m/Song.wav" : source.path),
      verdict: () => "Pass",
      stereoRef: () => source.ref ?? null,
      checked: () => (source.checked === undefined ? "check 1" : source.checked),
    },
  );
  c.followSource();
  return { c, source, profiles, plan: planCalls, execute, verify, cancel, normalise };
}

async function withProfiles(source?: Source) {
  const f = setup(source);
  void f.c.loadProfiles();
  f.profiles.last().resolve(PROFILES);
  await settle();
  f.c.setField("artist", "The Band");
  f.c.setField("product_title", "Night Drive");
  f.c.setField("track_title", "Intro");
  return f;
}

/** A plan written to disk (not a dry run), so Verify has a delivery to compare. */
async function shippedForReal() {
  const f = await planned();
  f.c.setWrite(true);
  void f.c.ship();
  f.execute.last().resolve(RESULT);
  await settle();
  return f;
}

async function planned(p: Partial<ShipPlan> = {}) {
  const f = await withProfiles();
  void f.c.previewPlan();
  f.plan.last().resolve(plan(p));
  await settle();
  f.c.setOutDir("/out");
  return f;
}

describe("ship request", () => {
  it.each([
    ["", null],
    ["1", null],
    ["2.5", null],
    ["  ", null],
    ["-3", null],
    ["2", 2],
    [" 3 ", 3],
  ])("resubmission %j → %j", (text, want) => {
    expect(resubmissionNumber(text)).toBe(want);
  });

  it("carries trimmed optional fields as null when blank and the QC tab's stereo reference", async () => {
    const f = await withProfiles({ ref: "/m/Song_stereo.wav" });
    f.c.setField("mixer_initials", "  ");
    f.c.setField("studio_location", " Berlin ");
    f.c.setField("resubmission", "3");
    expect(f.c.request()).toEqual({
      path: "/m/Song.wav",
      profile: "sony-music-atmos",
      artist: "The Band",
      product_title: "Night Drive",
      product_number: null,
      track_no: 1,
      track_title: "Intro",
      damf_dir: null,
      stereo_ref: "/m/Song_stereo.wav",
      mixer_initials: null,
      studio_location: "Berlin",
      delivery_date: null,
      resubmission: 3,
    });
    expect(setup().c.request().stereo_ref).toBeNull();
  });

  it("the track number takes only a finite number above 0", () => {
    const { c } = setup();
    for (const bad of ["0", "-1", "abc", "", "Infinity"]) expect(c.setTrackNo(bad)).toBe(false);
    expect(c.state.trackNo).toBe(1);
    expect(c.setTrackNo("7")).toBe(true);
    expect(c.state.trackNo).toBe(7);
  });
});

describe("ship readiness", () => {
  it("Preview needs a source, a profile and the fields, including the profile's required ones", async () => {
    const f = await withProfiles();
    expect(f.c.canPreview).toBe(true);
    expect((await withProfiles({ path: null })).c.canPreview).toBe(false);

    f.c.selectProfile("umg-atmos");
    expect(f.c.state.fields.delivery_date).toBe(todayDigits());
    expect(f.c.missingRequired).toEqual(["mixer_initials", "studio_location"]);
    expect(f.c.canPreview).toBe(false);
    f.c.setField("mixer_initials", "AB");
    f.c.setField("studio_location", "Berlin");
    expect(f.c.canPreview).toBe(true);
    f.c.setField("artist", "  ");
    expect(f.c.fieldsReady).toBe(false);
  });

  it("fills the delivery date only when a profile asks for it and the field is empty", async () => {
    const f = await withProfiles();
    f.c.setField("delivery_date", "20240101");
    f.c.selectProfile("umg-atmos");
    expect(f.c.state.fields.delivery_date).toBe("20240101");
  });

  it.each([
    ["a ready plan", { output: "ready" }, false, true],
    ["a plan blocked by a QC fail without Allow fail", { output: "blocked", blocked: [{ kind: "qc_fail", display: "", context: null }], overridable_by_allow_fail: true }, false, false],
    ["a plan blocked only by a QC fail with Allow fail", { output: "blocked", blocked: [{ kind: "qc_fail", display: "", context: null }], overridable_by_allow_fail: true }, true, true],
    ["a plan with another block reason", { output: "blocked", blocked: [{ kind: "damf_missing", display: "", context: null }] }, true, false],
    ["a dry-run-only plan", { output: "dry_run_only" }, false, false],
  ] as [string, Partial<ShipPlan>, boolean, boolean][])("Ship with %s: %s/%s", async (_name, p, allowFail, enabled) => {
    const f = await planned(p);
    f.c.setAllowFail(allowFail);
    expect(f.c.canShip).toBe(enabled);
  });

  it("Ship needs a destination", async () => {
    const f = await planned();
    f.c.setOutDir(null);
    expect(f.c.canShip).toBe(false);
  });
});

describe("normalised preview", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks 150 ms after the last keystroke, with the selected profile and the text typed", async () => {
    const f = await withProfiles();
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.args.length = 0;
    f.c.setField("artist", "The");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS - 1);
    f.c.setField("artist", "The Ban");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS - 1);
    expect(f.normalise.args).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(f.normalise.args).toEqual([{ profile: "sony-music-atmos", field: "artist", value: "The Ban" }]);
    f.normalise.last().resolve({ normalised: "TheBan" });
    await settle();
    expect(f.c.preview("artist")).toBe("TheBan");
  });

  it("hides the preview when it equals the field, is empty or is rejected; the track fields have none", async () => {
    const f = await withProfiles();
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.answers.forEach((h) => h.resolve({ normalised: "" }));
    await settle();
    f.c.setField("product_title", "Same");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.last().resolve({ normalised: "Same" });
    await settle();
    expect(f.c.preview("product_title")).toBeNull();
    f.c.setField("product_title", "Other Title");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.last().resolve({ normalised: "OtherTitle" });
    await settle();
    expect(f.c.preview("product_title")).toBe("OtherTitle");
    f.c.setField("product_title", "Other Title!");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.last().reject("unknown profile");
    await settle();
    expect(f.c.preview("product_title")).toBeNull();

    const before = f.normalise.args.length;
    f.c.setField("delivery_date", "20250101");
    f.c.setField("resubmission", "2");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    expect(f.normalise.args).toHaveLength(before);
  });

  it("a name typed in another script or of marks alone is lost, shows no empty preview and is not among the changed names", async () => {
    const f = await withProfiles();
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.answers.forEach((h) => h.resolve({ normalised: "" }));
    await settle();
    const cases: [PreviewField, string, string, boolean][] = [
      ["artist", "山田バンド・ヴォーカル", "", true],
      ["product_title", "Ночная дорога", "", true],
      ["track_title", "Ωμέγα", "", true],
      // Something is left: the changed-names warning speaks of it, not the field.
      ["mixer_initials", "Björk Ölfusá", "Bjrklfus", false],
      // Nothing but marks typed: the name comes out empty all the same, and the field says so
      // rather than a warning that it is delivered as nothing.
      ["studio_location", "!!!", "", true],
      // Only the "_" between two words is left: no name either.
      ["product_number", "東京_大阪", "_", true],
    ];
    for (const [field, typed, normalised] of cases) {
      f.c.setField(field, typed);
      vi.advanceTimersByTime(NORMALISE_DELAY_MS);
      f.normalise.last().resolve({ normalised });
      await settle();
    }
    for (const [field, , , lost] of cases) {
      expect(f.c.lost(field), field).toBe(lost);
      if (lost) expect(f.c.preview(field), field).toBeNull();
    }
    expect(f.c.changedNames.map((n) => n.field)).toEqual(["mixer_initials"]);
    // Typed again in Latin letters, the field has a name again.
    f.c.setField("artist", "Yamada Band");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    f.normalise.last().resolve({ normalised: "YamadaBand" });
    await settle();
    expect(f.c.lost("artist")).toBe(false);
    expect(f.c.preview("artist")).toBe("YamadaBand");
  });

  it("a name loses every character when the user typed something and no letter or digit is left", () => {
    const cases: [string, string, boolean][] = [
      ["!!!", "", true],
      ["・・・", "", true],
      ["—", "", true],
      ["  ?! ", "", true],
      ["山田_バンド", "_", true],
      ["A!", "A", false],
      ["Track 01", "Track01", false],
      // A blank field is missing, not lost; "_" alone the rule keeps as typed.
      ["", "", false],
      ["   ", "", false],
      ["___", "___", false],
    ];
    for (const [from, to, lost] of cases) expect(losesEveryCharacter(from, to), JSON.stringify(from)).toBe(lost);
  });
});

describe("ship operations", () => {
  it("Stop → Resume: the cancelled ship shows Resume and every later ship resumes until a new preview", async () => {
    const f = await planned();
    void f.c.ship();
    const first = f.execute.args[0];
    expect(first).toMatchObject({ outDir: "/out", write: false, allowFail: false, noStereoAck: false, resume: false });
    expect(first.opId).toMatch(/^ship-[0-9a-z]+-\d+$/);
    expect(f.c.disabled).toBe(true);
    void f.c.stop();
    expect(f.cancel.args).toEqual([first.opId]);
    f.execute.last().reject({ error: "ship cancelled: cancelled by caller at stage copying on /out/A/Mix.wav", kind: "cancelled" });
    await settle();
    expect(f.c.state).toMatchObject({ phase: "cancelled", resume: true, opId: null });
    expect(f.c.showResume).toBe(true);

    void f.c.ship();
    expect(f.execute.args[1]).toMatchObject({ resume: true });
    expect(f.execute.args[1].opId).not.toBe(first.opId);
    f.execute.last().reject({ error: "ship cancelled", kind: "cancelled" });
    await settle();
    void f.c.ship();
    expect(f.execute.args[2].resume).toBe(true);
    f.execute.last().resolve(RESULT);
    await settle();
    expect(f.c.state.phase).toBe("done");

    void f.c.previewPlan();
    f.plan.last().resolve(plan());
    await settle();
    void f.c.ship();
    expect(f.execute.args[3].resume).toBe(false);
  });

  it("other rejections are errors; a failed Stop shows its text while the operation runs", async () => {
    const f = await planned();
    void f.c.ship();
    void f.c.stop();
    f.cancel.last().reject("no packaging operation is running");
    await settle();
    expect(f.c.state.error).toBe("no packaging operation is running");
    f.execute.last().reject("destination is not empty");
    await settle();
    expect(f.c.state).toMatchObject({ phase: "error", error: "destination is not empty", resume: false });
  });

  it("verifies the folder holding the manifest without changing the phase", async () => {
    const f = await shippedForReal();
    void f.c.verify();
    expect(f.verify.args[0].sidecarDir).toBe("/out/A_sidecar");
    f.verify.last().resolve({ ok: true, matched: 3, changed: [], added: [], missing: [] });
    await settle();
    expect(f.c.state).toMatchObject({ phase: "done", verify: { ok: true, matched: 3 }, opId: null });

    void f.c.verify();
    f.verify.last().reject({ error: "ship cancelled: Cancelled { stage: Verifying }: /out/A/Mix.wav: cancelled by caller", kind: "cancelled" });
    await settle();
    expect(f.c.state.error).toBeNull();
  });

  // A stop is told by its kind alone: a text that starts as a stop's does, or quotes a folder
  // named "cancelled", is a failure.
  it.each([
    [{ error: "ship cancelled", kind: "cancelled" }, "cancelled"],
    [{ error: "ship cancelled: cancelled by caller at stage copying on /out/A/Mix.wav", kind: "cancelled" }, "cancelled"],
    ["ship cancelled", "error"],
    ["ship ownership lost", "error"],
    ["source file is gone: /masters/cancelled/Mix.wav", "error"],
    [{ error: "/out/Cancelled/x.wav was not written by this delivery; refusing to replace it", kind: "not_ours" }, "error"],
  ])("a ship rejected with %j ends %s", async (rejection, phase) => {
    const f = await planned();
    void f.c.ship();
    f.execute.last().reject(rejection);
    await settle();
    expect(f.c.state.phase).toBe(phase);
    const text = typeof rejection === "string" ? rejection : rejection.error;
    expect(f.c.state.error).toBe(phase === "error" ? text : null);
  });

  it("a verify failure that quotes a path with the word cancelled in it is shown", async () => {
    const f = await shippedForReal();
    void f.c.verify();
    f.verify.last().reject("read manifest /out/cancelled/A_sidecar/manifest.json: No such file or directory");
    await settle();
    expect(f.c.state.error).toBe("read manifest /out/cancelled/A_sidecar/manifest.json: No such file or directory");
  });


  it("drops the answer of a plan that a newer one superseded, and everything after dispose", async () => {
    const f = await withProfiles();
    void f.c.previewPlan();
    void f.c.previewPlan();
    f.plan.answers[1].resolve(plan({ root: "/new" }));
    f.plan.answers[0].resolve(plan({ root: "/old" }));
    await settle();
    expect(f.c.state.plan?.root).toBe("/new");

    f.c.setOutDir("/out");
    void f.c.ship();
    const opId = f.execute.args[0].opId;
    f.c.dispose();
    expect(f.cancel.args).toEqual([opId]);
    f.cancel.last().reject("gone");
    f.execute.last().resolve(RESULT);
    await settle();
    expect(f.c.state.result).toBeNull();
    await f.c.previewPlan();
    expect(f.plan.args).toHaveLength(2);
  });

  it("a failed profile listing is shown as the error", async () => {
    const f = setup();
    void f.c.loadProfiles();
    f.profiles.last().reject("packaging is unavailable while an update installs");
    await settle();
    expect(f.c.state.error).toBe("packaging is unavailable while an update installs");
  });
});

describe("dry run", () => {
  it("a dry run's result is marked as such and offers no Verify: nothing was delivered to compare", async () => {
    const f = await planned();
    void f.c.ship();
    expect(f.execute.args[0].write).toBe(false);
    f.execute.last().resolve({ ...RESULT, status: "dry_run_only", manifest_status: "dry-run", wrote: false });
    await settle();
    expect(f.c.state).toMatchObject({ phase: "done", resultDryRun: true });
    await f.c.verify();
    expect(f.verify.args).toHaveLength(0);

    f.c.setWrite(true);
    void f.c.ship();
    expect(f.c.state.result).toBeNull();
    f.execute.last().resolve(RESULT);
    await settle();
    expect(f.c.state.resultDryRun).toBe(false);
    void f.c.verify();
    expect(f.verify.args).toHaveLength(1);
  });

  // Every dry run answers "dry_run_only", which the sentence below the tag already says; the
  // tag tells whether a real Ship of the same plan may follow.
  it.each([
    ["a plan nothing blocks", plan(), false, "A real Ship may follow"],
    ["a QC failure", plan({ output: "blocked", blocked: [{ kind: "qc_fail", display: "", context: null }], overridable_by_allow_fail: true }), false, "A real Ship is blocked"],
    ["a QC failure lifted by Allow fail", plan({ output: "blocked", blocked: [{ kind: "qc_fail", display: "", context: null }], overridable_by_allow_fail: true }), true, "A real Ship may follow"],
    ["an incomplete check", plan({ output: "dry_run_only" }), false, "Only a dry run is allowed for now"],
  ] as const)("after a dry run of %s the tag reads %j", async (_, shown, allowFail, tag) => {
    const f = await planned(shown);
    f.c.setAllowFail(allowFail);
    void f.c.ship();
    f.execute.last().resolve({ ...RESULT, status: "dry_run_only" });
    await settle();
    expect(dryRunTag(f.c.state.result!.status, f.c.state.plan!.output, f.c.realShipOpen)).toBe(tag);
    expect(dryRunTag("blocked", f.c.state.plan!.output, f.c.realShipOpen)).toBe("A real Ship is blocked");
  });
});

describe("no stereo evidence", () => {
  const STEREO = { kind: "no_stereo_evidence", display: "", context: null };
  const QC_FAIL = { kind: "qc_fail", display: "", context: null };

  it("the request names no reference and the plan carries the acknowledgement once it is ticked", async () => {
    const f = await withProfiles({ ref: "/m/Song_stereo.wav" });
    void f.c.previewPlan();
    expect(f.plan.args[0].stereo_ref).toBe("/m/Song_stereo.wav");
    expect(f.plan.acks).toEqual([false]);
    f.plan.last().resolve(plan({ output: "blocked", blocked: [STEREO] }));
    await settle();

    // Ticking asks for the plan again, the one that will ship; the plan on screen stays,
    // marked as being replaced, and nothing ships from it meanwhile.
    const shown = f.c.state.plan;
    void f.c.setNoStereoAck(true);
    expect(f.c.state.plan).toBe(shown);
    expect(f.c.replacingPlan).toBe(true);
    f.c.setOutDir("/out");
    expect(f.c.canShip).toBe(false);
    f.c.setOutDir(null);
    expect(f.plan.args).toHaveLength(2);
    expect(f.plan.args[1].stereo_ref).toBeNull();
    expect(f.plan.acks).toEqual([false, true]);
    f.plan.last().resolve(plan());
    await settle();
    expect(f.c.replacingPlan).toBe(false);
    f.c.setOutDir("/out");
    expect(f.c.canShip).toBe(true);
    void f.c.ship();
    expect(f.execute.args[0]).toMatchObject({ noStereoAck: true, args: { stereo_ref: null } });
  });

  it("a re-plan that fails takes the plan it was replacing with it", async () => {
    const f = await withProfiles({});
    void f.c.previewPlan();
    f.plan.last().resolve(plan({ output: "blocked", blocked: [STEREO] }));
    await settle();
    void f.c.setNoStereoAck(true);
    f.plan.last().reject("source file is gone");
    await settle();
    expect(f.c.state).toMatchObject({ plan: null, phase: "error", error: "source file is gone" });
    expect(f.c.replacingPlan).toBe(false);
  });

  it.each([
    ["only the stereo reason, not ticked", [STEREO], false, false, false],
    ["only the stereo reason, ticked", [STEREO], true, false, true],
    ["a QC fail and the stereo reason, Allow fail without the box", [QC_FAIL, STEREO], false, true, false],
    ["a QC fail and the stereo reason, both ticked", [QC_FAIL, STEREO], true, true, true],
    ["the stereo reason and a DAMF reason, ticked", [STEREO, { kind: "damf_missing", display: "", context: null }], true, false, false],
  ] as [string, ShipPlan["blocked"], boolean, boolean, boolean][])("Ship with %s", async (_name, blocked, ack, allowFail, enabled) => {
    const f = await planned({ output: "blocked", blocked, overridable_by_allow_fail: false });
    // The plan on screen stays as it is (an answer to the re-plan has not come yet).
    f.c["update"]({ noStereoAck: ack, allowFail });
    expect(f.c.canShip).toBe(enabled);
  });
});

/** An answer of a real Ship that did not finish, as the back end writes it. */
function incomplete(kind: string | null, resumable: boolean, reason = `io error on /v/x.part (write): ${kind}`): ShipResult {
  return {
    status: "blocked",
    manifest_status: "incomplete",
    manifest_path: "",
    sha256sums_path: "",
    delivery_note_path: "",
    resumable,
    reason,
    reason_kind: kind,
  };
}

describe("every answer of a Ship, shown as what happened", () => {
  afterEach(() => setLang("en"));

  // Each answer ship_execute gives: what the page makes of it. `done`: the done card with its
  // paths (and Verify for a real write); `incomplete`: the incomplete card, its sentence and
  // Resume only where the back end says a second run can get further.
  const answers: { name: string; write: boolean; result: ShipResult; done: boolean; verify: boolean; resume: boolean; why?: string }[] = [
    { name: "complete", write: true, result: RESULT, done: true, verify: true, resume: false },
    {
      name: "completed by another run",
      write: true,
      result: { ...RESULT, reason: "the delivery is complete: another run wrote it", reason_kind: "completed_by_another_run" },
      done: true,
      verify: true,
      resume: false,
    },
    { name: "dry run", write: false, result: { ...RESULT, status: "dry_run_only", manifest_status: "dry-run" }, done: true, verify: false, resume: false },
    { name: "a real write recorded blocked", write: true, result: { ...RESULT, manifest_status: "blocked" }, done: false, verify: false, resume: false, why: "The delivery was not written completely." },
    ...(
      [
        ["disk_full", false, "The destination volume is full"],
        ["read_only", false, "The destination volume is read-only"],
        ["permission", false, "You have no permission to write to the destination folder"],
        ["source_changed", false, "A source file changed while the delivery was written"],
        ["source_missing", false, "A source file is no longer where it was"],
        ["folder_moved", false, "The destination folder was moved or replaced"],
        // A file that took a delivered name while the Ship wrote is another's: a resume meets it again.
        ["not_ours", false, "A file this delivery did not write is in the way"],
        // A delivery names its files by a claim where the volume has no safe rename, so this is no
        // kind a delivery gives: told in the general words, as any kind the back end does not list.
        ["no_safe_rename", false, "The delivery was not written completely."],
        ["io", true, "A file could not be read or written"],
        ["io", false, "A file could not be read or written"],
        ["some_new_kind", true, "The delivery was not written completely."],
        [null, false, "The delivery was not written completely."],
      ] as const
    ).map(([kind, resumable, why]) => ({
      name: `incomplete: ${kind}${resumable ? ", resumable" : ""}`,
      write: true,
      result: incomplete(kind, resumable),
      done: false,
      verify: false,
      resume: resumable,
      why,
    })),
    // A dry run that stopped on a changed source is no finished dry run either.
    { name: "dry run, incomplete", write: false, result: incomplete("source_changed", false), done: false, verify: false, resume: false, why: "A source file changed" },
  ];

  it.each(answers)("$name", async (a) => {
    const f = await planned();
    f.c.setWrite(a.write);
    void f.c.ship();
    f.execute.last().resolve(a.result);
    await settle();
    expect(f.c.state.phase).toBe("done");
    expect(f.c.incomplete).toBe(!a.done);
    expect(f.c.showResume).toBe(a.resume);
    if (a.why) expect(incompleteText(a.result.reason_kind, a.result.resumable).why).toContain(a.why);
    void f.c.verify();
    expect(f.verify.args.length > 0).toBe(a.verify);
  });

  // A refusal the page words by its kind is shown in its words, the back end's line kept for
  // the tooltip; one without a kind (or of a kind the page does not know) as the back end said it.
  it.each([
    [{ error: "/out/A/x.wav was not written by this delivery; refusing to replace it", kind: "not_ours" }, "A file this delivery did not write is in the way"],
    [{ error: "another delivery is writing into /out; try again once it has ended", kind: "destination_busy" }, "Another delivery is writing into this destination"],
    [{ error: "SHA-256 mismatch after copy: src=/m/a dest=/out/a", kind: "copy_mismatch" }, "A copied file did not read back the same"],
    [{ error: "plan not shippable (1): QC verdict is Fail", kind: "refused" }, "This plan cannot be shipped as it stands"],
    [{ error: "something new", kind: "a_kind_the_page_does_not_know" }, "something new"],
    [{ error: "run QC first", kind: "run_qc_first" }, "Run QC first"],
    // Without its kind the text is the back end's, whatever it says.
    ["run QC first", "run QC first"],
    ["a plain refusal", "a plain refusal"],
  ])("the rejection %j reads %s", async (rejection, want) => {
    const f = await planned();
    f.c.setWrite(true);
    void f.c.ship();
    f.execute.last().reject(rejection);
    await settle();
    expect(f.c.state.phase).toBe("error");
    expect(f.c.state.error).toBe(typeof rejection === "string" ? rejection : rejection.error);
    expect(shipErrorText(f.c.state.error!, f.c.state.errorKind)).toContain(want);
  });

  it("a cancelled Ship that carries its kind still offers Resume", async () => {
    const f = await planned();
    f.c.setWrite(true);
    void f.c.ship();
    f.execute.last().reject({ error: "ship cancelled: cancelled by caller at stage copying on /m/a", kind: "cancelled" });
    await settle();
    expect(f.c.state).toMatchObject({ phase: "cancelled", resume: true, error: null });
  });

  // Every ship_verify answer: all matched, what differs, a record of a delivery that did not
  // finish, and a refusal.
  it.each([
    [{ ok: true, matched: 3, changed: [], added: [], missing: [] }, "Verified: all 3 files match the manifest."],
    [{ ok: false, matched: 2, changed: [{ path: "/out/A/x.wav" }], added: [], missing: [] }, "1 file changed"],
    [{ ok: false, matched: 3, changed: [], added: [], missing: [] }, "the manifest records this delivery as blocked or incomplete"],
  ])("the verify answer %j reads %s", async (answer, want) => {
    const f = await shippedForReal();
    void f.c.verify();
    f.verify.last().resolve(answer as ShipVerify);
    await settle();
    expect(f.c.state.verify).toEqual(answer);
    const { verifyText } = await import("../../src/tabs/ship/text");
    expect(verifyText(f.c.state.verify!)).toContain(want);
  });

  // A record gone, and one only claimed (the empty file a delivery stopped as it took the name
  // leaves), each told in Verify's own sentence for its kind, not the back end's line.
  it.each([
    ["manifest_missing", "MissingManifest: /out/A_sidecar/manifest.json: No such file or directory (os error 2)"],
    ["left_claim", "InvalidManifest: /out/A_sidecar/manifest.json: the record is an empty file"],
  ])("a refused verify of kind %s is an error in its words, its text kept", async (kind, line) => {
    const f = await shippedForReal();
    void f.c.verify();
    f.verify.last().reject({ error: line, kind });
    await settle();
    expect(f.c.state.error).toBe(line);
    expect(f.c.state.errorStep).toBe("verify");
    for (const lang of LANGUAGES) {
      setLang(lang.code);
      const shown = shipErrorText(f.c.state.error!, f.c.state.errorKind, f.c.state.errorStep);
      expect(shown, lang.code).toBe(t(`ship.verifyWhy.${kind}` as Key));
      expect(shown, lang.code).not.toMatch(/os error|MissingManifest|InvalidManifest|manifest\.json/);
    }
  });

  // A file that Verify could not read is told as Verify's, never as a delivery to ship again;
  // a delivery that failed on the same kind still is.
  it("a read error during Verify is Verify's, not the delivery's", async () => {
    const f = await shippedForReal();
    void f.c.verify();
    f.verify.last().reject({ error: "Io: /out/A/01.wav: Input/output error (os error 5)", kind: "io" });
    await settle();
    expect(shipErrorText(f.c.state.error!, f.c.state.errorKind, f.c.state.errorStep)).toBe(t("ship.verifyWhy.io"));
    expect(shipErrorText("io error on /out/A/01.wav (read): Input/output error (os error 5)", "io")).toBe(t("ship.why.io"));
  });

  // An incomplete card gives one instruction: Resume where the back end offers it, else what to
  // do before shipping again; the line on what Resume does comes only after a sentence that
  // says nothing to do.
  it.each(LANGUAGES.map((l) => l.code))("an incomplete card in %s says one thing to do", (lang) => {
    setLang(lang);
    const resume = t("ship.resumeButton");
    const says = (text: string) => text.includes(resume);
    for (const kind of ["disk_full", "read_only", "permission", "source_changed", "source_missing", "folder_moved", "io", null]) {
      const alone = incompleteText(kind, false);
      expect(alone.resume, `${kind}`).toBeUndefined();
      expect(says(alone.why), `${kind}`).toBe(false);
    }
    const io = incompleteText("io", true);
    expect(io.resume).toBeUndefined();
    expect(says(io.why)).toBe(true);
    expect(io.why).not.toBe(incompleteText("io", false).why);
    const copy = incompleteText("copy_mismatch", true);
    expect(copy.resume).toBeUndefined();
    expect(says(copy.why)).toBe(true);
    const unknown = incompleteText("some_new_kind", true);
    expect(unknown).toEqual({ why: t("ship.why.other"), resume: t("ship.incompleteResume") });
  });

  // Every kind the back end gives has its own sentence in every language, none left in English.
  it("every refusal kind has a sentence in each language", () => {
    // The back end's list, less a stop (told as the stop itself) and the general sentence's own kind.
    const kinds = FAILURE_KINDS.ship.map((k) => k.word).filter((w) => w !== "cancelled" && w !== "other");
    for (const lang of LANGUAGES) {
      setLang(lang.code);
      const other = t("ship.why.other");
      for (const kind of kinds) {
        const text = incompleteText(kind).why;
        expect(text, `${lang.code} ${kind}`).not.toBe(other);
        expect(text, `${lang.code} ${kind}`).not.toMatch(/^ship\./);
        if (lang.code !== "en") {
          setLang("en");
          const en = incompleteText(kind).why;
          setLang(lang.code);
          expect(text, `${lang.code} ${kind}`).not.toBe(en);
        }
      }
    }
  });
});

describe("a card says what the last action answered", () => {
  afterEach(() => setLang("en"));

  // Each of Verify's refusals, then a Verify that passes: the second answer stands alone.
  it.each([
    ["manifest_missing", "MissingManifest: /out/A_sidecar/manifest.json: No such file or directory (os error 2)"],
    ["manifest_invalid", "InvalidManifest: /out/A_sidecar/manifest.json: expected value at line 1 column 1"],
    ["left_claim", "InvalidManifest: /out/A_sidecar/manifest.json: the record is an empty file"],
    ["io", "Io: /out/A/01.wav: Input/output error (os error 5)"],
  ])("a Verify refused as %s, then one that passes, shows only the pass", async (kind, line) => {
    const f = await shippedForReal();
    void f.c.verify();
    f.verify.last().reject({ error: line, kind });
    await settle();
    expect(f.c.state).toMatchObject({ error: line, errorKind: kind, errorStep: "verify", verify: null });
    void f.c.verify();
    // Asked again: the refusal goes at once, not when the answer comes.
    expect(f.c.state).toMatchObject({ error: null, errorKind: null, verify: null });
    f.verify.last().resolve({ ok: true, matched: 3, changed: [], added: [], missing: [] });
    await settle();
    expect(f.c.state).toMatchObject({ error: null, errorKind: null, errorPath: null, verify: { ok: true } });
  });

  it("a passed Verify is gone once the next Verify is refused", async () => {
    const f = await shippedForReal();
    void f.c.verify();
    f.verify.last().resolve({ ok: true, matched: 3, changed: [], added: [], missing: [] });
    await settle();
    void f.c.verify();
    f.verify.last().reject({ error: "MissingManifest: …", kind: "manifest_missing" });
    await settle();
    expect(f.c.state).toMatchObject({ verify: null, errorKind: "manifest_missing" });
  });

  // A change to what Preview and Ship send: the plan made for the last request, what its Ship
  // and Verify said and a refusal all go; the destination alone keeps the plan.
  const changes: [string, (c: ShipController) => void][] = [
    ["a profile", (c) => c.selectProfile("umg-atmos")],
    ["a name", (c) => c.setField("artist", "Other Band")],
    ["the track number", (c) => void c.setTrackNo("2")],
    ["the DAMF folder", (c) => c.setDamfDir("/damf")],
  ];
  it.each(changes)("%s changed after a refused Ship takes the plan and the refusal away", async (_, change) => {
    const f = await planned();
    f.c.setWrite(true);
    void f.c.ship();
    f.execute.last().reject({ error: "/out/A/x.wav was not written by this delivery; refusing to replace it", kind: "not_ours", path: "/out/A/x.wav" });
    await settle();
    expect(f.c.state.error).not.toBeNull();
    change(f.c);
    expect(f.c.state).toMatchObject({ plan: null, result: null, error: null, errorKind: null, errorPath: null, phase: "idle" });
    expect(f.c.canShip).toBe(false);
  });

  // What the last run left lies in the destination it wrote to: another destination keeps the
  // plan, and takes away every card about that run, Resume with them.
  const runs: [string, (f: Awaited<ReturnType<typeof planned>>) => void][] = [
    ["refused", (f) => f.execute.last().reject({ error: "another delivery is writing into /out", kind: "destination_busy", path: "/out" })],
    ["stopped", (f) => f.execute.last().reject({ error: "ship cancelled: cancelled by caller at stage copying on /out/A/x.wav", kind: "cancelled" })],
    ["left incomplete, resumable", (f) => f.execute.last().resolve(incomplete("io", true))],
    ["left incomplete, its folder moved", (f) => f.execute.last().resolve({ ...incomplete("folder_moved", false), reason_path: "/out" })],
    ["complete", (f) => f.execute.last().resolve(RESULT)],
  ];
  it.each(runs)("another destination after a Ship %s keeps the plan and nothing about that run", async (_, answer) => {
    const f = await planned();
    f.c.setWrite(true);
    void f.c.ship();
    answer(f);
    await settle();
    expect(f.c.state.error !== null || f.c.state.result !== null || f.c.state.phase === "cancelled").toBe(true);
    f.c.setOutDir("/elsewhere");
    expect(f.c.state).toMatchObject({ outDir: "/elsewhere", result: null, verify: null, error: null, errorKind: null, resume: false });
    expect(f.c.state.phase).not.toBe("cancelled");
    expect(f.c.state.plan).not.toBeNull();
    expect(f.c.showResume).toBe(false);
    expect(f.c.canShip).toBe(true);
    // The next Ship there is a fresh one.
    void f.c.ship();
    expect(f.execute.args[f.execute.args.length - 1]).toMatchObject({ outDir: "/elsewhere", resume: false });
  });

  it("a plan asked for before a change is dropped when it comes", async () => {
    const f = await withProfiles();
    void f.c.previewPlan();
    f.c.setField("track_title", "Outro");
    f.plan.last().resolve(plan({ root: "/out/Old" }));
    await settle();
    expect(f.c.state.plan).toBeNull();
  });
});

describe("the master is part of the request", () => {
  afterEach(() => setLang("en"));

  // What the QC tab can do to the master under a plan: each takes the plan, and whatever was
  // said about it, away, as a change of a field does.
  const changes: [string, (s: Source) => void][] = [
    ["another file checked", (s) => Object.assign(s, { path: "/m/Other.wav", checked: "check 2" })],
    ["the file checked again", (s) => (s.checked = "check 2")],
    ["a file opened again under its new name", (s) => Object.assign(s, { path: "/m/Song (final).wav", checked: "check 2" })],
    ["another stereo reference", (s) => Object.assign(s, { ref: "/m/Song_stereo.wav", checked: "check 2" })],
    ["the tab emptied", (s) => Object.assign(s, { path: null, checked: null })],
  ];
  // What stood on the screen when it happened.
  const before: [string, (f: Awaited<ReturnType<typeof planned>>) => Promise<void>][] = [
    ["a plan", async () => {}],
    ["Run QC first", async (f) => {
      void f.c.ship();
      f.execute.last().reject({ error: "/m/Song.wav changed after it was checked: run QC first", kind: "master_changed_since_check", path: "/m/Song.wav" });
    }],
    ["a gone source", async (f) => {
      void f.c.ship();
      f.execute.last().reject({ error: "plan not shippable (1): source is gone", kind: "source_missing", path: "/m/Song.wav" });
    }],
    ["a stop", async (f) => {
      void f.c.ship();
      f.execute.last().reject({ error: "ship cancelled", kind: "cancelled" });
    }],
    ["a finished Ship", async (f) => {
      void f.c.ship();
      f.execute.last().resolve(RESULT);
    }],
  ];
  it.each(changes.flatMap(([change, apply]) => before.map(([shown, act]) => [change, shown, apply, act] as const)))(
    "%s after %s: the plan and its cards go",
    async (_change, _shown, apply, act) => {
      const f = await planned();
      f.c.setWrite(true);
      await act(f);
      await settle();
      apply(f.source);
      f.c.followSource();
      expect(f.c.state).toMatchObject({ plan: null, result: null, verify: null, error: null, errorKind: null, errorPath: null, resume: false, phase: "idle" });
      expect(f.c.canShip).toBe(false);
      expect(f.c.showResume).toBe(false);
      expect(f.c.canPreview).toBe(f.source.path !== null);
    },
  );

  it("the same master, looked at again, keeps the plan", async () => {
    const f = await planned();
    f.c.followSource();
    f.c.followSource();
    expect(f.c.state.plan).not.toBeNull();
    expect(f.c.canShip).toBe(true);
  });

  it("a plan asked for before another master was checked is dropped when it comes", async () => {
    const f = await withProfiles();
    void f.c.previewPlan();
    Object.assign(f.source, { path: "/m/Other.wav", checked: "check 2" });
    f.c.followSource();
    f.plan.last().resolve(plan({ root: "/out/Old" }));
    await settle();
    expect(f.c.state).toMatchObject({ plan: null, phase: "idle" });
  });

  it("Ship sends the master the plan on screen was made for", async () => {
    const f = await planned();
    // The QC tab moved on and the screen has not looked yet: the plan names Song.wav.
    f.source.path = "/m/Other.wav";
    void f.c.ship();
    expect(f.execute.args[0].args.path).toBe("/m/Song.wav");
    expect(f.plan.args[0]).toEqual(f.execute.args[0].args);
  });

  // A Ship under way is not taken back: its answer tells what it did on the disk, but the plan
  // is gone at once, and nothing of that run can be resumed from a plan for another master.
  it.each([
    ["finishes", incomplete("io", true), "done"],
    ["is stopped", { error: "ship cancelled", kind: "cancelled" }, "idle"],
  ] as const)("another master checked while a Ship runs that then %s: its answer shows, Ship and Resume do not", async (_, answer, phase) => {
    const f = await planned();
    f.c.setWrite(true);
    void f.c.ship();
    Object.assign(f.source, { path: "/m/Other.wav", checked: "check 2" });
    f.c.followSource();
    expect(f.c.state.plan).toBeNull();
    expect(f.c.state.opId).not.toBeNull();
    if ("error" in answer) f.execute.last().reject(answer);
    else f.execute.last().resolve(answer);
    await settle();
    expect(f.c.state.phase).toBe(phase);
    if (phase === "done") expect(f.c.state.result).toMatchObject({ manifest_status: "incomplete", resumable: false });
    expect(f.c.showResume).toBe(false);
    expect(f.c.canShip).toBe(false);
    expect(f.c.state.opId).toBeNull();
  });

  // The one place these two sentences are held: each names the master, in every language.
  it.each([
    ["run_qc_first", "run QC first", "There is no QC verdict for “Song.wav” to plan the delivery from. Check the file on the QC tab, then preview the delivery again."],
    [
      "master_changed_since_check",
      "/m/Song.wav changed after it was checked: run QC first",
      "“Song.wav” was changed after it was checked, so its QC verdict no longer applies. Check the file again on the QC tab, then preview the delivery again.",
    ],
  ])("a refusal of kind %s names the master and what to do", (kind, error, en) => {
    expect(shipErrorText(error, kind, "ship", "/m/Song.wav")).toBe(en);
    expect(hasWhy(kind)).toBe(true);
    const texts = new Set<string>();
    for (const lang of LANGUAGES) {
      setLang(lang.code);
      const text = shipErrorText(error, kind, "ship", "/m/Song.wav");
      expect(text, lang.code).toContain("Song.wav");
      expect(text, lang.code).not.toMatch(/[{}]|\/m\//);
      texts.add(text);
    }
    expect(texts.size).toBe(LANGUAGES.length);
    setLang("en");
    // Without the master named, the short words of old.
    expect(shipErrorText(error, kind)).toBe("Run QC first");
  });
});

describe("the file a refusal asks the user to act on", () => {
  afterEach(() => setLang("en"));

  it.each([
    ["not_ours", "/out/A/x.wav was not written by this delivery; refusing to replace it", "/out/Bjrklfus_TheNightDrive_Atmos/ADMBWF/01_Intro.wav"],
    ["changed_since", "/out/A/DELIVERY_NOTE.md is not as this delivery wrote it: it was changed since; refusing to replace it", "/out/A__ship/DELIVERY_NOTE.md"],
    ["left_claim", "/out/A__ship/manifest.json is an empty file …", "/out/A__ship/manifest.json"],
    ["left_scratch", "/out/A/.tavik-ship.153.1-ea54274d07e0@studio-b.x.wav.part is the scratch file of a delivery on studio-b …", "/out/A/.tavik-ship.153.1-ea54274d07e0@studio-b.x.wav.part"],
  ])("a %s refusal names its file and folder on the card in every language, as text", async (kind, error, path) => {
    const f = await planned();
    f.c.setWrite(true);
    void f.c.ship();
    f.execute.last().reject({ error, kind, path });
    await settle();
    expect(f.c.state).toMatchObject({ errorKind: kind, errorPath: path });
    const name = path.split("/").pop()!;
    const folder = path.slice(0, path.lastIndexOf("/"));
    for (const lang of LANGUAGES) {
      setLang(lang.code);
      const line = subjectText(f.c.state.errorKind, f.c.state.errorPath)!;
      expect(line, lang.code).toContain(name);
      expect(line, lang.code).toContain(folder);
      expect(line, lang.code).not.toMatch(/\{|\}/);
    }
    setLang("en");
    expect(subjectText(kind, path)).toBe(`“${name}” in ${folder}`);
  });

  // Which kinds name their file is the back end's rows' word, for Ship and for Verify alike.
  it("a refusal names its file where its kind's row says so, and only there", () => {
    for (const [step, rows] of [["ship", FAILURE_KINDS.ship], ["verify", FAILURE_KINDS.verify]] as const)
      for (const row of rows) expect(subjectText(row.word, "/out/A/x.wav", step) !== null, `${step} ${row.word}`).toBe(row.names_subject);
    expect(subjectText("not_ours", null)).toBeNull();
    expect(subjectText(null, "/out/x")).toBeNull();
  });
});

describe("a moved folder, by what moved with it", () => {
  afterEach(() => setLang("en"));

  // Which folder moved is the back end's answer, however the destination was written.
  it.each(LANGUAGES.map((l) => l.code))("in %s: the destination, the delivery's folder in it, and a dry run each get their own words", (lang) => {
    setLang(lang);
    const destination = incompleteText("folder_moved", false, { outputFolderMoved: true, dryRun: false }).why;
    const own = incompleteText("folder_moved", false, { outputFolderMoved: false, dryRun: false }).why;
    const dry = incompleteText("folder_moved", false, { outputFolderMoved: true, dryRun: true }).why;
    expect(new Set([destination, own, dry]).size).toBe(3);
    expect(destination).toBe(t("ship.why.folder_moved"));
    expect(own).toBe(t("ship.why.deliveryFolderMoved"));
    expect(dry).toBe(t("ship.why.folderMovedDryRun"));
    // An answer that does not say is told as the destination's, the wider of the two.
    expect(incompleteText("folder_moved", false, {}).why).toBe(destination);
  });

  it("never says that no manifest was written where one went with the folder", () => {
    const text = incompleteText("folder_moved", false, { outputFolderMoved: true }).why;
    expect(text).not.toMatch(/no manifest/i);
    expect(text).toMatch(/moved with it/);
    expect(text).toMatch(/incomplete/);
  });
});

describe("names follow the chosen profile", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a profile switch asks again at once for every typed name under the new profile; the last rule's forms go meanwhile", async () => {
    const f = await withProfiles();
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    // Under the first profile, one form per field.
    f.normalise.answers.forEach((h, i) => h.resolve({ normalised: f.normalise.args[i].value.replace(/\s/g, "") }));
    await settle();
    f.c.setField("artist", "Björk Ölfusá");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    const under = f.normalise.last();
    expect(f.normalise.args[f.normalise.args.length - 1]).toEqual({ profile: "sony-music-atmos", field: "artist", value: "Björk Ölfusá" });
    under.resolve({ normalised: "bjrklfus" });
    await settle();
    expect(f.c.changedNames.map((n) => n.to)).toEqual(["bjrklfus"]);

    // A keystroke's request under the first profile is still out when the switch comes.
    f.c.setField("track_title", "Intro!");
    vi.advanceTimersByTime(NORMALISE_DELAY_MS);
    const stale = f.normalise.last();
    const before = f.normalise.args.length;
    f.c.selectProfile("umg-atmos");
    expect(f.c.preview("artist")).toBeNull();
    expect(f.c.changedNames).toEqual([]);
    const asked = f.normalise.args.slice(before);
    expect(asked.map((a) => a.field).sort()).toEqual(["artist", "product_title", "track_title"]);
    expect(asked.every((a) => a.profile === "umg-atmos")).toBe(true);
    stale.resolve({ normalised: "intro_old_rule" });
    const answers = f.normalise.answers.slice(before);
    asked.forEach((a, i) => answers[i].resolve({ normalised: a.field === "artist" ? "Bjrklfus" : a.value.replace(/\W/g, "") }));
    await settle();
    expect(f.c.preview("artist")).toBe("Bjrklfus");
    expect(f.c.preview("track_title")).toBe("Intro");
    expect(f.c.changedNames.map((n) => [n.field, n.to])).toEqual([
      ["artist", "Bjrklfus"],
      ["track_title", "Intro"],
    ]);
    // Nothing waits on a timer: the switch asked at once.
    const after = f.normalise.args.length;
    vi.advanceTimersByTime(NORMALISE_DELAY_MS * 2);
    expect(f.normalise.args.length).toBe(after);
  });
});

describe("a Ship stopped with Stop", () => {
  afterEach(() => setLang("en"));

  it.each([
    [true, "ship.stoppedTitle", "ship.stopped"],
    [false, "ship.stoppedDryRunTitle", "ship.stoppedDryRun"],
  ] as const)("write %s: the stopped card tells it, what was left, and Resume", async (write, title, why) => {
    const f = await planned();
    f.c.setWrite(write);
    void f.c.ship();
    void f.c.stop();
    f.execute.last().reject({ error: "ship cancelled: cancelled by caller at stage copying on /out/A/x.wav", kind: "cancelled" });
    await settle();
    expect(f.c.state).toMatchObject({ phase: "cancelled", error: null, resultDryRun: !write });
    expect(f.c.showResume).toBe(true);
    for (const lang of LANGUAGES) {
      setLang(lang.code);
      const text = stoppedText(f.c.state.resultDryRun);
      expect(text).toEqual({ title: t(title), why: t(why) });
      // It names the button to press, in the button's own words.
      expect(text.why, lang.code).toContain(t("ship.resumeButton"));
    }
  });
});

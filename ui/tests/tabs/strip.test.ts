import { describe, expect, it } from "vitest";
import {
  StripFlow,
  defaultOutput,
  displayName,
  keptList,
  refusalNotice,
  worstText,
  type StripEnv,
  type StripPlan,
  type StripResult,
} from "../../src/strip/flow";
import type { CheckOutcome } from "../../src/state/qc";
import { sizeChange } from "../../src/lib/sizes";
import { setLang } from "../../src/i18n";
import { Calls, held, settle, type Held } from "./fakes";

const SRC = "/music/Song.wav";

function frame() {
  let counter = 0;
  const state = { path: SRC as string | null, qc: true, analysis: true, dialogs: null as Held<void> | null };
  const plan = new Calls<string, StripPlan>();
  const write = new Calls<[string, string], StripResult>();
  const save = new Calls<{ title: string; defaultPath: string; filters: unknown[] }, string | null>();
  const checks: { path: string; opts: { reservation?: number; keepBatch?: boolean }; answer: Held<CheckOutcome> }[] = [];
  const env: StripEnv = {
    currentPath: () => state.path,
    qcVisible: () => state.qc,
    analysisShown: () => state.analysis,
    counter: { current: () => counter, next: () => ++counter },
    whenNoDialogs: () => state.dialogs?.promise ?? Promise.resolve(),
    checkFile: (path, opts) => {
      const answer = held<CheckOutcome>();
      checks.push({ path, opts, answer });
      // The frame's check: a reservation-less check moves the counter, and the file shown changes.
      if (opts.reservation === undefined) counter++;
      state.path = path;
      flow.unhide(path);
      return answer.promise;
    },
    saveDialog: save.fn,
    stripPlan: plan.fn,
    stripSilentObjects: (p, o) => write.fn([p, o]),
  };
  const flow = new StripFlow(env);
  return { flow, state, plan, write, save, checks, bump: () => counter++ };
}

const RESULT: StripResult = {
  removed_objects: [{}, {}],
  bytes_before: 1_239_999_999,
  bytes_after: 1_000_000_000,
  output: "/music/Song_nosilent.wav",
  kept: [],
};

function refusalNoticeIn(lang: Parameters<typeof setLang>[0], e: unknown) {
  setLang(lang);
  try {
    return refusalNotice(e);
  } finally {
    setLang("en");
  }
}

describe("strip texts", () => {
  it.each([
    ["/a/Song.wav", "/a/Song_nosilent.wav"],
    ["C:\\m\\Song.final.wav", "C:\\m\\Song.final_nosilent.wav"],
    ["/a.b/Song", "/a.b/Song_nosilent.wav"],
    ["Song", "Song_nosilent.wav"],
  ])("default output of %s is %s", (path, want) => {
    expect(defaultOutput(path)).toBe(want);
  });

  it.each([
    ["/x/A/Song.wav", null, "Song.wav"],
    ["/x/A/Song.wav", "/x/B/Other.wav", "Song.wav"],
    ["/x/A/Song.wav", "/x/B/Song.wav", "A/Song.wav"],
    ["C:\\x\\A\\Song.wav", "D:\\y\\B\\Song.wav", "A\\Song.wav"],
    ["/x/A/Song.wav", "/y/A/Song.wav", "/x/A/Song.wav"],
    ["//x//A//Song.wav", "/x/B/Song.wav", "A/Song.wav"],
  ])("display name of %s beside %s is %s", (path, current, want) => {
    expect(displayName(path, current)).toBe(want);
  });

  it.each([
    // A master that loses two objects: the change shows in the plan's unit.
    [25_375_539, 21_810_380, ["24.2\u00a0MiB", "20.8\u00a0MiB"]],
    [1_239_999_999, 1_000_000_000, ["1182.6\u00a0MiB", "953.7\u00a0MiB"]],
    // A change too small for the larger unit is told in a smaller one, not as no change.
    [1_048_576_000, 1_048_556_000, ["1024000.0\u00a0KiB", "1023980.5\u00a0KiB"]],
    [2_000, 1_999, ["2000\u00a0B", "1999\u00a0B"]],
    [900, 800, ["900\u00a0B", "800\u00a0B"]],
    [1_048_576, 1_048_576, ["1.0\u00a0MiB", "1.0\u00a0MiB"]],
  ])("sizes %d → %d read %j", (before, after, want) => {
    expect(sizeChange(before, after)).toEqual(want);
  });

  it("kept reasons, with the worst level's −100.0 guard", () => {
    expect([worstText(-62.44), worstText(-100), worstText(-100.04), worstText(-99.96), worstText(null)]).toEqual([
      "−62.4",
      "−100.0",
      "−100.04",
      "−99.96",
      "",
    ]);
    expect(
      keptList([
        { track: 3, kind: "linked" },
        { track: 5, kind: "level", worst_dbfs: -62.44 },
        { track: 6, kind: "sum", worst_dbfs: -70 },
        { track: 9, kind: "<b>new-kind</b>" },
      ]),
    ).toBe(
      "track 3 (linked to other objects), track 5 (−62.4 dBFS with its ADM gain), " +
        "track 6 (the quiet tracks together reach −70.0 dBFS), track 9 (<b>new-kind</b>)",
    );
  });
});

describe("strip flow", () => {
  it("plan, save dialog, write, then the new master is checked with a reservation and the inline notice", async () => {
    const f = frame();
    void f.flow.start();
    expect(f.flow.state).toMatchObject({ target: SRC, phase: "checking" });
    expect(f.plan.args).toEqual([SRC]);
    f.plan.last().resolve({ removable: [4, 5], kept: [] });
    await settle();
    expect(f.flow.state.phase).toBe("saving");
    expect(f.save.args[0]).toEqual({
      title: "Save the master without silent objects",
      defaultPath: "/music/Song_nosilent.wav",
      filters: [{ name: "ADM BWF", extensions: ["wav"] }],
    });
    f.save.last().resolve("/out/Song_clean.wav");
    await settle();
    expect(f.flow.state.phase).toBe("writing");
    expect(f.write.args).toEqual([[SRC, "/out/Song_clean.wav"]]);
    f.write.last().resolve({ ...RESULT, output: "/out/Song_clean.wav" });
    await settle();
    expect(f.flow.state.target).toBeNull();
    expect(f.checks).toHaveLength(1);
    expect(f.checks[0]).toMatchObject({ path: "/out/Song_clean.wav", opts: { reservation: 1, keepBatch: true } });
    const n = f.flow.state.notice!;
    expect(n).toMatchObject({ about: SRC, inline: "/out/Song_clean.wav", error: false });
    expect(n.text).toBe(
      "New master saved without 2 silent objects (1182.6\u00a0MiB → 953.7\u00a0MiB) and checked again below. The original file is unchanged.",
    );
    expect(f.flow.inline()).toBe(true);
    expect(f.flow.stripText()).toBeNull();

    // The check of the new master fails: the notice switches to its failed text where it shows.
    f.checks[0].answer.resolve("failed");
    await settle();
    expect(f.flow.state.notice?.saved?.checkFailed).toBe(true);
    f.state.analysis = false;
    expect(f.flow.stripText()).toBe(
      "Song.wav: New master saved without 2 silent objects (1182.6\u00a0MiB → 953.7\u00a0MiB): /out/Song_clean.wav. Checking it failed; open it again to retry. The original file is unchanged.",
    );
  });

  it("kept tracks are listed in the notice and the new master gets no button of its own", async () => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [4], kept: [{ track: 7, kind: "linked" }] });
    await settle();
    f.save.last().resolve(RESULT.output);
    await settle();
    f.write.last().resolve({ ...RESULT, kept: [{ track: 7, kind: "linked" }] });
    await settle();
    expect(f.flow.state.notice?.text).toMatch(/unchanged\. 1 flagged object was kept: track 7 \(linked to other objects\)\.$/);
    expect(f.flow.offered(RESULT.output)).toBe(false);
    expect(f.flow.offered(SRC)).toBe(true);
  });

  it("nothing removable: the button goes, the reasons show inline, no save dialog", async () => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [], kept: [{ track: 2, kind: "complex" }, { track: 3, kind: "diffuse", worst_dbfs: -48.26 }] });
    await settle();
    expect(f.save.args).toHaveLength(0);
    expect(f.flow.state).toMatchObject({ target: null, notice: { about: SRC, inline: SRC, error: false } });
    expect(f.flow.state.notice?.text).toBe(
      "None of the 2 flagged objects can be removed safely. Nothing was written: track 2 (not all zeros, and its ADM metadata goes beyond a plain gain), track 3 (up to −48.3 dBFS once a renderer decorrelates it (diffuse)).",
    );
    expect(f.flow.offered(SRC)).toBe(false);
    f.flow.unhide(SRC); // a new check of the file offers it again
    expect(f.flow.offered(SRC)).toBe(true);
  });

  it("a plan with nothing at all checks the file again and stops", async () => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [], kept: [] });
    await settle();
    expect(f.checks).toHaveLength(1);
    expect(f.checks[0]).toMatchObject({ path: SRC, opts: { keepBatch: true } });
    expect(f.checks[0].opts.reservation).toBeUndefined();
    expect(f.flow.state.target).toBeNull();
  });

  it("a cancelled save dialog ends silently and frees the button", async () => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [1], kept: [] });
    await settle();
    f.save.last().resolve(null);
    await settle();
    expect(f.flow.state).toMatchObject({ target: null, phase: null, notice: null });
    expect(f.write.args).toHaveLength(0);
  });

  it.each([
    ["another file was opened", (f: ReturnType<typeof frame>) => void (f.bump(), (f.state.path = "/other/Else.wav"))],
    ["the user went to another tab", (f: ReturnType<typeof frame>) => void (f.state.qc = false)],
    ["the result card was closed", (f: ReturnType<typeof frame>) => void (f.state.analysis = false)],
    ["the counter moved", (f: ReturnType<typeof frame>) => void f.bump()],
  ])("when %s during the plan, the flow stops without a notice", async (_what, move) => {
    const f = frame();
    void f.flow.start();
    move(f);
    f.plan.last().resolve({ removable: [1], kept: [{ track: 2, kind: "linked" }] });
    await settle();
    expect(f.save.args).toHaveLength(0);
    expect(f.flow.state).toMatchObject({ target: null, notice: null });
  });

  it("when the user moved on during the write, the saved notice goes to the strip with the away text", async () => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [1], kept: [] });
    await settle();
    f.save.last().resolve(RESULT.output);
    await settle();
    f.bump();
    f.state.path = "/other/B/Song.wav";
    f.write.last().resolve(RESULT);
    await settle();
    expect(f.checks).toHaveLength(0);
    expect(f.flow.inline()).toBe(false);
    expect(f.flow.stripText()).toBe(
      "music/Song.wav: New master saved without 2 silent objects (1182.6\u00a0MiB → 953.7\u00a0MiB): /music/Song_nosilent.wav. Open it to check it. The original file is unchanged.",
    );
  });

  it("waits for an open dialog before announcing", async () => {
    const f = frame();
    f.state.dialogs = held<void>();
    void f.flow.start();
    f.plan.last().resolve({ removable: [], kept: [{ track: 1, kind: "linked" }] });
    await settle();
    expect(f.flow.state.notice).toBeNull();
    f.state.dialogs.resolve();
    await settle();
    expect(f.flow.state.notice).not.toBeNull();
  });

  it("a rejected plan or write ends in an inline error notice with the back end's text", async () => {
    for (const failAt of ["plan", "write"]) {
      const f = frame();
      void f.flow.start();
      if (failAt === "plan") f.plan.last().reject("not an ADM BWF: <axml> missing");
      else {
        f.plan.last().resolve({ removable: [1], kept: [] });
        await settle();
        f.save.last().resolve("/out/x.wav");
        await settle();
        f.write.last().reject("refusing to replace /out/x.wav");
      }
      await settle();
      const want = failAt === "plan" ? "not an ADM BWF: <axml> missing" : "refusing to replace /out/x.wav";
      expect(f.flow.state).toMatchObject({
        target: null,
        notice: { about: SRC, inline: SRC, error: true, text: `Silent objects were not removed: ${want}` },
      });
    }
  });

  // Every refusal of the write a user can act on is told in the page's words in every language,
  // with the back end's line (the system call and its answer) kept as the tooltip; a refusal
  // without a kind keeps the back end's text after the page's lead-in.
  it.each([
    ["disk_full", "io error: No space left on device (os error 28)", "The volume is full"],
    ["read_only", "create /ro/x.wav: Read-only file system (os error 30)", "The volume is read-only"],
    ["permission", "cannot create a file in /locked: Permission denied (os error 13)", "You have no permission to write to that folder"],
    [
      "no_safe_rename",
      "the volume holding /cloud cannot publish a new file without risking an overwrite: it offers neither a rename that refuses to replace a file (renameat2 with RENAME_NOREPLACE: refused (os error 22)) nor hard links (link: refused (os error 30)); save the new master to a volume that offers either, such as a local disk",
      "This volume cannot save a file without risking replacing another",
    ],
    ["folder_moved", "the output folder /out was moved or replaced while the new master was written; no new master was saved", "The output folder was moved or replaced"],
    ["output_exists", "output appeared while writing: /out/x.wav (refusing to overwrite)", "A file of that name already exists"],
    ["source_changed", "the source master changed while it was being read; no new master was saved", "The master changed while it was being read"],
    ["io", "read /m/Song.wav: Input/output error (os error 5)", "A file could not be read or written"],
  ])("a %s refusal of the write is told in the page's words", async (kind, error, want) => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [1], kept: [] });
    await settle();
    f.save.last().resolve("/out/x.wav");
    await settle();
    f.write.last().reject({ error, kind });
    await settle();
    const n = f.flow.state.notice!;
    expect(n).toMatchObject({ about: SRC, inline: SRC, error: true, detail: error });
    expect(n.text).toBe(`Silent objects were not removed. ${want}${n.text.slice(`Silent objects were not removed. ${want}`.length)}`);
    expect(n.text).not.toContain(error);
    // In another language the whole notice is in that language: nothing of the back end's line.
    // The notice shown in English follows the switch itself, its detail kept.
    setLang("de");
    let de: { text: string; detail?: string };
    try {
      de = { text: n.text, detail: n.detail };
    } finally {
      setLang("en");
    }
    expect(de).toEqual(refusalNoticeIn("de", { error, kind }));
    expect(de.text.startsWith("Stille Objekte wurden nicht entfernt. ")).toBe(true);
    expect(de.text).not.toContain(error);
    expect(de.detail).toBe(error);
    expect(n.text.startsWith("Silent objects were not removed. ")).toBe(true);
  });

  it("a notice of nothing to remove follows a change of language", async () => {
    const f = frame();
    void f.flow.start();
    f.plan.last().resolve({ removable: [], kept: [{ track: 7, kind: "linked" }] });
    await settle();
    const nothing = f.flow.state.notice!;
    const en = nothing.text;
    setLang("ja");
    try {
      expect(nothing.text).not.toBe(en);
      expect(nothing.text).toMatch(/[\u3040-\u30ff]/);
    } finally {
      setLang("en");
    }
    expect(nothing.text).toBe(en);
  });

  it("a refusal of a kind the page does not know keeps the back end's text", () => {
    expect(refusalNotice({ error: "something new", kind: "a_new_kind" })).toEqual({ text: "Silent objects were not removed: something new" });
    expect(refusalNotice("no silent objects to remove")).toEqual({ text: "Silent objects were not removed: no silent objects to remove" });
  });

  it("starts once: without a current file or while a strip runs nothing happens", async () => {
    const f = frame();
    void f.flow.start();
    void f.flow.start();
    expect(f.plan.args).toHaveLength(1);
    const g = frame();
    g.state.path = null;
    await g.flow.start();
    expect(g.plan.args).toHaveLength(0);
  });
});

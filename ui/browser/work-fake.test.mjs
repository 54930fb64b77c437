// Controls that must do what they say and long work that must stay in the user's hands,
// against a scripted host: keyboard on the drop cards, Escape in Settings during the
// tutorial, Ship's stereo acknowledgement and dry run, batch progress and Stop, re-checks
// that keep what is shown, answers that never come, and one export at a time.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launch, shoot, withPage as withPageOf } from "./harness.mjs";
import { analysis, item } from "./fixtures.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, opts, fn);
const card = (page) => page.locator(".result");
const dialogCalls = async (host) => (await host.calls("plugin:dialog|open")).map((c) => c.args.options);
const countOf = (host, cmd) => host.calls(cmd).then((c) => c.length);

const rows = (spec = "apple-music", status = "Pass") => [
  { name: "One.wav", path: "/album/One.wav", analysis: analysis({ path: "/album/One.wav", report: { spec_id: spec, spec_name: spec, items: [item("Sample rate", status)] } }), error: null },
  { name: "Two.wav", path: "/album/Two.wav", analysis: analysis({ path: "/album/Two.wav" }), error: null },
];

describe("keyboard on the drop cards", () => {
  test("Enter and Space on a button inside a drop card open one dialog, of that button's kind", async () => {
    await withPage({ rules: { "plugin:dialog|open": { resolve: null } } }, async (host, page) => {
      const cases = [
        ["qc", "Choose file…", false],
        ["qc", "Open folder…", true],
        ["stereo", "Choose file…", false],
        ["album", "Choose folder…", true],
      ];
      for (const [tab, name, directory] of cases) {
        await page.getByRole("tab", { name: tab === "qc" ? "QC" : tab === "stereo" ? "Stereo" : "Album" }).click();
        const button = page.locator(`.${tab} .dropzone`).getByRole("button", { name, exact: true });
        for (const key of ["Enter", " "]) {
          await host.clearCalls();
          await button.focus();
          await page.keyboard.press(key);
          await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|open"));
          const opened = await dialogCalls(host);
          assert.equal(opened.length, 1, `${tab} ${name} ${JSON.stringify(key)}: ${JSON.stringify(opened)}`);
          assert.equal(!!opened[0].directory, directory, `${tab} ${name}`);
        }
      }
    });
  });
});

describe("tutorial and settings", () => {
  test("Escape closes Settings and leaves the first-start tutorial running", async () => {
    await withPage({ storage: { "tavik-qc-tour": null } }, async (host, page) => {
      const tour = page.locator(".tour-card");
      await tour.waitFor();
      await host.emit("menu", "settings");
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
      await tour.waitFor();
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tavik-qc-tour") ?? "null"));
      assert.notEqual(stored?.done, true);
      // A second Escape, with nothing else open, is the tutorial's own skip.
      await page.keyboard.press("Escape");
      await tour.waitFor({ state: "detached" });
    });
  });
});

const PROFILES = [{ id: "sony-music-atmos", display_name: "Sony Music", required_fields: ["artist", "product-title", "track-title"], stereo_evidence_required: true }];
const plan = (blocked = []) => ({
  profile: "sony-music-atmos",
  root: "Band_Night_Atmos",
  entries: [{ role: "admbwf", source: "/masters/Song.wav", dest: "Band_Night_Atmos/01_Intro.wav", bytes: 24_000_000 }],
  blocked,
  warnings: [],
  output: blocked.length ? "blocked" : "ready",
  overridable_by_allow_fail: false,
  resumable: false,
});
const STEREO_BLOCK = { kind: "no_stereo_evidence", display: "no stereo evidence", context: null };
const DRY_RESULT = {
  manifest_path: "/out/Band_Night_Atmos__ship/manifest.json",
  sha256sums_path: "/out/Band_Night_Atmos__ship/SHA256SUMS",
  delivery_note_path: "/out/Band_Night_Atmos__ship/DELIVERY_NOTE.md",
  status: "dry_run_only",
  manifest_status: "dry-run",
  wrote: false,
  resumable: false,
};

/** With a checked file: the Ship tab filled in, a destination chosen and the plan asked for. */
async function previewShip(page) {
  await page.getByRole("tab", { name: "Ship" }).click();
  const form = page.locator(".ship");
  await form.getByLabel("Artist").fill("Band");
  await form.getByLabel("Product title").fill("Night");
  await form.getByLabel("Track title").fill("Intro");
  // Each name asks for its normalised form 150 ms after it is typed, and the answer may add a
  // line under its field: the destination's button is pressed once the three are answered and
  // drawn, not while the lines above it push it down.
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "ship_normalise").length >= 3);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await form.locator('[data-tour="ship-dest"] button').click();
  await form.getByText("out", { exact: true }).waitFor();
  await form.getByRole("button", { name: "Preview delivery" }).click();
}

describe("Ship", () => {
  test("a plan's role in Japanese breaks at its spaces at 720 px, never inside a katakana word", async () => {
    const entries = [
      { role: "damf.atmos", source: "/masters/Song.atmos", dest: "Band_Night_Atmos/Song.atmos", bytes: 4_000 },
      { role: "damf.atmos.dbmd", source: "/masters/Song.atmos.metadata", dest: "Band_Night_Atmos/Song.atmos.metadata", bytes: 2_000 },
    ];
    const rules = {
      check_file: { resolve: analysis() },
      ship_profiles: { resolve: PROFILES },
      ship_plan: { resolve: { ...plan(), entries: [...plan().entries, ...entries] } },
      ship_normalise: { resolve: { normalised: "" } },
      "plugin:dialog|open": { resolve: "/out" },
    };
    await withPage({ rules, viewport: { width: 720, height: 560 } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      await previewShip(page);
      await page.locator(".entries tbody tr").nth(2).waitFor();
      await page.locator(".lang-select").selectOption("ja");
      await page.locator(".entries th", { hasText: "役割" }).waitFor();
      const cuts = await page.evaluate(() => {
        const found = [];
        for (const td of document.querySelectorAll(".entries tbody td:first-child")) {
          const text = td.firstChild;
          const top = (i) => {
            const r = document.createRange();
            r.setStart(text, i);
            r.setEnd(text, i + 1);
            return r.getBoundingClientRect().top;
          };
          for (let i = 1; i < text.data.length; i++) {
            const katakana = /[\u30a0-\u30ff]/;
            if (katakana.test(text.data[i - 1]) && katakana.test(text.data[i]) && top(i) > top(i - 1) + 2) found.push(text.data);
          }
        }
        return found;
      });
      assert.deepEqual(cuts, []);
      await shoot(page, "ship-plan-ja-720x560.png");
    });
  });

  test("ticking “No stereo evidence” re-plans with the acknowledgement and lets the dry run go", async () => {
    const rules = {
      check_file: { resolve: analysis() },
      ship_profiles: { resolve: PROFILES },
      ship_plan: [{ resolve: plan([STEREO_BLOCK]) }, { resolve: plan() }],
      ship_normalise: { resolve: { normalised: "" } },
      ship_execute: { resolve: DRY_RESULT },
      "plugin:dialog|open": { resolve: "/out" },
    };
    await withPage({ rules }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      await previewShip(page);
      const ship = page.locator(".ship");
      await ship.locator(".blocked").getByText("No stereo evidence. Re-run QC").waitFor();
      const dry = ship.getByRole("button", { name: "Dry-run" });
      assert.equal(await dry.isDisabled(), true);
      await ship.getByLabel("No stereo evidence").check();
      await ship.locator(".blocked").waitFor({ state: "detached" });
      await page.waitForFunction(() => !document.querySelector(".ship .ship-button")?.disabled);
      const plans = await host.calls("ship_plan");
      assert.deepEqual(plans.map((c) => c.args.noStereoAck), [false, true]);
      assert.equal(plans[1].args.args.stereo_ref, null);

      await dry.click();
      const done = ship.locator(".done-card");
      await done.getByText("Dry run finished. No audio was copied; only these sidecar files were written:").waitFor();
      assert.equal(await done.getByText("Delivery written").count(), 0);
      assert.equal(await done.getByRole("button", { name: "Verify" }).count(), 0);
      await done.getByText("Verify compares a written delivery with its manifest").waitFor();
      // The card speaks to a user: what the dry run found, the plan's title and the files'
      // roles in words, none of the back end's tags.
      // The tag tells what the sentence does not: a real Ship of this plan may follow.
      assert.equal(await done.locator(".tag").textContent(), "A real Ship may follow");
      await ship.getByRole("heading", { name: "Delivery plan" }).waitFor();
      assert.equal(await ship.locator(".plan .entries td").first().textContent(), "ADM BWF master");
      for (const raw of ["dry_run_only", "admbwf", "(dry-run)"]) assert.equal(await ship.getByText(raw).count(), 0, raw);
      const [exec] = await host.calls("ship_execute");
      assert.equal(exec.args.noStereoAck, true);
      assert.equal(exec.args.write, false);
      await ship.getByText("Preview writes nothing. Dry-run copies no audio").waitFor();
    });
  });

  test("Stop during a Ship: a card says it was stopped, what was left and to press Resume, which resumes; a new action takes the card away", async () => {
    const rules = {
      check_file: { resolve: analysis() },
      ship_profiles: { resolve: PROFILES },
      ship_plan: { resolve: plan() },
      ship_normalise: { resolve: { normalised: "" } },
      ship_execute: [{ hold: true }, { hold: true }],
      ship_cancel: { resolve: true },
      "plugin:dialog|open": { resolve: "/out" },
    };
    for (const [write, title, says] of [
      [true, "The delivery was stopped", "The files it had finished stay in the destination, and the manifest marks the delivery incomplete until it is finished. Press Resume to continue from where it stopped."],
      [false, "The dry run was stopped", "Nothing was written. Press Resume to run it again."],
    ]) {
      await withPage({ rules }, async (host, page) => {
        await host.drop("/masters/Song.wav");
        await card(page).waitFor();
        await previewShip(page);
        const ship = page.locator(".ship");
        await ship.locator(".plan").waitFor();
        if (write) await ship.getByLabel("Write to disk").check();
        await ship.locator(".ship-button").click();
        await ship.getByRole("button", { name: "Stop" }).click();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "ship_cancel"));
        await host.release("ship_execute", { reject: { error: "ship cancelled: cancelled by caller at stage copying on /out/Band_Night_Atmos/01_Intro.wav", kind: "cancelled" } });
        const stopped = ship.locator(".stopped-card");
        await stopped.getByRole("heading", { name: title }).waitFor();
        assert.equal(await stopped.locator("p").textContent(), says);
        assert.equal(await ship.locator(".error-card").count(), 0);
        await stopped.scrollIntoViewIfNeeded();
        await shoot(page, `ship-stopped-${write ? "write" : "dry"}-880x780.png`);
        await ship.getByRole("button", { name: "Resume" }).click();
        // Resumed: the card of the stop is gone while the run goes on.
        await stopped.waitFor({ state: "detached" });
        const execs = await host.calls("ship_execute");
        assert.deepEqual(execs.map((c) => c.args.resume), [false, true]);
      });
    }
  });

  test("ticking “No stereo evidence” keeps the box under the pointer while the plan is asked again and after it comes", async () => {
    const warned = { ...plan(), warnings: [{ display: "Track title was shortened" }, { display: "No ISRC given" }] };
    const rules = {
      check_file: { resolve: analysis() },
      ship_profiles: { resolve: PROFILES },
      ship_plan: [{ resolve: plan([STEREO_BLOCK]) }, { hold: true }],
      ship_normalise: { resolve: { normalised: "" } },
      "plugin:dialog|open": { resolve: "/out" },
    };
    for (const [w, h] of [[880, 780], [720, 560]]) {
      await withPage({ rules, viewport: { width: w, height: h } }, async (host, page) => {
        await host.drop("/masters/Song.wav");
        await card(page).waitFor();
        await previewShip(page);
        const ship = page.locator(".ship");
        await ship.locator(".blocked").waitFor();
        const box = ship.getByLabel("No stereo evidence");
        await box.evaluate((el) => el.scrollIntoView({ block: "center" }));
        const top = async () => (await box.boundingBox()).y;
        const before = await top();
        await box.check();
        // The plan on screen stays, marked as being replaced; the reason the tick waives leaves.
        await ship.locator('.plan.replacing[aria-busy="true"]').waitFor();
        await ship.locator(".blocked").waitFor({ state: "detached" });
        assert.ok(Math.abs((await top()) - before) < 1, `${w}×${h} while planning: ${before} → ${await top()}`);
        await host.release("ship_plan", { resolve: warned });
        await ship.getByText("No ISRC given").waitFor();
        assert.equal(await ship.locator(".plan.replacing").count(), 0);
        assert.ok(Math.abs((await top()) - before) < 1, `${w}×${h} with the new plan: ${before} → ${await top()}`);
        assert.equal(await box.isChecked(), true);
      });
    }
  });

  test("a field keeps its width when the preview of its normalised name comes beside it", async () => {
    const rules = { check_file: { resolve: analysis() }, ship_profiles: { resolve: PROFILES }, ship_normalise: { resolve: { normalised: "NightDriveDeluxeEdition" } } };
    for (const [w, h, lang] of [[880, 780, "en"], [720, 560, "en"], [720, 560, "ja"]]) {
      await withPage({ rules, viewport: { width: w, height: h } }, async (host, page) => {
        await host.drop("/masters/Song.wav");
        await card(page).waitFor();
        await page.getByRole("tab", { name: "Ship" }).click();
        await page.locator(".lang-select").selectOption(lang);
        const inputs = page.locator('.ship .form-row input[type="text"]:not([readonly])');
        const widths = () => inputs.evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().width)));
        const before = await widths();
        const title = inputs.nth(1);
        await title.fill("Night Drive (Deluxe Edition)");
        await page.locator(".ship .normalised").first().waitFor();
        assert.deepEqual(await widths(), before, `${w}×${h} ${lang}`);
        assert.equal(new Set(before).size, 1, `${w}×${h} ${lang}: fields of one width ${before}`);
        assert.equal(await page.locator(".ship .normalised").first().getAttribute("title"), "NightDriveDeluxeEdition");
      });
    }
  });

  test("the tutorial's Blocked step tells how to ship without stereo evidence", async () => {
    await withPage({ storage: { "tavik-qc-tour": '{"done":false,"step":26,"stepId":"ship-blockers"}' }, rules: { check_file: { resolve: analysis() } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      const body = page.locator(".tour-card");
      await body.getByText("Blocked and warnings").waitFor();
      await body.getByText("Tick “No stereo evidence” to ship under a profile").waitFor();
      assert.equal(await body.getByText("never waived here; go back and fix them").count(), 0);
    });
  });
});

describe("long work", () => {
  test("a batch shows files done of total; Stop before any file is done returns the drop zone", async () => {
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: { hold: true } } }, async (host, page) => {
      await host.drop("/album");
      await page.getByText("Analysing album…").waitFor();
      await host.emit("batch-progress", { done: 12, total: 300, current: "07 Song.wav" });
      await page.getByText("12 of 300 files · 07 Song.wav").waitFor();
      assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "4");
      await shoot(page, "work-batch-progress.png");
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Stopping…" }).waitFor();
      // The back end is told to stop that run, by the id the batch was started with.
      const [started] = await host.calls("batch_dir");
      assert.match(started.args.runId, /^qc-/);
      assert.deepEqual((await host.calls("check_cancel")).map((c) => c.args), [{ runId: started.args.runId }]);
      const left = (name) => ({ name, path: `/album/${name}`, analysis: null, error: "check cancelled", kind: "cancelled" });
      await host.release("batch_dir", { resolve: [left("One.wav"), left("Two.wav")] });
      await page.getByRole("heading", { name: "Drop an immersive master" }).waitFor();
      await page.getByText("Stopped before the check was finished; nothing of it is shown.").waitFor();
      assert.equal(await page.getByText("Batch · 2 files").count(), 0);
      assert.equal(await page.getByRole("alert").count(), 0);
    });
  });

  test("a check shows how much of the master it has read; Stop stops it in the back end, a newer drop stops the older", async () => {
    await withPage({ rules: { check_file: { hold: true } } }, async (host, page) => {
      await host.drop("/masters/Long.wav");
      await page.getByText("Analysing").first().waitFor();
      await host.emit("check-progress", { done_bytes: 1_500_000_000, total_bytes: 4_000_000_000 });
      await page.getByText("38%").waitFor();
      assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "38");
      await shoot(page, "work-check-progress.png");
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByText("Stopped before the check was finished; nothing of it is shown.").waitFor();
      const [first] = await host.calls("check_file");
      assert.deepEqual((await host.calls("check_cancel")).map((c) => c.args), [{ runId: first.args.runId }]);
      await host.release("check_file", { reject: { error: "check cancelled", kind: "cancelled" } });

      // A drop while a check runs: the older run is stopped, the newer is not.
      await host.clearCalls();
      await host.drop("/masters/A.wav");
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await host.drop("/masters/B.wav");
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "check_file").length === 2);
      const checks = await host.calls("check_file");
      assert.deepEqual(checks.map((c) => c.args.path), ["/masters/A.wav", "/masters/B.wav"]);
      assert.notEqual(checks[0].args.runId, checks[1].args.runId);
      assert.deepEqual((await host.calls("check_cancel")).map((c) => c.args), [{ runId: checks[0].args.runId }]);
      // An answer that comes in time stops nothing.
      await host.release("check_file", { reject: { error: "check cancelled", kind: "cancelled" } });
      await host.release("check_file", { resolve: analysis({ path: "/masters/B.wav" }) });
      await card(page).waitFor();
      assert.equal((await host.calls("check_cancel")).length, 1);
    });
  });

  test("a target change keeps the table until the new rows come; a failed re-run keeps it with the error", async () => {
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: [{ resolve: rows() }, { hold: true }] } }, async (host, page) => {
      await host.drop("/album");
      await page.getByText("Batch · 2 files").waitFor();
      await page.locator(".spec-select").selectOption("umg-atmos");
      await page.locator(".batch").getByText("Checking again…").waitFor();
      await host.emit("batch-progress", { done: 1, total: 2, current: "Two.wav" });
      await page.locator(".batch").getByText("1 of 2 files · Two.wav").waitFor();
      assert.equal(await page.locator(".batch-row").count(), 2);
      await host.release("batch_dir", { resolve: rows("umg-atmos", "Fail") });
      await page.locator(".batch-row.fail").waitFor();
      assert.equal(await page.getByText("Checking again…").count(), 0);

      await host.set("batch_dir", { reject: "read_dir /album: Permission denied" });
      await page.locator(".spec-select").selectOption("netflix-atmos");
      await page.getByRole("alert").filter({ hasText: "Checking again failed, so the last good result stays: read_dir /album: Permission denied" }).waitFor();
      assert.equal(await page.locator(".batch-row").count(), 2);
      assert.deepEqual((await host.calls("batch_dir")).map((c) => c.args.spec), ["apple-music", "umg-atmos", "netflix-atmos"]);
    });
  });

  test("a long silent check goes on while the back end answers; one whose back end is gone ends in an error; a new drop checks", async () => {
    // The back end answers the target list at start and is alive until the test says otherwise.
    await withPage({ clock: true, rules: { check_file: [{ hold: true }, { hold: true }, { hold: true }, { resolve: analysis({ path: "/m/Next.wav" }) }] } }, async (host, page) => {
      await host.drop("/m/Slow.wav");
      await page.getByText("Analysing Slow.wav…").waitFor();
      await page.clock.runFor(250_000);
      await page.getByText("Analysing Slow.wav…").waitFor();
      assert.equal(await page.getByRole("alert").count(), 0);
      await host.set("list_specs", { hold: true }); // the back end is gone from here on

      await host.drop("/m/Long.wav");
      await page.getByText("Analysing Long.wav…").waitFor();
      await host.emit("check-progress", { done_bytes: 512, total_bytes: 2048 });
      await page.getByText("25%").waitFor();
      await page.clock.runFor(100_000);
      await host.emit("check-progress", { done_bytes: 1024, total_bytes: 2048 });
      await page.clock.runFor(100_000);
      await page.getByText("Analysing Long.wav…").waitFor();
      await page.clock.runFor(31_000);
      await page.getByRole("alert").filter({ hasText: "No answer about Long.wav after 120 s, so the page stopped waiting." }).waitFor();
      await page.getByRole("heading", { name: "Drop an immersive master" }).waitFor();

      // A second lost one, then a drop that is answered.
      await host.drop("/m/Lost.wav");
      await page.getByText("Analysing Lost.wav…").waitFor();
      await page.clock.runFor(131_000);
      await page.getByRole("alert").filter({ hasText: "No answer about Lost.wav after 120 s" }).waitFor();
      await host.release("check_file", { resolve: analysis({ path: "/m/Long.wav" }) }); // very late: dropped
      await host.drop("/m/Next.wav");
      await page.locator(".head .file", { hasText: "Next.wav" }).waitFor();
      assert.equal(await page.locator(".head .file", { hasText: "Long.wav" }).count(), 0);
    });
  });

  test("a drop whose folder question is never answered says so, and the next drop is taken", async () => {
    await withPage({ clock: true, rules: { path_is_dir: [{ hold: true }, { resolve: false }], check_file: { resolve: analysis({ path: "/m/B.wav" }) } } }, async (host, page) => {
      await host.drop("/m/A.wav");
      await page.clock.runFor(10_500);
      await page.getByRole("alert").filter({ hasText: "No answer about A.wav after 10 s" }).waitFor();
      await host.drop("/m/B.wav");
      await page.locator(".head .file", { hasText: "B.wav" }).waitFor();
    });
  });

  test("Stereo gives up a measurement that never answers, and measures the next file", async () => {
    const measured = { file_name: "B.wav", integrated_lufs: null, loudness_range_lu: null, true_peak_dbtp: null, sample_peak_dbfs: null, basis_note: "", platforms: [] };
    await withPage({ clock: true, rules: { stereo_measure: [{ hold: true }, { resolve: measured }] } }, async (host, page) => {
      await page.getByRole("tab", { name: "Stereo" }).click();
      await host.drop("/st/A.wav");
      await page.getByText("A.wav · Measuring…").waitFor();
      await page.clock.runFor(121_000);
      await page.locator(".stereo").getByRole("alert").filter({ hasText: "No answer about A.wav after 120 s" }).waitFor();
      assert.equal(await page.getByText("Measuring…").count(), 0);
      await host.drop("/st/B.wav");
      await page.getByText("No measurable loudness (silent or too short).").waitFor();
    });
  });

  test("Export report runs once at a time and shows that it is busy", async () => {
    await withPage({ rules: { check_file: { resolve: analysis() }, export_report: { hold: true } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      const button = page.locator(".topbar .export");
      await button.click();
      await page.locator(".topbar .export[disabled]").waitFor();
      assert.equal(await button.getAttribute("aria-label"), "Exporting…");
      await button.click({ force: true });
      await host.emit("menu", "export-report");
      await host.release("export_report", { resolve: "/tmp/tavik-qc-0/tavik-qc-Song.html" });
      await page.locator(".topbar .export:not([disabled])").waitFor();
      // A second export started while the first ran would still be held now.
      assert.equal(await countOf(host, "export_report"), 1);
      assert.deepEqual((await host.calls("plugin:opener|open_path")).map((c) => c.args.path), ["/tmp/tavik-qc-0/tavik-qc-Song.html"]);
    });
  });
});

describe("re-checks and references", () => {
  test("a failed re-check keeps the last good card with the error on it and the report it was made with", async () => {
    const rules = {
      check_file: [{ resolve: analysis() }, { reject: "example.wav: Renderer report missing Dolby Atmos Renderer - Version" }],
      "plugin:dialog|open": { resolve: "/reports/bad.txt" },
    };
    await withPage({ rules }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      await page.getByRole("button", { name: "Import…" }).click();
      await card(page).getByRole("alert").filter({ hasText: "Checking again failed, so the last good result stays: example.wav: Renderer report missing" }).waitFor();
      await card(page).locator(".head .file", { hasText: "Song.wav" }).waitFor();
      await card(page).getByText("Internal QC measurement").waitFor();
      assert.equal(await page.getByRole("heading", { name: "Drop an immersive master" }).count(), 0);
      // The next export is of what is shown: no report.
      await host.set("export_report", { resolve: "/tmp/r.html" });
      await page.locator(".topbar .export").click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "export_report"));
      assert.equal((await host.calls("export_report"))[0].args.rendererReport, null);
    });
  });

  test("the stereo reference shows only on results made with it, and Clear removes it", async () => {
    const rules = {
      check_file: { resolve: analysis() },
      path_is_dir: { resolve: false },
      batch_dir: { resolve: rows() },
      "plugin:dialog|open": { resolve: "/refs/Song_stereo.wav" },
    };
    await withPage({ rules }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      const refRow = page.locator('[data-tour="qc-stereo"]');
      await refRow.getByRole("button", { name: "Choose…" }).click();
      await refRow.getByText("Song_stereo.wav").waitFor();
      assert.equal((await host.calls("check_file"))[1].args.stereoRef, "/refs/Song_stereo.wav");

      // A batch analyses without it: its rows do not claim it.
      await host.set("path_is_dir", { resolve: true });
      await host.drop("/album");
      await page.locator(".batch-row", { hasText: "One.wav" }).click();
      await refRow.getByText("No stereo reference").waitFor();
      await page.getByRole("button", { name: "‹ Back to folder" }).first().click();

      // Back on a single file it is sent and shown; Clear checks again without it.
      await host.set("path_is_dir", { resolve: false });
      await host.drop("/masters/Song.wav");
      await refRow.getByText("Song_stereo.wav").waitFor();
      await refRow.getByRole("button", { name: "Clear" }).click();
      await refRow.getByText("No stereo reference").waitFor();
      const checks = await host.calls("check_file");
      assert.deepEqual(checks.slice(-2).map((c) => c.args.stereoRef), ["/refs/Song_stereo.wav", null]);
      assert.equal(await refRow.getByRole("button", { name: "Clear" }).count(), 0);
    });
  });
});

describe("screenshots", () => {
  for (const colorScheme of ["light", "dark"]) {
    for (const [w, h] of [[880, 780], [720, 560]]) {
      test(`busy batch, re-check over the table, failed re-check card, Ship dry run (${colorScheme} ${w}×${h})`, async () => {
        const tag = `${colorScheme}-${w}`;
        const rules = {
          path_is_dir: { resolve: true },
          batch_dir: [{ hold: true }, { resolve: rows() }, { hold: true }],
          check_file: [{ resolve: analysis() }, { reject: "read_wav: not a RIFF/RF64 file" }],
          ship_profiles: { resolve: PROFILES },
          ship_plan: [{ resolve: plan([STEREO_BLOCK]) }, { resolve: plan() }],
          ship_normalise: { resolve: { normalised: "" } },
          ship_execute: { resolve: DRY_RESULT },
          "plugin:dialog|open": { resolve: "/out" },
        };
        await withPage({ rules, colorScheme, viewport: { width: w, height: h } }, async (host, page) => {
          await host.drop("/album");
          await host.emit("batch-progress", { done: 12, total: 300, current: "07 Song.wav" });
          await page.getByText("12 of 300 files · 07 Song.wav").waitFor();
          await shoot(page, `work-${tag}-01-batch-progress.png`);
          await page.getByRole("button", { name: "Stop" }).click();
          await page.getByRole("button", { name: "Stopping…" }).waitFor();
          await host.release("batch_dir", { resolve: [rows()[0], { ...rows()[1], analysis: null, error: "check cancelled", kind: "cancelled" }] });
          await page.getByText("Batch · 1 of 2 files · stopped").waitFor();
          await shoot(page, `work-${tag}-02-stopped.png`);

          await host.drop("/album");
          await page.getByText("Batch · 2 files").waitFor();
          await page.locator(".spec-select").selectOption("umg-atmos");
          await host.emit("batch-progress", { done: 1, total: 2, current: "Two.wav" });
          await page.locator(".batch").getByText("1 of 2 files · Two.wav").waitFor();
          await shoot(page, `work-${tag}-03-recheck-table.png`);

          await host.set("path_is_dir", { resolve: false });
          await host.drop("/masters/Song.wav");
          await card(page).waitFor();
          await page.locator(".spec-select").selectOption("apple-music");
          await card(page).getByRole("alert").waitFor();
          await shoot(page, `work-${tag}-04-recheck-failed.png`);

          await previewShip(page);
          const form = page.locator(".ship");
          await form.locator(".blocked").waitFor();
          await form.getByLabel("No stereo evidence").check();
          await page.waitForFunction(() => !document.querySelector(".ship .ship-button")?.disabled);
          await form.getByRole("button", { name: "Dry-run" }).click();
          await form.locator(".done-card").waitFor();
          await form.locator(".done-card").scrollIntoViewIfNeeded();
          await shoot(page, `work-${tag}-05-ship-dry-run.png`);
        });
      });
    }
  }
});

// The frame and the QC tab against a scripted host: supersession, dialogs, menu, theme,
// language, and the card's rows for files the real back end is not needed to show.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launch, SPECS, withPage as withPageOf } from "./harness.mjs";
import { analysis, item } from "./fixtures.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, opts, fn);

const card = (page) => page.locator(".result");
const verdict = (page) => page.locator(".head .pill");

// The arguments of a check or batch without the run id the page makes for each one.
const withoutRunId = ({ runId: _, ...args }) => args;

describe("checking", () => {
  test("a second drop during a running check discards the first answer and busy follows the second", async () => {
    await withPage({ rules: { check_file: { hold: true } } }, async (host, page) => {
      await host.emit("drag-enter", { paths: ["/masters/First.wav"] });
      await page.locator(".qc .dropzone.over").waitFor();
      await host.emit("drag-leave");
      await page.locator(".qc .dropzone:not(.over)").waitFor();
      await host.drop("/masters/First.wav", "/masters/Ignored.wav");
      await page.getByText("Analysing First.wav…").waitFor();
      await host.drop("/masters/Second.wav");
      await page.getByText("Analysing Second.wav…").waitFor();

      // The stale answer shows nothing and leaves the newer check busy: every card drawn is
      // recorded, and once the second answer's card stands the first's has been handled.
      await page.evaluate(() => {
        window.__cards = [];
        new MutationObserver(() => {
          for (const el of document.querySelectorAll(".result .head .file")) window.__cards.push(el.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await host.release("check_file", { resolve: analysis({ path: "/masters/First.wav" }) });
      await page.getByText("Analysing Second.wav…").waitFor();
      await host.release("check_file", { resolve: analysis({ path: "/masters/Second.wav" }) });
      await page.locator(".head .file", { hasText: "Second.wav" }).waitFor();
      assert.deepEqual([...new Set(await page.evaluate(() => window.__cards))].filter((f) => !f.includes("Second.wav")), []);

      const checks = await host.calls("check_file");
      assert.deepEqual(
        checks.map((c) => withoutRunId(c.args)),
        [
          { path: "/masters/First.wav", spec: "apple-music", stereoRef: null, rendererReport: null },
          { path: "/masters/Second.wav", spec: "apple-music", stereoRef: null, rendererReport: null },
        ],
      );
      // Each check is its own run, and the second drop stopped the first.
      assert.notEqual(checks[0].args.runId, checks[1].args.runId);
      assert.deepEqual((await host.calls("check_cancel")).map((c) => c.args), [{ runId: checks[0].args.runId }]);
      assert.deepEqual(
        (await host.calls("path_is_dir")).map((c) => c.args),
        [{ path: "/masters/First.wav" }, { path: "/masters/Second.wav" }],
      );
    });
  });

  test("a stale rejection is dropped without a message; a current one shows in the drop zone", async () => {
    await withPage({ rules: { check_file: { hold: true } } }, async (host, page) => {
      await host.drop("/m/A.wav");
      await page.getByText("Analysing A.wav…").waitFor();
      await host.drop("/m/B.wav");
      await page.getByText("Analysing B.wav…").waitFor();
      await host.release("check_file", { reject: "stale failure" });
      await host.release("check_file", { reject: 'read_wav: <b>not</b> a "WAV"' });
      await page.getByRole("alert").waitFor();
      assert.equal(await page.getByRole("alert").textContent(), 'read_wav: <b>not</b> a "WAV"');
      assert.equal(await page.getByText("stale failure").count(), 0);
      assert.equal(await page.locator(".dropzone b").count(), 0);
      await page.getByRole("heading", { name: "Drop an immersive master" }).waitFor();
    });
  });

  test("an answer that is not an analysis is a failed check, not a broken page", async () => {
    await withPage({ rules: { check_file: [{ resolve: {} }, { resolve: null }, { resolve: analysis() }] } }, async (host, page) => {
      await host.drop("/m/Odd.wav");
      await page.getByRole("alert").filter({ hasText: "check_file: the answer is not an analysis of Odd.wav" }).waitFor();
      await host.drop("/m/Null.wav");
      await page.getByRole("alert").filter({ hasText: "not an analysis of Null.wav" }).waitFor();
      await host.drop("/m/Song.wav");
      await card(page).waitFor();
    });
  });

  test("a spec change checks the shown file again; with a batch shown it re-runs the batch on the first row's folder", async () => {
    const rows = [
      { name: "bad.wav", path: null, analysis: null, error: "unreadable" },
      { name: "One.wav", path: "/album/One.wav", analysis: analysis({ path: "/album/One.wav" }), error: null },
    ];
    await withPage({ rules: { check_file: { resolve: analysis() }, batch_dir: { resolve: rows } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      await page.locator(".spec-select").selectOption("netflix-atmos");
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "check_file").length === 2);
      assert.deepEqual((await host.calls("check_file"))[1].args.spec, "netflix-atmos");

      await host.set("path_is_dir", { resolve: true });
      await host.drop("/album");
      await page.getByText("Batch · 2 files").waitFor();
      await page.locator(".spec-select").selectOption("umg-atmos");
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "batch_dir").length === 2);
      assert.deepEqual((await host.calls("batch_dir")).map((c) => withoutRunId(c.args)), [
        { dir: "/album", spec: "netflix-atmos" },
        { dir: "/album", spec: "umg-atmos" },
      ]);
    });
  });

  test("the spec select groups targets as music, film and Eclipsa, sorted by name, keeping apple-music", async () => {
    await withPage({}, async (_host, page) => {
      const groups = await page.locator(".spec-select optgroup").evaluateAll((gs) =>
        gs.map((g) => [g.label, [...g.querySelectorAll("option")].map((o) => o.value)]),
      );
      assert.deepEqual(groups, [
        ["Music", ["amazon-music", "apple-music", "umg-atmos"]],
        ["Film & TV", ["netflix-atmos"]],
        ["Eclipsa Audio", ["iamf-base"]],
      ]);
      assert.equal(await page.locator(".spec-select").inputValue(), "apple-music");
    });
  });

  test("a failing target list shows its error; drops are still taken", async () => {
    await withPage({ rules: { list_specs: { reject: "no targets" }, check_file: { resolve: analysis() } } }, async (host, page) => {
      await page.getByRole("alert").filter({ hasText: "no targets" }).waitFor();
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
    });
  });
});

describe("dialogs, export and menu", () => {
  test("the stereo reference and renderer report are taken from their dialogs and re-check the file", async () => {
    const rules = {
      check_file: { resolve: analysis() },
      "plugin:dialog|open": [
        { resolve: "/refs/Song stereo.wav" },
        { resolve: "/refs/summary.txt" },
        { resolve: "/refs/summary 2.txt" },
      ],
    };
    await withPage({ rules }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      await page.locator('[data-tour="qc-stereo"] button').click();
      await page.getByText("Song stereo.wav").waitFor();
      await page.getByRole("button", { name: "Import…" }).click();
      await page.getByText("summary.txt").waitFor();
      await page.getByRole("button", { name: "Use internal QC" }).click();
      await page.getByText("Internal QC measurement").waitFor();
      // Another file keeps the stereo reference and drops the Renderer report.
      await page.getByRole("button", { name: "Import…" }).click();
      await page.getByText("summary 2.txt").waitFor();
      await host.drop("/masters/Other.wav");
      await page.locator(".head .file", { hasText: "Other.wav" }).waitFor();
      const checks = (await host.calls("check_file")).map((c) => [c.args.path, c.args.stereoRef, c.args.rendererReport]);
      assert.deepEqual(checks, [
        ["/masters/Song.wav", null, null],
        ["/masters/Song.wav", "/refs/Song stereo.wav", null],
        ["/masters/Song.wav", "/refs/Song stereo.wav", "/refs/summary.txt"],
        ["/masters/Song.wav", "/refs/Song stereo.wav", null],
        ["/masters/Song.wav", "/refs/Song stereo.wav", "/refs/summary 2.txt"],
        ["/masters/Other.wav", "/refs/Song stereo.wav", null],
      ]);
      const dialogs = await host.calls("plugin:dialog|open");
      assert.deepEqual(dialogs.slice(0, 2).map((d) => d.args.options), [
        { multiple: false, directory: false, filters: [{ name: "WAV", extensions: ["wav", "bwf", "w64"] }], title: "Choose file" },
        { multiple: false, directory: false, filters: [{ name: "Renderer summary", extensions: ["txt"] }], title: "Choose file" },
      ]);
    });
  });

  test("a reference chosen after the user moved on is not taken", async () => {
    await withPage({ rules: { check_file: { resolve: analysis() }, "plugin:dialog|open": { hold: true } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await card(page).waitFor();
      await page.locator('[data-tour="qc-stereo"] button').click();
      await host.emit("menu", "home");
      await page.getByRole("heading", { name: "Drop an immersive master" }).waitFor();
      await host.release("plugin:dialog|open", { resolve: "/refs/late.wav" });
      // The next drop's card stands only after the late answer was handled.
      await host.drop("/masters/Other.wav");
      await page.locator(".head .file", { hasText: "Other.wav" }).waitFor();
      assert.deepEqual(
        (await host.calls("check_file")).map((c) => [c.args.path, c.args.stereoRef]),
        [
          ["/masters/Song.wav", null],
          ["/masters/Other.wav", null],
        ],
      );
    });
  });

  test("export answers a path that the opener is given; a failing export shows on the card", async () => {
    await withPage(
      { rules: { check_file: { resolve: analysis() }, export_report: [{ resolve: "/tmp/tavik-qc-Song.html" }, { reject: "disk full" }] } },
      async (host, page) => {
        assert.equal(await page.getByRole("button", { name: "Export report" }).count(), 0);
        await host.drop("/masters/Song.wav");
        await card(page).waitFor();
        await page.getByRole("button", { name: "Export report" }).click();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:opener|open_path"));
        assert.deepEqual((await host.calls("export_report"))[0].args, {
          path: "/masters/Song.wav",
          spec: "apple-music",
          stereoRef: null,
          rendererReport: null,
        });
        assert.deepEqual((await host.calls("plugin:opener|open_path"))[0].args, { path: "/tmp/tavik-qc-Song.html" });
        await host.emit("menu", "export-report");
        await card(page).getByRole("alert").filter({ hasText: "disk full" }).waitFor();
      },
    );
  });

  test("menu items open the file dialog with the deliverable filter, go home and toggle the theme", async () => {
    await withPage({ rules: { check_file: { resolve: analysis() }, "plugin:dialog|open": { resolve: "/m/Menu.wav" } } }, async (host, page) => {
      await host.emit("menu", "open-file");
      await page.locator(".head .file", { hasText: "Menu.wav" }).waitFor();
      assert.deepEqual((await host.calls("plugin:dialog|open"))[0].args.options, {
        multiple: false,
        directory: false,
        filters: [{ name: "Atmos / Eclipsa deliverable", extensions: ["wav", "bwf", "w64", "mp4", "m4a", "iamf"] }],
        title: "Choose file",
      });
      await host.emit("menu", "home");
      await page.getByRole("heading", { name: "Drop an immersive master" }).waitFor();
      await host.emit("menu", "toggle-theme");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      await host.emit("menu", "no-such-item");
      await host.emit("menu", { id: "home" });
    });
  });

  test("a folder drop runs a batch; a row opens and goes back to the batch", async () => {
    const rows = [
      { name: "One.wav", path: "/album/One.wav", analysis: analysis({ path: "/album/One.wav" }), error: null },
      { name: "<i>Broken</i>.wav", path: "/album/<i>Broken</i>.wav", analysis: null, error: "read_wav: <script>x</script>" },
      { name: "Empty.wav", path: "/album/Empty.wav", analysis: null, error: null },
    ];
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: rows } } }, async (host, page) => {
      await host.drop("/album");
      await page.getByText("Batch · 3 files").waitFor();
      // A file that could not be read is counted as such, apart from the failed checks, and
      // its row's pill says so in the count line's words, in the failure's colour.
      assert.equal(await page.locator(".summary").textContent(), "0 pass · 1 warn · 0 fail · 2 could not be read");
      assert.deepEqual(await page.locator(".batch-row .pill").allTextContents(), ["WARN", "could not be read", "could not be read"]);
      assert.equal(await page.locator(".batch-row .pill.fail").count(), 2);
      await page.getByText("read_wav: <script>x</script>").waitFor();
      await page.getByText("<i>Broken</i>.wav").click(); // a failed row cannot be opened
      assert.equal(await card(page).count(), 0);
      await page.locator(".batch-row", { hasText: "One.wav" }).click();
      await card(page).waitFor();
      await page.getByRole("button", { name: "‹ Back to folder" }).first().click();
      await page.getByText("Batch · 3 files").waitFor();
      assert.equal((await host.calls("check_file")).length, 0);
      // The batch is exported by its folder.
      await page.getByRole("button", { name: "Export report" }).click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "export_batch_report"));
      assert.deepEqual((await host.calls("export_batch_report"))[0].args, { dir: "/album", spec: "apple-music", partial: false });

      // A standing in words fits its row at the narrowest window: at most two lines, so every
      // row stays as high as the others; in Chinese, Japanese and Korean a single line.
      await page.setViewportSize({ width: 720, height: 560 });
      for (const lang of ["en", "es", "de", "fr", "ja", "ko", "zh"]) {
        await page.locator(".lang-select").selectOption(lang);
        const rows = await page.locator(".batch-row").evaluateAll((trs) => trs.map((tr) => Math.round(tr.getBoundingClientRect().height)));
        assert.equal(new Set(rows).size, 1, `${lang}: row heights ${rows}`);
        const pills = await page.locator(".batch-row .pill.standing").evaluateAll((ps) => ps.map((p) => p.getClientRects()[0].height));
        const lines = pills.map((h) => Math.round(h / 15));
        assert.ok(lines.every((n) => n <= (["ja", "ko", "zh"].includes(lang) ? 1 : 2)), `${lang}: pill heights ${pills}`);
      }
      await page.locator(".lang-select").selectOption("en");
    });
  });

  test("a drop while the Stereo tab is visible is handed over instead of checked", async () => {
    await withPage({ rules: { stereo_measure: { hold: true } } }, async (host, page) => {
      await page.getByRole("tab", { name: "Stereo" }).click();
      await host.drop("/album");
      await page.locator(".stereo").getByText("album · Measuring…").waitFor();
      assert.equal((await host.calls("path_is_dir")).length, 0);
      assert.equal((await host.calls("check_file")).length, 0);
    });
  });
});

describe("theme and language", () => {
  test("theme and language switch relabel the page without a reload and resend the menu labels", async () => {
    await withPage({ storage: { "tavik-qc-lang": "zh-Hans" } }, async (host, page) => {
      assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-Hans");
      await page.locator(".lang-select").selectOption("en");
      assert.equal(await page.evaluate(() => localStorage.getItem("tavik-qc-lang")), "en");

      await page.evaluate(() => (window.__marker = 1));
      await page.locator(".lang-select").selectOption("de");
      await page.getByRole("heading", { name: "Immersiven Master hier ablegen" }).waitFor();
      await page.getByRole("tab", { name: "Lieferung" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");

      const menus = await host.calls("apply_menu");
      assert.equal(menus.length, 3); // start-up, then once per change
      const labels = menus[2].args.labels;
      assert.equal(Object.keys(labels).length, 15);
      assert.equal(labels.file, "Datei");
      assert.equal(labels.report_problem, "Problem melden…");

      await page.locator(".lang-select").selectOption("en");
      await page.getByRole("heading", { name: "Drop an immersive master" }).waitFor();
      assert.equal((await host.calls("apply_menu"))[3].args.labels.file, "File");

      const toggle = page.getByRole("button", { name: "Toggle light or dark theme" });
      await toggle.click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      assert.equal(await page.evaluate(() => localStorage.getItem("tavik-qc-theme")), "dark");
      const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await toggle.click();
      const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(dark, "rgb(13, 14, 17)");
      assert.equal(light, "rgb(238, 241, 241)");
      assert.equal(await page.evaluate(() => window.__marker), 1, "no reload");
    });
  });

  test("a dark system with no stored theme starts dark, and the toggle stores light", async () => {
    await withPage({ colorScheme: "dark" }, async (_host, page) => {
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), undefined);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(13, 14, 17)");
      await page.getByRole("button", { name: "Toggle light or dark theme" }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem("tavik-qc-theme")), "light");
    });
  });
});

describe("result card", () => {
  async function show(a, opts = {}) {
    let result;
    await withPage({ ...opts, rules: { check_file: { resolve: a }, ...(opts.rules ?? {}) } }, async (host, page) => {
      await host.drop(a.probe.path);
      await card(page).waitFor();
      result = await opts.inspect(host, page);
    });
    return result;
  }

  test("a report of Skip rows and passing naming rows reads INCOMPLETE", async () => {
    const report = {
      spec_id: "apple-music",
      spec_name: "Apple Music",
      items: [item("File naming", "Pass"), item("DAMF package", "Pass"), item("Sample rate", "Skip", { note: "not analyzed" })],
    };
    await show(analysis({ report }), {
      inspect: async (_h, page) => {
        assert.equal(await verdict(page).textContent(), "INCOMPLETE");
        assert.deepEqual(await page.locator(".check-table .pill").allTextContents(), ["PASS", "PASS", "n/a"]);
        await page.locator(".check-table tr.note", { hasText: "not analyzed" }).waitFor();
      },
    });
  });

  test("the facts, meters and trims read from the analysis", async () => {
    const a = analysis({
      probe: {
        dbmd: {
          dialnorm_db: -31,
          atmos_trims: { all_automatic: false, blocks: [{ mode: "automatic" }, { mode: "manual", layout: null, surround_db: -3, height_db: null }] },
        },
        sample_rate: 0,
        bits_per_sample: null,
        duration_secs: null,
      },
      loudness: { basis: "render-5.1-bed", true_peak_dbtp: -0.96, loudness_range_lu: null },
      authenticity: {
        score: 82.4, verdict: "likely-discrete", height_coherence: 0.123, overhead_redundancy: 0.5, envelope_similarity: 0.25,
        comb_term: 0.111, comb_prominence: 1.234, comb_delay_ms: 2.25, object_static_ratio: 0.5,
      },
    });
    await show(a, {
      inspect: async (_h, page) => {
        const facts = await page.locator(".result > .facts .fact").evaluateAll((fs) => fs.map((f) => f.innerText.replace(/\n/g, ": ")));
        assert.deepEqual(facts, [
          "Format: PCM WAV 24-bit",
          "Channels: 12",
          "Sample rate: n/a",
          "Bit depth: n/a",
          "Duration: n/a",
          "ADM: 10 bed · 2 obj (dynamic)",
        ]);
        const meters = await page.locator(".meter").evaluateAll((ms) => ms.map((m) => m.innerText.replace(/\n/g, ": ")));
        assert.deepEqual(meters, [
          "Integrated: −16.0 LUFS",
          "True Peak: −1.0 dBTP",
          "Loudness Range: n/a",
          "Dialnorm: −31 dB",
          "slot 2: S −3.00 / H n/a dB",
        ]);
        await page.getByText("TAVIK 5.1 bed", { exact: true }).waitFor();
        await page.getByText("Likely discrete").waitFor();
        assert.equal(await page.locator(".auth [title]").getAttribute("title"), "comb prominence 1.23 · delay 2.3 ms");
        await page.getByText("50%").waitFor();
      },
    });
  });

  for (const [name, probe, expect] of [
    [
      "a plain stereo WAV is stamped not Atmos, with its banner and no object panel",
      { container: "wav", has_chna: false, has_axml: false, objects: [], trajectory: null, format: "PCM WAV 16-bit" },
      { stamp: "Not an Atmos Master", banner: "Not an ADM BWF", noObjects: 0, stereoRow: 1 },
    ],
    [
      "an MP4 is stamped not a deliverable master, with its banner",
      { container: "mp4", has_chna: false, has_axml: false, objects: [], trajectory: null, format: "MP4 ec-3" },
      { stamp: "Not a Deliverable Master", banner: "Coded Atmos · MP4", noObjects: 1, stereoRow: 1 },
    ],
    [
      "an IAMF file shows its summary, no stereo row and no object panel",
      {
        container: "iamf", has_chna: false, has_axml: false, objects: [], trajectory: null, format: "IAMF",
        iamf: { primary_profile: 1, audio_elements: [{ layers: [{ label: "Stereo" }, { label: "7.1.4" }] }] },
      },
      { stamp: null, banner: null, noObjects: 0, stereoRow: 0, iamf: "Base · 7.1.4" },
    ],
  ]) {
    test(name, async () => {
      await show(analysis({ path: "/m/file.x", probe }), {
        inspect: async (_h, page) => {
          if (expect.stamp) {
            const stamp = page.locator(".stamp");
            assert.equal(await stamp.count(), 1);
            assert.equal(await stamp.textContent(), expect.stamp);
            assert.equal(await stamp.locator("b").textContent(), expect.stamp.replace(/^Not an? /, ""));
          } else assert.equal(await page.locator(".stamp").count(), 0);
          if (expect.banner) await page.locator(".banner strong", { hasText: expect.banner }).waitFor();
          assert.equal(await page.getByText("No ADM objects in this file").count(), expect.noObjects);
          assert.equal(await page.locator('[data-tour="qc-stereo"]').count(), expect.stereoRow);
          if (expect.iamf) await page.locator(".fact", { hasText: expect.iamf }).waitFor();
        },
      });
    });
  }

  for (const [name, loudness, title, body] of [
    ["an unavailable basis with numbers warns that they are source-bed values", { basis: "unavailable", basis_error: "bad axml" }, "Loudness basis unavailable", "source-bed values only - bad axml."],
    ["an unavailable basis without numbers says loudness was not measured", { basis: "unavailable", integrated_lufs: null, true_peak_dbtp: null }, "Loudness not measured", "could not run. True Peak"],
  ]) {
    test(name, async () => {
      await show(analysis({ loudness }), {
        inspect: async (_h, page) => {
          const banner = page.locator(".banner", { hasText: title });
          await banner.waitFor();
          assert.match(await banner.textContent(), new RegExp(body.replace(/[.]/g, "\\.")));
        },
      });
    });
  }

  test("the object map plays one pass in twelve seconds and the slider stops it", async () => {
    await show(analysis({ probe: { anomalies: [{ track_index: 11 }] } }), {
      clock: true,
      inspect: async (_h, page) => {
        const title = await page.locator(".objmap .card-title").textContent();
        assert.equal(title, "Object positions · 2 · 1 static · 1 moving · 1 with height");
        // The object with a position anomaly is drawn in the warning style.
        assert.deepEqual(await page.locator(".room").first().locator("circle.dot").evaluateAll((ds) => ds.map((d) => d.classList.contains("warn"))), [true, false]);
        const time = page.locator(".playback .time");
        assert.equal(await time.textContent(), "0:00 / 4:00");
        const dot = page.locator(".room").first().locator("circle.dot").nth(1);
        assert.match(await dot.locator("title").textContent(), /^#12 Pad\n\[−1\.00, −1\.00, 1\.00\]$/);
        // The installed clock runs on its own until paused.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await page.getByRole("button", { name: "Play" }).click();
        await page.clock.runFor(6000);
        assert.equal(await time.textContent(), "2:00 / 4:00");
        assert.match(await dot.locator("title").textContent(), /\[1\.00, 1\.00, 0\.00\]$/);
        await page.clock.runFor(7000); // wraps past the end
        assert.equal(await time.textContent(), "0:20 / 4:00");
        await page.locator(".playback input").fill("60");
        await page.getByRole("button", { name: "Play" }).waitFor();
        await page.clock.runFor(3000);
        assert.equal(await time.textContent(), "1:00 / 4:00");
      },
    });
  });
});

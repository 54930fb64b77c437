// Reading and using the results: contrast in both themes and over a picture, selectable
// values, tables that read as tables, keyboard and screen-reader names, and the batch list
// keeping its place.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launch, shoot, withPage as withPageOf } from "./harness.mjs";
import { analysis, item } from "./fixtures.mjs";
import { jpegBytes } from "./tab-fixtures.mjs";
import { brokenWords, contrastFaults, runningAnimations } from "./page-checks.mjs";

let browser;
let picture;
before(async () => {
  browser = await launch();
  picture = [...(await jpegBytes(browser, { width: 320, height: 200 }))];
});
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, opts, fn);

const CALIBRATION = "Measured on the 7.1.4 render; calibrated against the reference renderer within 0.1 dB.";

/** A card with every status, a shared note, banners and an inconclusive authenticity result. */
function fullAnalysis(path = "/masters/Song.wav") {
  return analysis({
    path,
    authenticity: {
      score: 47,
      verdict: "inconclusive",
      height_coherence: 0.41,
      overhead_redundancy: 0.2,
      envelope_similarity: 0.77,
      comb_term: 0.1,
      comb_prominence: 10.24,
      comb_delay_ms: 0.1,
      object_static_ratio: 0.75,
    },
    loudness: { basis: "source-bed", basis_error: "render failed" },
    report: {
      spec_id: "apple-music",
      spec_name: "Apple Music",
      items: [
        item("Sample rate", "Pass"),
        item("True peak", "Warn", { note: CALIBRATION }),
        item("Integrated loudness", "Fail", { note: CALIBRATION }),
        item("Channel count", "Skip"),
      ],
    },
  });
}

function batchRows(n) {
  return Array.from({ length: n }, (_, i) => {
    const name = `${String(i + 1).padStart(2, "0")}_example_master_with_a_long_name.wav`;
    return i % 7 === 3
      ? { name, path: `/album/${name}`, analysis: null, error: "parse WAV container: not a RIFF/RF64 file" }
      : { name, path: `/album/${name}`, analysis: analysis({ path: `/album/${name}` }), error: null };
  });
}

describe("contrast", () => {
  for (const theme of ["light", "dark"]) {
    test(`every text of the result card, the batch and the drop zone meets AA (${theme})`, async () => {
      await withPage(
        {
          storage: { "tavik-qc-theme": theme },
          rules: {
            check_file: [{ resolve: fullAnalysis() }, { reject: "read_wav: the file is empty (0 bytes)" }],
            path_is_dir: [{ resolve: false }, { resolve: false }, { resolve: true }],
            batch_dir: { resolve: batchRows(8) },
          },
        },
        async (host, page) => {
          assert.deepEqual(await contrastFaults(page), [], "start page");
          await host.drop("/masters/Song.wav");
          await page.locator(".result").waitFor();
          assert.deepEqual(await contrastFaults(page), [], "result card");
          await host.drop("/masters/Empty.wav");
          await page.getByRole("alert").waitFor();
          assert.deepEqual(await contrastFaults(page), [], "drop zone with an error");
          await host.drop("/album");
          await page.locator(".batch-table").waitFor();
          assert.deepEqual(await contrastFaults(page), [], "batch");
        },
      );
    });

    test(`with a picture at "Vivid" nothing that holds text lies bare over it (${theme})`, async () => {
      await withPage(
        {
          storage: { "tavik-qc-theme": theme, "tavik-qc-bg-strength": "vivid" },
          rules: { background_get: { resolve: picture }, check_file: { resolve: fullAnalysis() } },
        },
        async (host, page) => {
          await page.locator(".app[data-custom-bg]").waitFor();
          assert.deepEqual(await contrastFaults(page), [], "start page");
          await host.drop("/masters/Song.wav");
          await page.locator(".result").waitFor();
          assert.deepEqual(await contrastFaults(page), [], "result card");
          for (const tab of ["Encode", "Ship", "Stereo", "Album"]) {
            await page.getByRole("tab", { name: tab }).click();
            assert.deepEqual(await contrastFaults(page), [], tab);
          }
        },
      );
    });
  }
});

describe("selection", () => {
  test("values, names, paths and error texts can be selected; controls are not", async () => {
    await withPage({ rules: { check_file: { resolve: fullAnalysis() } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await page.locator(".result").waitFor();
      const selectable = (sel) => page.locator(sel).first().evaluate((el) => getComputedStyle(el).userSelect);
      for (const sel of [".head .file", ".meter .value", ".fact .value", ".check-table td.actual", ".row-line .value", ".auth .fact .value"]) {
        assert.notEqual(await selectable(sel), "none", sel);
      }
      for (const sel of [".tab", ".btn", ".controls select"]) assert.equal(await selectable(sel), "none", sel);

      // A triple click takes the file name, ready to be copied.
      await page.locator(".head .file").click({ clickCount: 3 });
      assert.equal((await page.evaluate(() => getSelection().toString())).trim(), "Song.wav");
      await page.locator(".meters .meter .value").first().click({ clickCount: 3 });
      assert.match(await page.evaluate(() => getSelection().toString()), /−?16\.0 LUFS/);
    });
  });
});

describe("tables", () => {
  test("the check list and the batch have column headers; a note shared by rows is printed once", async () => {
    await withPage(
      {
        rules: {
          check_file: { resolve: fullAnalysis() },
          path_is_dir: [{ resolve: false }, { resolve: true }],
          batch_dir: { resolve: batchRows(3) },
        },
      },
      async (host, page) => {
        await host.drop("/masters/Song.wav");
        const checks = page.locator(".check-table");
        await checks.waitFor();
        assert.deepEqual(await checks.getByRole("columnheader").allTextContents(), ["Status", "Check", "Expected", "Measured"]);
        assert.deepEqual(await page.locator(".check-table tr.note").allTextContents(), [CALIBRATION, "Same note as under “True peak”."]);
        await host.drop("/album");
        const table = page.locator(".batch-table");
        await table.waitFor();
        assert.deepEqual(await table.getByRole("columnheader").allTextContents(), ["Status", "File", "Details", "Integrated", "True peak"]);
      },
    );
  });

  test("batch rows are buttons with a pointer; Back to folder returns to the row that was opened", async () => {
    const rows = batchRows(60);
    await withPage({ viewport: { width: 720, height: 560 }, rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: rows } } }, async (host, page) => {
      await host.drop("/album");
      await page.locator(".batch-table").waitFor();
      const row40 = page.getByRole("button", { name: rows[40].name });
      assert.equal(await page.getByRole("button", { name: rows[3].name }).count(), 0, "a failed row is no control");
      assert.equal(await page.locator(".batch-row.openable").first().evaluate((el) => getComputedStyle(el).cursor), "pointer");
      await row40.scrollIntoViewIfNeeded();
      const before = await page.locator(".main").evaluate((el) => el.scrollTop);
      assert.ok(before > 1000, `scrolled to ${before}`);
      // The long name is cut with its path as the tooltip, not broken.
      assert.equal(await row40.getAttribute("title"), rows[40].path);
      assert.deepEqual(await brokenWords(page, ".batch-table"), []);

      await row40.press("Enter");
      await page.locator(".result").waitFor();
      assert.equal(await page.locator(".main").evaluate((el) => el.scrollTop), 0, "the card opens at its head");
      await page.getByRole("button", { name: "‹ Back to folder" }).first().click();
      await page.locator(".batch-table").waitFor();
      assert.equal(await page.locator(".main").evaluate((el) => el.scrollTop), before);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), rows[40].name);
    });
  });

  test("an empty folder says why it lists nothing", async () => {
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: [] } } }, async (host, page) => {
      await host.drop("/empty");
      await page.getByText("Batch · 0 files").waitFor();
      await page.getByText("No file to check in this folder.", { exact: false }).waitFor();
      assert.equal(await page.locator(".batch-table").count(), 0);
    });
  });
});

describe("keyboard and names", () => {
  test("the drop cards are no controls around controls; Enter on a card's button opens one dialog", async () => {
    await withPage({ rules: { "plugin:dialog|open": { resolve: null } } }, async (host, page) => {
      for (const [tab, button, directory] of [
        ["QC", "Open folder…", true],
        ["QC", "Choose file…", false],
        ["Stereo", "Choose file…", false],
        ["Album", "Choose folder…", true],
      ]) {
        await page.getByRole("tab", { name: tab }).click();
        assert.equal(await page.locator("[role=button] button, [role=button] [role=button]").count(), 0);
        await host.clearCalls();
        await page.locator(".host:not([hidden])").getByRole("button", { name: button }).press("Enter");
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|open"));
        const dialogs = await host.calls("plugin:dialog|open");
        assert.equal(dialogs.length, 1, `${tab} ${button}`);
        assert.equal(dialogs[0].args.options.directory, directory, `${tab} ${button}`);
      }
    });
  });

  test("the tab list is one Tab stop; arrow keys, Home and End move and show the tab", async () => {
    await withPage({}, async (_host, page) => {
      const qc = page.getByRole("tab", { name: "QC" });
      await qc.focus();
      const selected = () => page.getByRole("tab", { selected: true }).textContent();
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      for (const [key, want] of [["ArrowRight", "Encode"], ["ArrowRight", "Ship"], ["End", "Album"], ["ArrowRight", "QC"], ["ArrowLeft", "Album"], ["Home", "QC"]]) {
        await page.keyboard.press(key);
        assert.equal(await selected(), want, key);
        assert.equal(await focused(), want, key);
      }
      assert.deepEqual(await page.getByRole("tab").evaluateAll((els) => els.map((e) => e.tabIndex)), [0, -1, -1, -1, -1]);
      await page.keyboard.press("ArrowRight");
      assert.equal(await page.getByRole("tabpanel").getAttribute("aria-labelledby"), "tab-encode");
    });
  });

  test("the authenticity meter, the playback slider and the target select have their own names", async () => {
    await withPage({ rules: { check_file: { resolve: fullAnalysis() } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      const meter = page.getByRole("meter", { name: "Spatialization Authenticity" });
      await meter.waitFor();
      assert.equal(await meter.getAttribute("aria-valuetext"), "47 · Inconclusive");
      const slider = page.getByRole("slider", { name: "Playback position" });
      assert.equal(await slider.getAttribute("aria-valuetext"), "0:00 / 4:00");
      await page.getByRole("combobox", { name: "Delivery target" }).waitFor();
    });
  });

  test("the tutorial card takes the focus: the control to use on an action step, Got it on the others", async () => {
    await withPage({ storage: { "tavik-qc-tour": null }, rules: { check_file: { resolve: fullAnalysis() } } }, async (host, page) => {
      const card = page.locator(".tour-card");
      await card.waitFor();
      assert.equal(await card.getAttribute("aria-modal"), "false");
      await page.waitForFunction(() => document.activeElement?.textContent === "Choose file…");
      await host.drop("/masters/Song.wav");
      await page.getByRole("heading", { name: "Pick the target spec" }).waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent === "Got it");
      assert.equal(await page.getByRole("dialog").getAttribute("aria-modal"), "true");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Pass, Warn or Fail" }).waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent === "Got it");
    });
  });
});

describe("motion", () => {
  const onlyCheapAndFinite = (anims) => {
    for (const a of anims) {
      assert.ok(Number.isFinite(a.iterations), `${a.name} on ${a.target} repeats for ever`);
      assert.deepEqual(a.properties.filter((p) => p !== "transform" && p !== "opacity"), [], `${a.name} animates layout or paint`);
    }
  };
  const mutationsIn = (page, ms) =>
    page.evaluate(
      (wait) =>
        new Promise((done) => {
          let n = 0;
          const seen = new MutationObserver((list) => (n += list.length));
          seen.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
          setTimeout(() => (seen.disconnect(), done(n)), wait);
        }),
      ms,
    );

  test("a waiting tutorial beats a few times with transform and opacity, then draws nothing", async () => {
    // The beats last under five seconds of real time: slowed a hundredfold, they are still
    // there to be read on a loaded machine.
    await withPage({ storage: { "tavik-qc-tour": null }, animationRate: 0.01 }, async (_host, page) => {
      await page.locator(".tour-ring").waitFor();
      const anims = await runningAnimations(page);
      assert.ok(anims.length >= 2, "the ring and the finger beat");
      onlyCheapAndFinite(anims);
      await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
      assert.deepEqual(await runningAnimations(page), []);
      // The 300 ms tracking runs on, but a place that did not change reaches nothing.
      assert.equal(await mutationsIn(page, 1000), 0);
    });
  });

  test("with less motion asked for, neither the tutorial nor a running check moves", async () => {
    await withPage({ rules: { check_file: { hold: true } } }, async (host, page) => {
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.getByRole("button", { name: "Interactive tutorial" }).click();
      await page.locator(".tour-ring").waitFor();
      assert.deepEqual(await runningAnimations(page), []);
      await page.keyboard.press("Escape");
      await host.drop("/masters/Long.wav");
      await page.getByText("Analysing Long.wav…").waitFor();
      assert.deepEqual(await runningAnimations(page), []);
    });
  });

  test("a running check: the bars beat a few times, then only the elapsed time moves, once a second, until a count comes", async () => {
    await withPage({ clock: true, rules: { check_file: { hold: true } } }, async (host, page) => {
      await host.drop("/masters/Long.wav");
      await page.getByText("Analysing Long.wav…").waitFor();
      const anims = await runningAnimations(page);
      assert.equal(anims.length, 5);
      onlyCheapAndFinite(anims);
      // The fake clock still flows with real time, so a slow machine may show a second or two.
      const start = Number((await page.locator(".elapsed").textContent()).match(/^0:0(\d)$/)?.[1]);
      assert.ok(start <= 5, "the clock starts at the check");
      await page.clock.runFor(65_000);
      const [, minutes, seconds] = (await page.locator(".elapsed").textContent()).match(/^(\d+):(\d\d)$/) ?? [];
      assert.ok(Number(minutes) * 60 + Number(seconds) - start >= 65, "every second of the wait is counted");
      assert.ok(Number(minutes) * 60 + Number(seconds) - start <= 70);
      // Once the check counts its progress, the count alone moves.
      await host.emit("check-progress", { done_bytes: 1, total_bytes: 4 });
      await page.getByText("25%").waitFor();
      assert.equal(await page.locator(".elapsed").count(), 0);
      await host.release("check_file", { resolve: analysis({ path: "/masters/Long.wav" }) });
      await page.locator(".result").waitFor();
      assert.equal(await page.locator(".elapsed").count(), 0);
    });
  });
});

describe("smaller things", () => {
  test("a file dropped while Encode is shown is checked on the QC tab, and a strip says so", async () => {
    await withPage({ rules: { check_file: { hold: true } } }, async (host, page) => {
      await page.getByRole("tab", { name: "Encode" }).click();
      await host.drop("/masters/Song.wav");
      const strip = page.locator(".qc-elsewhere");
      await strip.getByText("Checking Song.wav on the QC tab.").waitFor();
      await host.release("check_file", { resolve: analysis() });
      await strip.getByText("The QC tab shows the result of Song.wav.").waitFor();
      await strip.getByRole("button", { name: "Show" }).click();
      assert.equal(await page.getByRole("tab", { selected: true }).textContent(), "QC");
      await page.locator(".result").waitFor();
      assert.equal(await strip.count(), 0);
      // Checked on the QC tab itself: nothing to say.
      await host.set("check_file", { resolve: analysis() });
      await host.drop("/masters/Other.wav");
      await page.locator(".head .file", { hasText: "Other.wav" }).waitFor();
      assert.equal(await strip.count(), 0);
    });
  });

  test("a folder dropped while Encode is shown is named by its name; the header's export says it writes the QC report where another report is near", async () => {
    const rows = [{ name: "01 Intro.wav", path: "/music/Night Drive/01 Intro.wav", analysis: analysis({ path: "/music/Night Drive/01 Intro.wav" }), error: null }];
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: { hold: true } } }, async (host, page) => {
      await page.getByRole("tab", { name: "Encode" }).click();
      await host.drop("/music/Night Drive");
      const strip = page.locator(".qc-elsewhere");
      await strip.getByText("Checking Night Drive on the QC tab.").waitFor();
      await host.release("batch_dir", { resolve: rows });
      await strip.getByText("The QC tab shows the result of Night Drive.").waitFor();
      const exportButton = page.locator(".topbar .export");
      for (const [tab, label] of [["Stereo", "Export QC report"], ["Album", "Export QC report"], ["Ship", "Export report"], ["QC", "Export report"]]) {
        await page.getByRole("tab", { name: tab }).click();
        assert.equal(await exportButton.getAttribute("aria-label"), label, tab);
        assert.equal(await exportButton.getAttribute("title"), label, tab);
      }
    });
  });

  test("the drop card keeps its width when an error shows under it", async () => {
    await withPage({ rules: { check_file: { reject: "parse WAV container: not a RIFF/RF64 file (magic = [110, 111, 116, 32])" } } }, async (host, page) => {
      const width = () => page.locator(".qc .dropzone").evaluate((el) => el.getBoundingClientRect().width);
      const before = await width();
      await host.drop("/m/a.mp4");
      await page.getByRole("alert").waitFor();
      assert.equal(await width(), before);
    });
  });

  test("without the capture tool Encode says what it needs, calmly, and turns off what cannot run", async () => {
    const missing =
      "Encode live capture (tavik-syscap) is currently available on macOS only (requires CoreAudio Process Tap; Windows capture is pending). Offline comparison with --capture <file.f32> --sidecar <json> is supported on Windows.";
    await withPage({ rules: { encode_devices: [{ reject: missing }, { reject: "tavik-syscap --list-devices exited 2: usage" }] } }, async (_host, page) => {
      await page.getByRole("tab", { name: "Encode" }).click();
      const enc = page.locator(".encode");
      await enc.getByRole("heading", { name: "This check needs the capture tool" }).waitFor();
      assert.equal(await enc.getByRole("alert").count(), 0);
      assert.ok(await enc.locator("select.endpoint").isDisabled());
      assert.ok(await enc.getByRole("button", { name: "Start" }).isDisabled());
      // A tool that is there but fails is an error, shown as one.
      await enc.getByRole("button", { name: "Refresh" }).click();
      await enc.getByRole("alert").filter({ hasText: "exited 2: usage" }).waitFor();
      assert.equal(await enc.getByRole("heading", { name: "This check needs the capture tool" }).count(), 0);
      assert.ok(await enc.locator("select.endpoint").isEnabled());
    });
  });
});

describe("screenshots", () => {
  test("the changed screens in both themes at 880×780 and 720×560 (build/ui/artifacts/reading-*)", async () => {
    const missing = "Encode live capture (tavik-syscap) is currently available on macOS only (requires CoreAudio Process Tap; Windows capture is pending). Offline comparison with --capture <file.f32> --sidecar <json> is supported on Windows.";
    for (const viewport of [{ width: 880, height: 780 }, { width: 720, height: 560 }]) {
      for (const theme of ["light", "dark"]) {
        const shot = (page, name) => shoot(page, `reading-${name}-${viewport.width}x${viewport.height}-${theme}.png`);
        await withPage(
          {
            viewport,
            storage: { "tavik-qc-theme": theme },
            rules: {
              check_file: [{ resolve: fullAnalysis() }, { hold: true }],
              path_is_dir: [{ resolve: false }, { resolve: true }, { resolve: false }],
              batch_dir: { resolve: batchRows(12) },
              encode_devices: { reject: missing },
            },
          },
          async (host, page) => {
            await host.drop("/masters/Song.wav");
            await page.locator(".check-table").evaluate((el) => el.scrollIntoView({ block: "start" }));
            await shot(page, "checks");
            await host.drop("/album");
            await page.locator(".batch-table").waitFor();
            await shot(page, "batch");
            await page.getByRole("tab", { name: "Encode" }).click();
            await page.getByText("This check needs the capture tool").waitFor();
            await host.drop("/masters/Long.wav");
            await page.locator(".qc-elsewhere").waitFor();
            await shot(page, "encode-no-tool");
            await page.getByRole("tab", { name: "QC" }).click();
            await shot(page, "checking");
          },
        );
      }
    }
  });
});

// The batch table as a triage tool and the words the page uses, against a scripted host: a
// stopped batch that keeps what it finished, a 300-file table with its totals on top, the
// reason of each row and failures first, the Ship tab's warning for names the delivery
// changes, and the texts meant for a user rather than a developer. Screenshots of the table,
// the stopped batch and the Ship warning in both themes at 880×780 and 720×560.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launch, shoot, withPage as withPageOf } from "./harness.mjs";
import { analysis, item } from "./fixtures.mjs";
import { jpegBytes } from "./tab-fixtures.mjs";
import { contrastFaults, runningAnimations } from "./page-checks.mjs";

let browser;
let picture;
before(async () => {
  browser = await launch();
  picture = [...(await jpegBytes(browser, { width: 320, height: 200 }))];
});
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, opts, fn);
const SIZES = [
  [880, 780],
  [720, 560],
];
const THEMES = ["light", "dark"];

const STATUSES = ["Fail", "Warn", "Pass"];
/** Row i of a folder of `n` masters with long names that differ only near their end. */
function row(i) {
  const name = `2026-12-15 Northern Lights Atmos master take ${String(i).padStart(3, "0")} final.wav`;
  const path = `/album/${name}`;
  const status = STATUSES[i % 3];
  const items = [item("Sample rate", "Pass"), item("Loudness range", status === "Pass" ? "Pass" : "Warn"), item("True peak", status === "Fail" ? "Fail" : "Pass", { expected: "≤ −1.0 dBTP", actual: "−0.2 dBTP" })];
  return {
    name,
    path,
    analysis: analysis({
      path,
      report: { spec_id: "apple-music", spec_name: "Apple Spatial Audio", items },
      loudness: { integrated_lufs: -16.37, true_peak_dbtp: -10.72, loudness_range_lu: 6.1, basis: "render-7.1.4" },
    }),
    error: null,
  };
}
const rows = (n) => Array.from({ length: n }, (_, i) => row(i));
const stopped = (r) => ({ ...r, analysis: null, error: "check cancelled", kind: "cancelled" });

async function assertNoSidewaysOverflow(page, what) {
  const over = await page.evaluate(() =>
    [...document.querySelectorAll(".batch-table td, .batch-head, .summary, .partial-line, .names-changed")]
      .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
      .map((el) => el.className),
  );
  assert.deepEqual(over, [], what);
}

describe("a stopped batch keeps what it finished", () => {
  test("Stop waits for the finished files, shows them as a partial batch, exports them as such and checks only the rest", async () => {
    const all = rows(300);
    const partial = all.map((r, i) => (i < 152 ? r : stopped(r)));
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: [{ hold: true }, { hold: true }], export_batch_report: { resolve: "/tmp/r.html" } } }, async (host, page) => {
      await host.drop("/album");
      await host.emit("batch-progress", { done: 152, total: 300, current: all[151].name });
      await page.getByText("152 of 300 files").waitFor();
      await page.getByRole("button", { name: "Stop" }).click();
      const stopping = page.getByRole("button", { name: "Stopping…" });
      await stopping.waitFor();
      assert.equal(await stopping.isDisabled(), true);
      const [started] = await host.calls("batch_dir");
      assert.deepEqual((await host.calls("check_cancel")).map((c) => c.args), [{ runId: started.args.runId }]);

      await host.release("batch_dir", { resolve: partial });
      await page.getByRole("heading", { name: "Batch · 152 of 300 files · stopped" }).waitFor();
      await page.locator(".batch > .summary").getByText("50 pass · 51 warn · 51 fail · 148 left by a stop").waitFor();
      await page.getByText("Stopped before every file was checked.").waitFor();
      assert.equal(await page.getByText("Anything that run still sends is ignored").count(), 0);
      // Only finished files are rows; none reads as a failure for having been stopped.
      assert.equal(await page.locator('.batch-row [title$="take 200 final.wav"]').count(), 0);
      assert.equal(await page.getByText("check cancelled").count(), 0);

      await page.getByRole("button", { name: "Export report" }).click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "export_batch_report"));
      assert.deepEqual((await host.calls("export_batch_report"))[0].args, { dir: "/album", spec: "apple-music", partial: true });

      await page.getByRole("button", { name: "Check the other 148" }).click();
      // The run checks those files for the first time: its heading says so, not "Checking again…".
      await page.locator(".batch").getByText("Checking the other 148…").waitFor();
      assert.equal(await page.getByText("Checking again…").count(), 0);
      assert.equal((await host.calls("batch_dir")).length, 2);
      // A long master in the middle of its read: named, and the bar part of the way into it.
      await host.emit("batch-progress", { done: 152, total: 300, current: "", reading: [{ name: all[152].name, done_bytes: 2_750_000_000, total_bytes: 5_500_000_000 }] });
      await page.locator(".batch .run-count").getByText("152 of 300 files", { exact: true }).waitFor();
      await page.locator(".batch .run-reading li", { hasText: all[152].name }).getByText("50%").waitFor();
      assert.equal(await page.locator(".batch [role=progressbar]").getAttribute("aria-valuenow"), String(Math.round((152.5 / 300) * 100)));
      await host.release("batch_dir", { resolve: all });
      await page.getByRole("heading", { name: "Batch · 300 files" }).waitFor();
      assert.equal(await page.locator(".partial-line").count(), 0);
    });
  });

  for (const [w, h] of SIZES) {
    for (const theme of THEMES) {
      test(`a stopped batch at ${w}×${h} in ${theme}`, async () => {
        const partial = rows(300).map((r, i) => (i < 152 ? r : stopped(r)));
        await withPage({ viewport: { width: w, height: h }, colorScheme: theme, rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: partial } } }, async (host, page) => {
          await host.drop("/album");
          await page.locator(".partial-line").waitFor();
          await assertNoSidewaysOverflow(page, `${w}×${h} ${theme}`);
          await shoot(page, `triage-stopped-${w}x${h}-${theme}.png`);
        });
      });
    }
  }
});

describe("a batch table to triage", () => {
  test("300 files: totals above the table, each row's reason, failures first, and only the rows in view drawn", async () => {
    await withPage({ rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: rows(300) } } }, async (host, page) => {
      await host.drop("/album");
      const summary = page.locator(".batch > .summary");
      await summary.getByText("100 pass · 100 warn · 100 fail").waitFor();
      const [sy, ty] = await page.evaluate(() => [document.querySelector(".batch > .summary").getBoundingClientRect().top, document.querySelector(".batch-table").getBoundingClientRect().top]);
      assert.ok(sy < ty, "the totals stand above the table");
      // The first failing check names a failed row; the first warning a warned one.
      // Each says what was found, not only the check's name.
      assert.equal(await page.locator(".batch-row").nth(0).locator(".detail").textContent(), "True peak: −0.2 dBTP");
      assert.match(await page.locator(".batch-row").nth(1).locator(".detail").textContent(), /^Loudness range: /);
      assert.equal(await page.locator(".batch-row").nth(0).locator(".detail").getAttribute("title"), "True peak: −0.2 dBTP (Expected: ≤ −1.0 dBTP)");
      assert.equal(await page.locator(".batch-row").nth(2).locator(".detail").textContent(), "12ch · 10bed/2obj");
      // A long list draws only what is in and near the view, and the rest on scrolling.
      const drawn = await page.locator(".batch-row").count();
      assert.ok(drawn < 100, `${drawn} rows drawn`);
      await page.locator(".main").evaluate((m) => (m.scrollTop = m.scrollHeight));
      await page.getByRole("button", { name: "take 299 final.wav" }).waitFor();
      assert.ok((await page.locator(".batch-row").count()) < 100);

      await page.getByRole("button", { name: "Failures first" }).click();
      await page.locator(".main").evaluate((m) => (m.scrollTop = 0));
      await page.waitForFunction(() => document.querySelector(".batch-row .pill")?.textContent === "FAIL");
      const firstPills = await page.locator(".batch-row .pill").evaluateAll((els) => els.slice(0, 20).map((e) => e.textContent));
      assert.deepEqual([...new Set(firstPills)], ["FAIL"]);
      assert.equal(await page.getByRole("button", { name: "Failures first" }).getAttribute("aria-pressed"), "true");
      // A row opened and closed again comes back with its order and place.
      await page.locator(".batch-row .row-open").nth(3).click();
      await page.getByRole("button", { name: "‹ Back to folder" }).first().click();
      await page.locator(".batch-table").waitFor();
      assert.equal(await page.locator(".batch-row .pill").first().textContent(), "FAIL");
    });
  });

  for (const [w, h] of SIZES) {
    test(`300 files at ${w}×${h}: "Back to folder" comes back to the row opened, in view and focused`, async () => {
      const all = rows(300);
      await withPage({ viewport: { width: w, height: h }, rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: all } } }, async (host, page) => {
        await host.drop("/album");
        await page.locator(".batch-table").waitFor();
        const main = page.locator(".main");
        // Deep in the list (reached by scrolling), its last row, and one in the first screen; then
        // one deep in the failures-first order.
        for (const [index, order] of [[149, "folder"], [299, "folder"], [2, "folder"], [60, "failures"]]) {
          if (order === "failures" && (await page.getByRole("button", { name: "Failures first" }).getAttribute("aria-pressed")) !== "true")
            await page.getByRole("button", { name: "Failures first" }).click();
          const name = order === "failures" ? all.filter((_, i) => i % 3 === 0)[index].name : all[index].name;
          const button = page.getByRole("button", { name, exact: true });
          // Scrolled to it, the rows around it drawn, and it into view.
          await main.evaluate((m, i) => {
            const row = document.querySelector(".batch-row").getBoundingClientRect().height + 4;
            m.scrollTop = i * row - m.clientHeight / 2;
          }, index);
          await button.waitFor();
          await button.scrollIntoViewIfNeeded();
          const [top, rowY] = await button.evaluate((b) => {
            const m = document.querySelector(".main");
            return [m.scrollTop, b.getBoundingClientRect().top - m.getBoundingClientRect().top];
          });
          await button.click();
          await page.locator(".result").waitFor();
          await page.getByRole("button", { name: "‹ Back to folder" }).first().click();
          // Focus lands on the row's button, standing where it stood in the view.
          await page.waitForFunction((n) => document.activeElement?.getAttribute("aria-label") === n, name);
          const [topAfter, rowYAfter, inView] = await page.evaluate(() => {
            const m = document.querySelector(".main");
            const b = document.activeElement.getBoundingClientRect();
            const v = m.getBoundingClientRect();
            return [m.scrollTop, b.top - v.top, b.top >= v.top && b.bottom <= v.bottom];
          });
          assert.ok(Math.abs(topAfter - top) <= 1, `row ${index} (${order}): scrolled to ${topAfter}, was ${top}`);
          assert.ok(Math.abs(rowYAfter - rowY) <= 1, `row ${index} (${order}): ${rowYAfter} px below the top, was ${rowY}`);
          assert.ok(inView, `row ${index} (${order}) in view`);
        }
      });
    });
  }

  for (const [w, h] of SIZES) {
    for (const theme of THEMES) {
      test(`300 files at ${w}×${h} in ${theme}: numbers inside their cells, names cut in the middle`, async () => {
        await withPage({ viewport: { width: w, height: h }, colorScheme: theme, rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: rows(300) } } }, async (host, page) => {
          await host.drop("/album");
          await page.locator(".batch-table").waitFor();
          await assertNoSidewaysOverflow(page, `${w}×${h} ${theme}`);
          const spill = await page.locator(".batch-row td.num").evaluateAll((tds) => tds.filter((td) => td.scrollWidth > td.clientWidth).length);
          assert.equal(spill, 0, "true peak and loudness fit their cells");
          // The end of each name, which tells the takes apart, stays in view, and so does a head
          // worth reading, with one "…" between them and no gap.
          const head = page.locator(".batch-row").first().locator(".mid-cut .mc-head");
          const tail = page.locator(".batch-row").first().locator(".mid-cut .mc-tail");
          assert.match(await tail.textContent(), /^\S.*final\.wav$/);
          assert.match(await head.textContent(), /^2026-12.*\S…$/);
          const [hb, tb] = [await head.boundingBox(), await tail.boundingBox()];
          assert.ok(hb.width >= tb.width * 0.9, `head ${hb.width} px beside a tail of ${tb.width} px`);
          assert.ok(await head.evaluate((el) => el.scrollWidth <= el.clientWidth), "the head is cut once, by the page");
          const box = await tail.boundingBox();
          const cell = await page.locator(".batch-row").first().locator("td.name").boundingBox();
          assert.ok(box.x + box.width <= cell.x + cell.width + 0.5);
          await shoot(page, `triage-batch300-${w}x${h}-${theme}.png`);
        });
      });
    }
  }
});

describe("over a picture at Vivid", () => {
  for (const theme of THEMES) {
    test(`the stopped batch's pills, totals and note keep their contrast (${theme})`, async () => {
      const partial = rows(30).map((r, i) => (i < 12 ? r : stopped(r)));
      await withPage(
        {
          storage: { "tavik-qc-theme": theme, "tavik-qc-bg-strength": "vivid" },
          rules: { background_get: { resolve: picture }, path_is_dir: { resolve: true }, batch_dir: { resolve: partial } },
        },
        async (host, page) => {
          await page.locator(".app[data-custom-bg]").waitFor();
          await host.drop("/album");
          await page.locator(".partial-line").waitFor();
          assert.deepEqual(await contrastFaults(page), []);
          // Nothing moves once the table is drawn: what ran comes to an end by itself.
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
          assert.deepEqual(await runningAnimations(page), []);
        },
      );
    });
  }
});

const PROFILES = [{ id: "sony-music-atmos", display_name: "Sony Music", required_fields: ["artist", "product-title", "track-title"], stereo_evidence_required: false }];

describe("Ship warns of names the delivery changes", () => {
  for (const [w, h] of SIZES) {
    for (const theme of THEMES) {
      test(`“Björk Ölfusá” delivered as “Bjrklfus” is named before Ship, at ${w}×${h} in ${theme}`, async () => {
        const rules = {
          check_file: { resolve: analysis() },
          ship_profiles: { resolve: PROFILES },
          ship_normalise: { resolve: { normalised: "Bjrklfus" } },
        };
        await withPage({ viewport: { width: w, height: h }, colorScheme: theme, rules }, async (host, page) => {
          await host.drop("/masters/Song.wav");
          await page.locator(".result").waitFor();
          await page.getByRole("tab", { name: "Ship" }).click();
          const form = page.locator(".ship");
          await form.getByLabel("Artist").fill("Björk Ölfusá");
          const warning = form.locator(".names-changed");
          await warning.getByText("Artist: “Björk Ölfusá” is delivered as “Bjrklfus”.").waitFor();
          // Case and spaces alone are no change worth a warning.
          await host.set("ship_normalise", { resolve: { normalised: "NightSky" } });
          await form.getByLabel("Product title").fill("Night sky");
          await form.locator(".normalised", { hasText: "NightSky" }).waitFor();
          assert.equal(await warning.locator(".block-line").count(), 1);
          // The changed name is marked beside its field too; the one changed only in case and spaces is not.
          assert.deepEqual(await form.locator(".normalised.changed").allTextContents(), ["→ Bjrklfus"]);
          await warning.scrollIntoViewIfNeeded();
          await assertNoSidewaysOverflow(page, `${w}×${h} ${theme}`);
          await shoot(page, `triage-ship-names-${w}x${h}-${theme}.png`);
        });
      });
    }
  }
});

describe("words meant for a user", () => {
  test("row notes say where to choose a stereo reference and what the ADM start shows", async () => {
    const report = {
      spec_id: "sony-music",
      spec_name: "Sony Music",
      items: [
        item("Stereo alignment", "Skip", { note: "no stereo reference (pass --stereo-ref); gapless note" }),
        item("Timecode frame rate", "Fail", { note: "no timecode in the file (adm start 3.04000s, refutes 24 fps)" }),
      ],
    };
    await withPage({ rules: { check_file: { resolve: analysis({ report }) } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      const card = page.locator(".result");
      await card.getByText("no stereo reference (choose one under “Stereo reference” on this card); gapless note").waitFor();
      await card.getByText("no timecode in the file (the ADM programme starts at 3.04000 s, which is no whole frame at 24 fps)").waitFor();
      assert.equal(await card.getByText("--stereo-ref").count(), 0);
      assert.equal(await card.getByText("refutes").count(), 0);
    });
  });

  test("at the narrowest window a word too long for a row's reason ends in an ellipsis, with the whole reason under the pointer", async () => {
    const failing = (i, check) => {
      const r = row(i);
      r.analysis.report.items = [item(check, "Fail", { expected: "x", actual: "y" })];
      return r;
    };
    const batch = [failing(0, "Deliverable format"), failing(1, "Spatialization authenticity"), failing(2, "Intercompatibilityverification")];
    await withPage({ viewport: { width: 720, height: 560 }, rules: { path_is_dir: { resolve: true }, batch_dir: { resolve: batch } } }, async (host, page) => {
      await host.drop("/album");
      await page.locator(".batch-row").nth(2).waitFor();
      for (const lang of ["en", "de", "ja", "ko"]) {
        await page.locator(".lang-select").selectOption(lang);
        const cells = await page.locator(".batch-row td.detail").evaluateAll((tds) =>
          tds.map((td) => {
            const box = td.querySelector(".two-lines");
            return { text: box.textContent.replace(/\u2060/g, ""), title: td.title, overflows: box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1 };
          }),
        );
        // The word too long for the column is cut by the page with its own "…", so every
        // engine shows it; nothing is left hanging out of its box.
        assert.ok(cells[2].text.endsWith("…"), `${lang}: ${cells[2].text}`);
        for (const c of cells) {
          assert.equal(c.overflows, false, `${lang}: ${c.text}`);
          assert.ok(c.title.startsWith(c.text.replace(/…$/, "")), `${lang}: ${c.title} / ${c.text}`);
        }
        await shoot(page, `triage-reasons-${lang}-720x560.png`);
      }
    });
  });

  test("a file that cannot be checked gives its reason, and an MP4 says what this build does with it", async () => {
    const MP4 = "MP4 / M4A coded Atmos analysis is currently available on macOS only (Windows support is pending). ADM WAV / BWF and IAMF files are fully supported on Windows.";
    const SAYS_MP4 = "This build checks an MP4 or M4A file only when it holds an IAMF stream.";
    const failed = (name, error) => ({ name, path: `/album/${name}`, analysis: null, error });
    const NOT_WAV = "parse WAV container: not a RIFF/RF64 file (magic = [110, 111, 116, 32])";
    const LOCKED = "parse WAV container: open /album/locked.wav: Permission denied";
    const batch = [row(0), failed("notes.wav", NOT_WAV), { ...failed("Song.mp4", MP4), standing: "not_analysed" }, failed("locked.wav", LOCKED), failed("gone.wav", "open /album/gone.wav: No such file or directory")];
    await withPage({ viewport: { width: 720, height: 560 }, rules: { path_is_dir: [{ resolve: true }, { resolve: false }], batch_dir: { resolve: batch }, check_file: { reject: MP4 } } }, async (host, page) => {
      await host.drop("/album");
      const reason = (name) => page.locator(".batch-row", { hasText: name }).locator("td.detail");
      await reason("notes.wav").getByText("Not a WAV or RF64 file").waitFor();
      // Under the pointer the reason whole, in the page's words, not the back end's line.
      assert.equal(await reason("notes.wav").getAttribute("title"), "Not a WAV or RF64 file");
      // A file that would not open gives the system's reason; the path is the row's own.
      assert.equal(await reason("locked.wav").textContent(), "Permission denied");
      assert.equal(await reason("locked.wav").getAttribute("title"), "Permission denied");
      // An MP4's row says what the file is in a line; what to do is under the pointer.
      assert.equal(await reason("Song.mp4").textContent(), "MP4 without IAMF: not analysed here");
      // A refusal that speaks of other systems is not kept under the pointer either.
      assert.ok((await reason("Song.mp4").getAttribute("title")).startsWith(SAYS_MP4));
      assert.equal(await reason("gone.wav").textContent(), "open /album/gone.wav: No such file or directory");
      assert.equal(await page.getByText("macOS").count(), 0);

      // Red only where a file failed: an MP4 set aside is as grey as its pill.
      const ink = (name) => reason(name).evaluate((el) => getComputedStyle(el).color);
      const failInk = await page.evaluate(() => {
        const probe = document.body.appendChild(document.createElement("span"));
        probe.style.color = "var(--fail-ink)";
        const color = getComputedStyle(probe).color;
        probe.remove();
        return color;
      });
      assert.equal(await ink("locked.wav"), failInk);
      assert.notEqual(await ink("Song.mp4"), failInk);

      // Checked on its own, it gets the same calm line, no alert.
      await host.drop("/m/Song.mp4");
      await page.locator(".note-line").filter({ hasText: SAYS_MP4 }).waitFor();
      assert.equal(await page.getByRole("alert").count(), 0);
      assert.equal(await page.getByText("Windows").count(), 0);
    });
  });

  test("a stopped check says so without talking of runs", async () => {
    await withPage({ rules: { check_file: { hold: true } } }, async (host, page) => {
      await host.drop("/masters/Long.wav");
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByText("Stopped before the check was finished; nothing of it is shown.").waitFor();
    });
  });

  test("an export no program opens says where the report is, as no error", async () => {
    const rules = { check_file: { resolve: analysis() }, export_report: { resolve: "/tmp/tavik-qc-0/tavik-qc-Song.html" }, "plugin:opener|open_path": { reject: "no program opens /tmp/tavik-qc-0/tavik-qc-Song.html" } };
    await withPage({ rules }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await page.locator(".result").waitFor();
      await page.getByRole("button", { name: "Export report" }).click();
      await page.getByText("The report is saved at /tmp/tavik-qc-0/tavik-qc-Song.html. No program here opens HTML files").waitFor();
      assert.equal(await page.getByRole("alert").count(), 0);
    });
  });

  test("a check that goes silent names its file, when the clock shows the time its words name", async () => {
    await withPage({ clock: true, rules: { check_file: { hold: true } } }, async (host, page) => {
      await host.drop("/m/Slow.wav");
      await page.getByText("Analysing Slow.wav…").waitFor();
      await host.set("list_specs", { hold: true });
      // The page's clock also runs on by itself between these steps, by as much as a busy
      // machine takes over them: the check is looked at ten seconds short of its limit.
      await page.clock.runFor(110_000);
      await page.locator(".elapsed").getByText(/^1:5\d$/).waitFor();
      assert.equal(await page.getByRole("alert").count(), 0);
      await page.clock.runFor(10_000);
      await page.getByRole("alert").filter({ hasText: "No answer about Slow.wav after 120 s" }).waitFor();
    });
  });

  test("the problem report's draft, when neither mail nor clipboard takes it, is shown in the page's own box", async () => {
    const rules = { "plugin:opener|open_url": { reject: "no mail program" } };
    await withPage({ rules }, async (host, page) => {
      const prompts = [];
      page.on("dialog", (d) => (prompts.push(d.type()), d.dismiss()));
      await page.evaluate(() => {
        Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
      });
      await host.emit("menu", "report-problem");
      const box = page.getByRole("dialog", { name: "Report a Problem" });
      await box.waitFor();
      await box.getByText("Neither a mail program nor the clipboard was available.").waitFor();
      assert.match(await box.locator("textarea").inputValue(), /\[Beta Bug\] TAVIK QC/);
      assert.deepEqual(prompts, []);
      await box.getByRole("button", { name: "Done" }).click();
      await box.waitFor({ state: "detached" });
    });
  });
});

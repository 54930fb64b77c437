// The page against the real back end: tavik-qc-cli --stdio answers every command, over
// masters generated for the test and, when present, the shared samples.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import { CLI, cliCall, launch, makeExample, SAMPLES, scratch, shoot, withPage as withPageOf } from "./harness.mjs";

let browser;
let dir;
let master;
let hostile;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

before(async () => {
  browser = await launch();
  dir = scratch();
  master = await makeExample(join(dir, "Example Master.wav"));
  hostile = await makeExample(join(dir, "hostile", "Hostile.wav"), ["--object-name", HOSTILE]);
});
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, { backend: "real", ...opts }, fn);

const card = (page) => page.locator(".result");
const CHECK = { timeout: 120000 };

describe("real back end", () => {
  test("a dropped ADM master is checked and its card shows the back end's rows as they are", async () => {
    const direct = await cliCall("check_file", { path: master, spec: "apple-music", stereoRef: null, rendererReport: null });
    assert.equal(direct.ok, true, direct.error);
    const want = direct.value;
    await withPage({}, async (host, page) => {
      await host.drop(master);
      await card(page).waitFor(CHECK);
      assert.equal(await page.locator(".head .file").textContent(), "Example Master.wav");
      assert.equal(await page.locator(".head .file").getAttribute("title"), master);
      assert.equal(await page.locator('[data-tour="qc-checks"]').textContent(), want.report.spec_name);
      const rows = await page.locator(".check-table tr.tint").evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)),
      );
      const pill = { Pass: "PASS", Warn: "WARN", Fail: "FAIL", Skip: "n/a" };
      assert.deepEqual(
        rows,
        want.report.items.map((i) => [pill[i.status], i.name, i.expected, i.actual]),
      );
      const tp = want.loudness.true_peak_dbtp.toFixed(2).replace("-", "−");
      await page.locator(".meter", { hasText: `${tp} dBTP` }).waitFor();
      await page.getByText(`Object positions · ${want.probe.objects.length}`).waitFor();
      const silent = want.report.items.find((i) => i.name === "Silent objects");
      assert.equal(silent?.status, "Warn", "the example master has two silent objects");
    });
  });

  test("a hostile object name is shown as text, never as markup", async () => {
    await withPage({}, async (host, page) => {
      await host.drop(hostile);
      await card(page).waitFor(CHECK);
      const titles = await page.locator(".room circle title").allTextContents();
      assert.ok(titles.some((t) => t.startsWith(`#`) && t.includes(HOSTILE)), titles.join("|"));
      assert.equal(await page.locator(".result img").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  test("a dropped folder runs a batch; a row opens its card and goes back; the batch exports by folder", async () => {
    const folder = join(dir, "batch");
    mkdirSync(folder, { recursive: true });
    await makeExample(join(folder, "A Song.wav"));
    writeFileSync(join(folder, "Broken.wav"), "RIFF\0\0\0\0WAVEjunk");
    // Named like a master, but a FIFO: listed, never opened.
    execFileSync("mkfifo", [join(folder, "Pipe.wav")]);
    await withPage({}, async (host, page) => {
      await host.drop(folder);
      await page.getByText("Batch · 3 files").waitFor(CHECK);
      await page.locator(".batch-row.fail", { hasText: "Broken.wav" }).waitFor();
      await shoot(page, "batch-880x780-light.png");
      await page.locator(".batch-row", { hasText: "A Song.wav" }).click();
      await card(page).waitFor();
      assert.equal(await page.locator(".head .file").textContent(), "A Song.wav");
      await page.getByRole("button", { name: "‹ Back to folder" }).first().click();
      await page.getByText("Batch · 3 files").waitFor();
      await page.getByRole("button", { name: "Export report" }).click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:opener|open_path"), null, CHECK);
      const opened = (await host.calls("plugin:opener|open_path"))[0].args.path;
      assert.match(opened, /tavik-qc-batch-batch\.html$/);
      const html = readFileSync(opened, "utf8");
      assert.match(html, /<html/i);

      // One batch, counted alike on the page, in its report and by the command line.
      const spec = (await host.calls("batch_dir"))[0].args.spec;
      const onPage = (await page.locator(".batch > .summary").textContent()).replace(/\s+/g, " ").trim();
      const inReport = html.match(/<p class="summary">3 files: ([^<]*)<\/p>/)?.[1];
      const target = spec ? ["--spec", spec] : [];
      const table = spawnSync(CLI, ["batch_dir", "--dir", folder, ...target, "--table"], { encoding: "utf8" });
      const byCli = table.stdout.trimEnd().split("\n").pop().replace(/^3 files: /, "");
      assert.match(onPage, /· 1 could not be read · 1 not a file$/);
      assert.equal(inReport, onPage);
      assert.equal(byCli, onPage);
    });
  });

  test("every row not checked wears its standing: the pills, the count line, the exported report and the table say it alike", async () => {
    const folder = join(dir, "standings");
    mkdirSync(folder, { recursive: true });
    await makeExample(join(folder, "A Song.wav"));
    writeFileSync(join(folder, "Broken.wav"), "not a wave file at all");
    execFileSync("mkfifo", [join(folder, "Pipe.wav")]);
    // An MP4 that holds no IAMF stream (coded Atmos, say).
    writeFileSync(join(folder, "Coded.mp4"), Buffer.from("\0\0\0\x18ftypmp42\0\0\0\0mp42isom\0\0\0\x08free", "latin1"));
    const rowOf = (page, name) => page.locator(".batch-row", { hasText: name });
    /** Pill and reason of each row not checked, as shown. */
    const shown = (page) =>
      Promise.all(
        ["Broken.wav", "Coded.mp4", "Pipe.wav"].map(async (name) => ({
          name,
          pill: (await rowOf(page, name).locator(".pill").textContent()).trim(),
          reason: (await rowOf(page, name).locator("td.detail").textContent()).trim(),
          tip: await rowOf(page, name).locator("td.detail").getAttribute("title"),
        })),
      );
    const countLine = async (page) => (await page.locator(".batch > .summary").textContent()).replace(/\s+/g, " ").trim();

    await withPage({}, async (host, page) => {
      await host.drop(folder);
      await page.getByRole("heading", { name: "Batch · 4 files" }).waitFor(CHECK);
      // A new batch takes the focus on its heading.
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Batch · 4 files");
      const english = await shown(page);
      const mp4 = "This build checks an MP4 or M4A file only when it holds an IAMF stream. This one holds none (coded Atmos, say), which this build does not analyse: check its ADM BWF master instead.";
      assert.deepEqual(english.map(({ name, pill, reason }) => [name, pill, reason]), [
        ["Broken.wav", "could not be read", "Not a WAV or RF64 file"],
        ["Coded.mp4", "not analysed", "MP4 without IAMF: not analysed here"],
        ["Pipe.wav", "not a file", "A FIFO (named pipe), not a file"],
      ]);
      assert.equal(english[1].tip, mp4);
      // No row's tooltip is the back end's line ("magic = […]", "os error").
      assert.deepEqual([english[0].tip, english[2].tip], ["Not a WAV or RF64 file", "A FIFO (named pipe), not a file"]);
      // The MP4 was read and is not analysed by this build: grey, where a file that could not
      // be read is red.
      assert.match(await rowOf(page, "Coded.mp4").locator(".pill").getAttribute("class"), /\bskip\b/);
      assert.match(await rowOf(page, "Broken.wav").locator(".pill").getAttribute("class"), /\bfail\b/);
      const line = await countLine(page);
      assert.match(line, / · 1 could not be read · 1 not analysed · 1 not a file$/);
      for (const { pill } of english) assert.ok(line.includes(pill), `${pill} in ${line}`);
      await shoot(page, "standings-en-880x780.png");

      // The exported report: the same count, each badge the pill's words and colour, each reason
      // the row's (the MP4's whole sentence, as its tooltip), once, in a box of its badge's colour.
      await page.getByRole("button", { name: "Export report" }).click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:opener|open_path"), null, CHECK);
      const html = readFileSync((await host.calls("plugin:opener|open_path"))[0].args.path, "utf8");
      assert.equal(html.match(/<p class="summary">4 files: ([^<]*)<\/p>/)?.[1], line);
      const sections = Object.fromEntries(
        [...html.matchAll(/<span class="badge (\w+)">([^<]*)<\/span>([^<]*)<\/h2>\n  <p class="notmaster( skip)?"><strong>Not checked\.<\/strong> ([^<]*)<\/p>/g)].map(
          (m) => [m[3], [m[2], m[1], m[4] ? "skip" : "fail", m[5]]],
        ),
      );
      assert.deepEqual(sections, {
        "Broken.wav": ["COULD NOT BE READ", "fail", "fail", "Not a WAV or RF64 file"],
        "Coded.mp4": ["NOT ANALYSED", "skip", "skip", mp4],
        "Pipe.wav": ["NOT A FILE", "skip", "skip", "A FIFO (named pipe), not a file"],
      });
      assert.doesNotMatch(html, /not checked: |os error|macOS|Windows/);
      // The command line's table says each reason once, in the same words.
      const spec = (await host.calls("batch_dir"))[0].args.spec;
      const table = spawnSync(CLI, ["batch_dir", "--dir", folder, ...(spec ? ["--spec", spec] : []), "--table"], { encoding: "utf8" });
      const reasons = [...table.stdout.matchAll(/^Reason {4}(.*)$/gm)].map((m) => m[1]);
      assert.deepEqual(reasons, ["Not a WAV or RF64 file", mp4, "A FIFO (named pipe), not a file"]);
      assert.equal(table.stdout.trimEnd().split("\n").pop(), `4 files: ${line}`);

      // German: the pills and the reasons the page knows in the page's language, each pill
      // the words of its count.
      await page.locator(".lang-select").selectOption("de");
      await page.getByRole("heading", { name: "Stapelprüfung · 4 Dateien" }).waitFor();
      const german = await shown(page);
      assert.deepEqual(german.map(({ name, pill, reason }) => [name, pill, reason]), [
        ["Broken.wav", "nicht lesbar", "Keine WAV- oder RF64-Datei"],
        ["Coded.mp4", "nicht analysiert", "MP4 ohne IAMF-Stream: hier nicht analysiert"],
        ["Pipe.wav", "keine Datei", "Ein FIFO (Named Pipe), keine Datei"],
      ]);
      const zeile = await countLine(page);
      assert.match(zeile, / · 1 nicht lesbar · 1 nicht analysiert · 1 keine Datei$/);
      for (const { pill } of german) assert.ok(zeile.includes(pill), `${pill} in ${zeile}`);
      await shoot(page, "standings-de-880x780.png");
      await page.locator(".lang-select").selectOption("en");

      // An opened row: the way back at the card's head, the focus on its heading, Escape goes back.
      await rowOf(page, "A Song.wav").getByRole("button").click();
      await card(page).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("file")), true);
      const back = page.getByRole("button", { name: "‹ Back to folder" });
      assert.equal(await back.count(), 2);
      const [top, head] = await Promise.all([back.first().boundingBox(), page.locator(".result .head").boundingBox()]);
      assert.ok(top.y + top.height <= head.y, "Back to folder stands above the file's name");
      assert.ok(top.y < 780, "in the first screen");
      await page.keyboard.press("Escape");
      await page.getByRole("heading", { name: "Batch · 4 files" }).waitFor();
      assert.equal(await card(page).count(), 0);
      // The row opened by the mouse has the focus back, with its ring: a key was pressed.
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        return { row: el?.classList.contains("row-open"), name: el?.textContent, style: getComputedStyle(el).outlineStyle };
      });
      assert.deepEqual(ring, { row: true, name: "A Song.wav", style: "auto" });
    });
  });

  test("a spec change re-runs the check; export writes the report and opens the path it answers", async () => {
    await withPage({}, async (host, page) => {
      await host.drop(master);
      await card(page).waitFor(CHECK);
      await page.locator(".spec-select").selectOption("umg-atmos");
      const umg = (await cliCall("list_specs")).value.find((s) => s.id === "umg-atmos");
      await page.locator('[data-tour="qc-checks"]', { hasText: umg.name }).waitFor(CHECK);
      await page.getByRole("button", { name: "Export report" }).click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:opener|open_path"), null, CHECK);
      const opened = (await host.calls("plugin:opener|open_path"))[0].args.path;
      assert.match(opened, /tavik-qc-Example Master\.html$/);
      assert.ok(existsSync(opened));
      assert.deepEqual(Object.keys((await host.calls("export_report"))[0].args), ["path", "spec", "stereoRef", "rendererReport"]);
      // The page names the file it wrote, and the report names the master it checked.
      await page.locator(".note-line", { hasText: `The report is saved at ${opened}.` }).waitFor(CHECK);
      assert.match(readFileSync(opened, "utf8"), new RegExp(`<p class="meta">Master: ${master.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}</p>`));
    });
  });
});

describe("screenshots", () => {
  const sample = join(SAMPLES, "adm-bwf", "wavinfo_Test_ADM_ProTools.wav");
  for (const [w, h] of [
    [880, 780],
    [720, 560],
  ]) {
    for (const scheme of ["light", "dark"]) {
      test(`the result card at ${w}×${h} in ${scheme} fits the window`, async () => {
        const file = existsSync(sample) ? sample : master;
        await withPage({ viewport: { width: w, height: h }, colorScheme: scheme }, async (host, page) => {
          await host.drop(file);
          await card(page).waitFor(CHECK);
          await shoot(page, `result-${w}x${h}-${scheme}.png`);
          await page.locator(".checks").scrollIntoViewIfNeeded();
          await shoot(page, `result-${w}x${h}-${scheme}-checks.png`);
          await page.locator(".main").evaluate((m) => (m.scrollTop = 9e9));
          await shoot(page, `result-${w}x${h}-${scheme}-end.png`);
          // Nothing wider than the window: no sideways scrolling anywhere.
          const overflow = await page.evaluate(() =>
            [document.documentElement, document.querySelector(".main")].map((el) => el.scrollWidth - el.clientWidth),
          );
          assert.deepEqual(overflow, [0, 0]);
          // The top bar keeps its controls inside the window.
          const right = await page.locator(".theme-toggle").evaluate((b) => b.getBoundingClientRect().right);
          assert.ok(right <= w, `theme toggle at ${right}`);
        });
      });
    }
  }
});

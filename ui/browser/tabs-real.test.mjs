// The Stereo, Album, Encode and Ship tabs and the strip flow against the real back end:
// tavik-qc-cli --stdio over generated masters, generated stereo files and, when present,
// the shared loudness samples. Screenshots of each tab land in the artifacts folder.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { cliCall, launch, makeExample, SAMPLES, scratch, shoot, withPage } from "./harness.mjs";
import { shownJapanese } from "./page-checks.mjs";
import { writeCapture, writeCaptureTool, writeStereoWav } from "./tab-fixtures.mjs";

const LONG = { timeout: 120000 };
const HOSTILE = "<img src=x onerror=window.__pwned=1>";
const MIN = { width: 720, height: 560 };
let browser;
let dir;
let master;

before(async () => {
  browser = await launch();
  dir = scratch("tavik-tabs-");
  master = await makeExample(join(dir, "Example Master.wav"));
});
after(async () => browser?.close());

function withRealPage(opts, fn) {
  return withPage(browser, { backend: "real", ...opts }, async (host, page) => {
    await fn(host, page);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, "no markup ran");
  });
}

const tab = (page, name) => page.getByRole("tab", { name }).click();
const minus = (v, d = 1) => (v < 0 ? "−" : "") + Math.abs(v).toFixed(d);
const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

/**
 * At the minimum window size, light and dark, with `selector` at the top when given: nothing
 * scrolls sideways, and a screenshot of each when asked for.
 */
async function shootThemed(page, name, selector) {
  await page.setViewportSize(MIN);
  if (selector) await page.locator(selector).first().evaluate((el) => el.scrollIntoView({ block: "start" }));
  for (const scheme of ["light", "dark"]) {
    await page.evaluate((s) => document.documentElement.setAttribute("data-theme", s), scheme);
    await shoot(page, `${name}-${MIN.width}x${MIN.height}-${scheme}.png`);
    const overflow = await page.evaluate(() =>
      [document.documentElement, document.querySelector(".main")].map((el) => el.scrollWidth - el.clientWidth),
    );
    assert.deepEqual(overflow, [0, 0], `${name} in ${scheme} scrolls sideways`);
  }
}

const SAVED = { en: ["Export report", (p) => `The report is saved at ${p}.`], ja: [shownJapanese("レポートを書き出す"), (p) => shownJapanese(`レポートは ${p} に保存しました。`)] };

/**
 * Exports the screen's report in English, then in Japanese: each time the page opens the file
 * the back end wrote and names it in a sentence of its own, as text. Returns the paths opened.
 */
async function exportsNamed(host, page, screen) {
  await page.setViewportSize(MIN);
  const paths = [];
  for (const [lang, [button, sentence]] of Object.entries(SAVED)) {
    await page.locator(".lang-select").selectOption(lang);
    await page.getByRole("button", { name: button }).click();
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "plugin:opener|open_path").length === n, paths.length + 1, LONG);
    const path = (await host.calls("plugin:opener|open_path")).at(-1).args.path;
    assert.ok(existsSync(path), path);
    const note = page.locator(`.${screen} .screen-card .note-line`);
    await note.filter({ hasText: sentence(path) }).waitFor(LONG);
    assert.equal(await note.textContent(), sentence(path));
    await shoot(page, `${screen}-saved-${lang}-${MIN.width}x${MIN.height}.png`);
    paths.push(path);
  }
  await page.locator(".lang-select").selectOption("en");
  return paths;
}

describe("Stereo tab", () => {
  test("a generated stereo master: tiles, headline and the platform table as measured; export opens the report", async () => {
    const file = writeStereoWav(join(dir, "stereo", "Mix.final.wav"), { dbfs: -6 });
    const want = (await cliCall("stereo_measure", { path: file })).value;
    await withRealPage({}, async (host, page) => {
      await tab(page, "Stereo");
      await host.drop(file);
      await page.locator(".stereo .screen-card").waitFor(LONG);
      await page.waitForFunction(() => !document.querySelector(".stereo .measuring"));
      assert.equal(await page.locator(".stereo .screen-head .file").textContent(), "Mix.final.wav");
      const tiles = await page.locator(".stereo .tile .value").allTextContents();
      assert.deepEqual(tiles, [
        `${minus(want.integrated_lufs)} LUFS`,
        `${minus(want.loudness_range_lu)} LU`,
        `${minus(want.true_peak_dbtp)} dBTP`,
        `${minus(want.sample_peak_dbfs)} dBFS`,
      ]);
      const ids = await page.locator(".platforms tbody tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.platform));
      assert.deepEqual(ids, want.platforms.map((p) => p.id));
      const head = await page.locator(".stereo .headline").first().textContent();
      assert.ok(head.startsWith(`${minus(want.integrated_lufs)} LUFS. Spotify`), head);
      await shootThemed(page, "stereo");

      const [opened] = await exportsNamed(host, page, "stereo");
      assert.match(opened, /tavik-qc-stereo-Mix\.final\.html$/);
    });
  });

  test("the loudness samples measure as the back end says; a six-channel file shows the back end's error", async (t) => {
    const folder = join(SAMPLES, "loudness");
    if (!existsSync(folder)) return t.skip(`no samples at ${folder}`);
    const files = readdirSync(folder).filter((f) => f.endsWith(".wav")).sort().map((f) => join(folder, f));
    await withRealPage({}, async (host, page) => {
      await tab(page, "Stereo");
      for (const file of files) {
        const want = await cliCall("stereo_measure", { path: file });
        await host.drop(file);
        if (!want.ok) {
          await page.locator(".stereo .error-line", { hasText: want.error }).waitFor(LONG);
          continue;
        }
        const name = want.value.file_name;
        await page.locator(".stereo .screen-head .file", { hasText: name }).waitFor(LONG);
        await page.locator(".stereo .tile .value").first().filter({ hasText: `${minus(want.value.integrated_lufs)} LUFS` }).waitFor();
        assert.equal(await page.locator(".platforms tbody tr").count(), want.value.platforms.length);
      }
      await page.waitForFunction(() => !document.querySelector(".stereo .measuring"));
      await shootThemed(page, "stereo-sample");
      const six = await cliCall("stereo_measure", { path: master });
      assert.equal(six.ok, false);
      await host.drop(master);
      await page.locator(".stereo .error-line", { hasText: six.error }).waitFor(LONG);
      assert.equal(await page.locator(".stereo .screen-card").count(), 0);
    });
  });
});

describe("Album tab", () => {
  test("an album of paired tracks: progress to the end, the table, reference changes and skipped files as text", async () => {
    const folder = join(dir, "Night Drive");
    await makeExample(join(folder, "01 Intro.wav"));
    await makeExample(join(folder, "02 Drive.wav"));
    writeStereoWav(join(folder, "01 Intro stereo.wav"), { dbfs: -8 });
    writeStereoWav(join(folder, "02 Drive stereo.wav"), { dbfs: -14 });
    writeFileSync(join(folder, `${HOSTILE}.m4a`), "");
    await withRealPage({}, async (host, page) => {
      await tab(page, "Album");
      // Every progress line the screen shows, as the user saw it.
      await page.evaluate(() => {
        window.__lines = [];
        new MutationObserver(() => {
          const p = document.querySelector(".album .measuring .analyzing");
          if (p && window.__lines.at(-1) !== p.textContent) window.__lines.push(p.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await host.drop(folder);
      await page.locator(".album-rows").waitFor(LONG);
      const lines = await page.evaluate(() => window.__lines);
      assert.ok(lines.some((l) => /^Night Drive · Measuring… 2\/2 · /.test(l)), lines.join(" | "));

      const rows = await page.locator(".album-rows tbody tr").evaluateAll((trs) => trs.map((tr) => tr.children[1].textContent));
      assert.deepEqual(rows, ["01 Intro", "02 Drive"]);
      const options = await page.locator(".reference-select option").allTextContents();
      assert.deepEqual(options, ["Median of the album", "Track 1 · 01 Intro", "Track 2 · 02 Drive"]);
      await page.locator(".skipped summary").click();
      assert.equal(await page.locator(".skipped li .strong").textContent(), `${HOSTILE}.m4a`);
      assert.equal(await page.locator(".album img").count(), 0);

      await page.locator(".reference-select").selectOption("1");
      await page.getByText(/^Reference difference /).waitFor();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "album_table").length === 1);
      await page.locator(".reference-select").selectOption("median");
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "album_table").length === 2);
      assert.deepEqual((await host.calls("album_table")).map((c) => c.args), [{ referenceIndex: 1 }, { referenceIndex: null }]);
      const direct = (await cliCall("album_measure", { dir: folder })).value.table;
      assert.equal(await page.locator(".album .headline").textContent(), direct.rows.some((r) => r.status === "warn")
        ? (({ length: n }) => `${n} ${n === 1 ? "track drifts" : "tracks drift"} more than ±2.0 LU from the album's Atmos/stereo relationship.`)(direct.rows.filter((r) => r.status === "warn"))
        : "2 tracks paired. Every Atmos/stereo difference is within ±2.0 LU of the reference.");
      await shootThemed(page, "album");

      const [opened] = await exportsNamed(host, page, "album");
      assert.match(opened, /tavik-qc-album-Night Drive\.html$/);
    });
  });
});

describe("strip flow", () => {
  test("the silent objects go through the save dialog into a new master, which is checked again; the source is untouched", async () => {
    const source = await makeExample(join(dir, "strip", "Silent Song.wav"), ["--binaural-per-channel"]);
    const before = sha(source);
    const out = join(dir, "strip", "Silent Song clean.wav");
    await withRealPage({ rules: { "plugin:dialog|save": { resolve: out } } }, async (host, page) => {
      await host.drop(source);
      await page.locator(".result").waitFor(LONG);
      await page.getByRole("button", { name: "Remove silent objects…" }).click();
      await page.locator(".strip-notice", { hasText: "checked again below" }).waitFor(LONG);
      await page.locator(".result .head .file", { hasText: "Silent Song clean.wav" }).waitFor(LONG);
      const save = (await host.calls("plugin:dialog|save"))[0].args.options;
      assert.deepEqual(save, {
        title: "Save the master without silent objects",
        defaultPath: join(dir, "strip", "Silent Song_nosilent.wav"),
        filters: [{ name: "ADM BWF", extensions: ["wav"] }],
      });
      assert.ok(existsSync(out));
      assert.equal(sha(source), before);
      const recheck = (await host.calls("check_file")).map((c) => c.args.path);
      assert.deepEqual(recheck, [source, out]);
      // The new master has no silent objects left, so its check offers no strip.
      assert.equal(await page.getByRole("button", { name: "Remove silent objects…" }).count(), 0);
      await shootThemed(page, "strip", ".checks");
    });
  });
});

describe("Ship tab", () => {
  test("plan, dry run, real run into an empty folder and verify", async () => {
    const dry = join(dir, "ship-dry");
    const real = join(dir, "ship-real");
    mkdirSync(dry);
    mkdirSync(real);
    await withRealPage({ rules: { "plugin:dialog|open": [{ resolve: dry }, { resolve: real }] } }, async (host, page) => {
      await host.drop(master);
      await page.locator(".result").waitFor(LONG);
      await tab(page, "Ship");
      const ship = page.locator(".ship");
      await ship.locator(".form-row", { hasText: "Source file" }).getByText("Example Master.wav").waitFor();
      await ship.locator("select.profile").selectOption("distributor-generic");
      await ship.getByLabel("Artist").fill("The Band");
      await ship.getByLabel("Product title").fill("Night Drive");
      await ship.getByLabel("Track title").fill("Intro");
      await ship.locator(".normalised").first().waitFor().catch(() => undefined);
      await ship.getByRole("button", { name: "Preview delivery" }).click();
      await ship.locator(".plan .entries tbody tr").first().waitFor(LONG);
      const plan = (await host.calls("ship_plan"))[0].args.args;
      assert.equal(plan.stereo_ref, null);
      assert.equal(plan.profile, "distributor-generic");
      if (await ship.getByLabel("Allow fail").isEnabled()) await ship.getByLabel("Allow fail").check();

      await ship.locator(".form-row", { hasText: "Destination folder" }).getByRole("button").click();
      await ship.getByRole("button", { name: "Dry-run" }).click();
      await ship.locator(".done-card").waitFor(LONG);
      // The dry run says that it was one (or what blocks a real Ship), on a line of its own
      // above the sentence whose colon announces the files.
      // The tag says whether a real Ship may follow, not what the sentence below it says.
      assert.match(await ship.locator(".done-card .tag").textContent(), /^(A real Ship may follow|A real Ship is blocked)$/);
      const [tagBox, sentenceBox] = await Promise.all([
        ship.locator(".done-card .tag").boundingBox(),
        ship.locator(".done-card p", { hasText: "only these sidecar files were written:" }).boundingBox(),
      ]);
      assert.ok(tagBox.y + tagBox.height <= sentenceBox.y, "the tag stands above the sentence");
      await shootThemed(page, "ship", ".plan");

      await ship.locator(".form-row", { hasText: "Destination folder" }).getByRole("button").click();
      await ship.getByLabel("Write to disk").check();
      await ship.getByRole("button", { name: "Ship", exact: true }).click();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "ship_execute").length === 2);
      await ship.locator(".done-card", { hasText: "Delivery written, with its manifest, SHA-256 checksums and delivery note:" }).waitFor(LONG);
      const manifest = await ship.locator(".done-card .paths .path").first().textContent();
      assert.ok(manifest.startsWith(real) && existsSync(manifest), manifest);
      await ship.getByRole("button", { name: "Verify" }).click();
      await ship.locator(".verify.pass", { hasText: /^Verified: (all \d+ files match|the file matches) the manifest\.$/ }).waitFor(LONG);

      // An edited delivered file and a folder added in the delivery root: Verify names both paths.
      const recorded = JSON.parse(readFileSync(manifest, "utf8")).entries.map((e) => e.dest_path);
      const edited = recorded.find((p) => p.endsWith(".md")) ?? recorded[0];
      appendFileSync(edited, "\nedited after the delivery\n");
      const added = join(dirname(recorded[0]), "Extras");
      mkdirSync(added);
      await ship.getByRole("button", { name: "Verify" }).click();
      const failed = ship.locator(".verify.fail");
      await failed.waitFor(LONG);
      const named = await failed.locator(".verify-paths li").evaluateAll((lis) =>
        lis.map((li) => [li.querySelector(".label").textContent, li.querySelector(".path").textContent]),
      );
      assert.deepEqual(named, [
        ["Changed", edited],
        ["Added", added],
      ]);
      assert.doesNotMatch(await failed.textContent(), /in the sidecar/);
      // One sentence: the verdict once, only what was found. The edit made the file longer, which
      // says it changed without reading it, so no digest is said to mismatch.
      assert.equal(await failed.locator("p").first().textContent(), "Verify failed: 1 file changed (size differs), 1 unexpected file or folder.");
      await shootThemed(page, "ship-verify-failed", ".done-card");

      // The delivered file replaced by a link to a copy elsewhere (as `cp -a` keeps one): Verify
      // reads nothing through it, says the file was not read, no mismatch, and names the link.
      const elsewhere = join(dir, "ship-elsewhere.wav");
      renameSync(edited, elsewhere);
      symlinkSync(elsewhere, edited);
      await ship.getByRole("button", { name: "Verify" }).click();
      const linked = ship.locator(".verify.fail", { hasText: "not read" });
      await linked.waitFor(LONG);
      assert.deepEqual(
        await linked.locator(".verify-paths li").evaluateAll((lis) =>
          lis.map((li) => [li.querySelector(".label").textContent, li.querySelector(".path").textContent]),
        ),
        [
          ["Not read", edited],
          ["Link", edited],
          ["Added", added],
        ],
      );
      assert.equal(
        await linked.locator("p").first().textContent(),
        "Verify failed: 1 file not read (reached through a link), 1 unexpected file or folder.",
      );
      await shootThemed(page, "ship-verify-link", ".done-card");
      const exec = await host.calls("ship_execute");
      assert.deepEqual(exec.map((c) => [c.args.write, c.args.outDir, c.args.resume]), [
        [false, dry, false],
        [true, real, false],
      ]);
      await shootThemed(page, "ship-done", ".actions-card");
    });
  });
});

describe("Ship after a batch", () => {
  test("the row opened last is the source, with the verdict the batch gave it, and its plan reads the batch's analysis", async () => {
    const folder = join(dir, "ship-batch");
    mkdirSync(folder);
    await makeExample(join(folder, "01 Opening.wav"), ["--seconds", "3"]);
    await makeExample(join(folder, "02 Closing.wav"), ["--seconds", "3"]);
    await withRealPage({}, async (host, page) => {
      await host.drop(folder);
      await page.getByText("Batch · 2 files").waitFor(LONG);
      await page.locator(".batch-row", { hasText: "01 Opening.wav" }).click();
      await page.locator(".result").waitFor();
      const verdict = (await page.locator(".result .head .pill").first().textContent()).trim();
      await page.keyboard.press("Escape");
      await page.getByText("Batch · 2 files").waitFor();
      await tab(page, "Ship");
      const ship = page.locator(".ship");
      await ship.locator(".form-row", { hasText: "Source file" }).getByText("01 Opening.wav").waitFor();
      assert.equal((await ship.locator(".screen-head .pill").textContent()).trim(), verdict);
      assert.equal(await ship.getByText("Run QC on this file before shipping", { exact: false }).count(), 0);
      await ship.locator("select.profile").selectOption("distributor-generic");
      await ship.getByLabel("Artist").fill("The Band");
      await ship.getByLabel("Product title").fill("Night Drive");
      await ship.getByLabel("Track title").fill("Opening");
      await ship.getByRole("button", { name: "Preview delivery" }).click();
      await ship.locator(".plan .entries tbody tr").first().waitFor(LONG);
      assert.equal((await host.calls("ship_plan"))[0].args.args.path, join(folder, "01 Opening.wav"));
      assert.equal(await ship.locator(".error-card").count(), 0);
      assert.equal(await ship.locator(".blocked", { hasText: "No QC evidence" }).count(), 0);
      await shootThemed(page, "ship-after-batch", ".ship");
    });
  });
});

describe("Ship without stereo evidence", () => {
  test("the box waives the missing stereo reference end to end, and a dry run writes only the sidecar", async () => {
    const out = join(dir, "ship-ack");
    mkdirSync(out);
    await withRealPage({ rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      await host.drop(master);
      await page.locator(".result").waitFor(LONG);
      await tab(page, "Ship");
      const ship = page.locator(".ship");
      await ship.locator("select.profile").selectOption("sony-music-atmos");
      await ship.getByLabel("Artist").fill("The Band");
      await ship.getByLabel("Product title").fill("Night Drive");
      await ship.getByLabel("Track title").fill("Intro");
      await ship.locator(".form-row", { hasText: "Destination folder" }).getByRole("button").click();
      await ship.getByRole("button", { name: "Preview delivery" }).click();
      await ship.locator(".blocked", { hasText: "No stereo evidence. Re-run QC with a stereo reference" }).waitFor(LONG);
      await ship.getByLabel("No stereo evidence").check();
      await ship.locator(".blocked", { hasText: "No stereo evidence." }).waitFor({ state: "detached", ...LONG });
      if (await ship.getByLabel("Allow fail").isEnabled()) await ship.getByLabel("Allow fail").check();
      await ship.getByRole("button", { name: "Dry-run" }).click();
      await ship.locator(".done-card", { hasText: "Dry run finished." }).waitFor(LONG);
      assert.equal(await ship.getByRole("button", { name: "Verify" }).count(), 0);
      const [exec] = await host.calls("ship_execute");
      assert.equal(exec.args.noStereoAck, true);
      // Only the sidecar folder and its three files: no delivery tree.
      const top = readdirSync(out);
      assert.equal(top.length, 1, JSON.stringify(top));
      assert.ok(top[0].endsWith("__ship"), top[0]);
      assert.deepEqual(readdirSync(join(out, top[0])).sort(), ["DELIVERY_NOTE.md", "SHA256SUMS", "manifest.json"]);
      const manifest = JSON.parse(readFileSync(join(out, top[0], "manifest.json"), "utf8"));
      assert.equal(manifest.overrides.no_stereo_evidence_ack, true);
    });
  });
});

describe("Encode tab", () => {
  test("a run with the stand-in capture tool ends in the per-channel table; its log shows as text", async () => {
    const tools = join(dir, "tools");
    mkdirSync(tools, { recursive: true });
    const capture = await writeCapture(master, join(tools, "capture.f32"));
    const encoded = join(dir, "Example Master.mp4");
    writeFileSync(encoded, "");
    process.env.TAVIK_SYSCAP = writeCaptureTool(join(tools, "tavik-syscap"), capture, { logLine: "<b>tap</b> ready" });
    try {
      await withRealPage({ rules: { "plugin:dialog|open": { resolve: encoded } } }, async (host, page) => {
        await host.drop(master);
        await page.locator(".result").waitFor(LONG);
        await tab(page, "Encode");
        const enc = page.locator(".encode");
        await enc.locator('[data-tour="enc-adm"] .value', { hasText: "Example Master.wav" }).waitFor();
        await enc.locator('[data-tour="enc-encoded"]').getByRole("button").click();
        await enc.locator("select.endpoint").selectOption("spatial-1");
        assert.equal(await enc.locator("select.endpoint option:checked").textContent(), "Studio 7.1.4 bus · 12 ch");
        await enc.getByRole("button", { name: "Start" }).click();
        await enc.locator(".channels tbody tr").first().waitFor(LONG);
        assert.equal(await enc.locator(".channels tbody tr").count(), 12);
        assert.match(await enc.locator(".summary-line").textContent(), /^Decode lag 480 \(10\.00 ms\)/);
        // The master is shorter than the continuity probe needs: said in the page's words.
        assert.match(
          await enc.locator(".banner-line", { hasText: "Continuity not verified" }).textContent(),
          /^Continuity not verified: the capture lasts 12\.0\ss; the check needs at least 54\.0\ss\.$/,
        );
        const run = (await host.calls("encode_run"))[0].args;
        assert.deepEqual(Object.keys(run), ["adm", "encoded", "device", "runId"]);
        assert.match(run.runId, /^enc-[0-9a-z]+-1$/);
        await enc.locator(".log summary").click();
        assert.equal(await enc.locator(".log pre").textContent(), "<b>tap</b> ready");
        assert.equal(await enc.locator(".log b").count(), 0);
        await shootThemed(page, "encode", ".encode-result");
      });
    } finally {
      delete process.env.TAVIK_SYSCAP;
    }
  });

  test("without the capture tool the screen says what the check needs and how to get it; what cannot run is off", async () => {
    const want = await cliCall("encode_devices");
    assert.equal(want.ok, false);
    await withRealPage({}, async (host, page) => {
      await tab(page, "Encode");
      const enc = page.locator(".encode");
      const note = enc.getByRole("note");
      await note.getByRole("heading", { name: "This check needs the capture tool" }).waitFor(LONG);
      await note.getByText("Put tavik-syscap next to the TAVIK QC program", { exact: false }).waitFor();
      assert.equal(await enc.locator(".error-line").count(), 0, "no red block");
      // The back end's own words stay one click away.
      await note.getByText("Details").click();
      assert.equal(await note.locator(".tool-details p").textContent(), want.error);
      assert.ok(await enc.locator("select.endpoint").isDisabled());
      assert.ok(await enc.getByRole("button", { name: "Start" }).isDisabled());
      assert.ok(await enc.getByRole("button", { name: "Refresh" }).isEnabled());
      assert.equal(await enc.getByText("Choose a master, an encoded file and an endpoint first.").count(), 0);
      await shootThemed(page, "encode-no-tool");
    });
  });

});

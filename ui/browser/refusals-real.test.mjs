// What the page shows when the back end could not do what was asked, against the real back end:
// a real Ship onto a volume that fills, onto an output folder moved while it is written, and
// past a write that fails once, ends with the incomplete card (never the done card or Verify),
// its reason in the page's words with the one thing to do (Resume only for the failure that
// passes, which it then writes to the end) and the back end's line as the tooltip; a strip onto a volume without no-replace renames or
// hard links is refused in the page's words, in each language; a Verify of a delivery whose
// manifest is gone, or is only the empty claim a stopped delivery left, is refused in Verify's own words, and so is one
// whose manifest this account may not read; a pipe at a delivered name and a file the record names outside the delivery are
// told for what they are; a delivery note edited by hand refuses the next Ship as an edit, not as another's file; a master renamed after
// Preview or while it is copied is a source that is gone, named; a title changed after a complete delivery meets that delivery's master,
// named as the earlier delivery's; a copy that reads back wrong is an incomplete delivery that Resume ends. The volume's faults come from a
// small preloaded library (volume-faults.c) that the test compiles: no mount, no privileges.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { faultyCli, launch, makeExample, scratch, shoot, SHOTS, volumeFaults, waitFor, withPage } from "./harness.mjs";
import { shownJapanese } from "./page-checks.mjs";

const LONG = { timeout: 120000 };
let browser;
let dir;
let master;
let shim = null;
let why = "";

before(async () => {
  dir = scratch("tavik-refusals-");
  ({ shim, why } = volumeFaults(dir));
  if (!shim) return;
  browser = await launch();
  master = await makeExample(join(dir, "Example Master.wav"));
});
after(async () => browser?.close());

/** A command that starts the back end with one of the volume's faults under `folder`. */
function cliWithFault(name, variable, folder) {
  return faultyCli(dir, shim, name, { [variable]: folder });
}

/**
 * Drops the master (or `source`), fills the Ship form, previews and ships it for real into `out`;
 * `beforeShip` is given the plan's root and first destination, under `out`, just before Ship is
 * pressed.
 */
async function shipForReal(host, page, out, beforeShip = async () => {}, source = master) {
  await host.drop(source);
  await page.locator(`.result h1.file[title="${source}"]`).waitFor(LONG);
  await page.getByRole("tab", { name: "Ship" }).click();
  const ship = page.locator(".ship");
  await ship.locator("select.profile").selectOption("distributor-generic");
  await ship.getByLabel("Artist").fill("The Band");
  await ship.getByLabel("Product title").fill("Night Drive");
  await ship.getByLabel("Track title").fill("Intro");
  await ship.getByRole("button", { name: "Preview delivery" }).click();
  await ship.locator(".plan .entries tbody tr").first().waitFor(LONG);
  if (await ship.getByLabel("Allow fail").isEnabled()) await ship.getByLabel("Allow fail").check();
  await ship.locator(".form-row", { hasText: "Destination folder" }).getByRole("button").click();
  await ship.getByLabel("Write to disk").check();
  const root = (await ship.locator(".plan .dim .path").textContent()).trim();
  const dest = await ship.locator(".plan .entries tbody tr td.path").first().getAttribute("title");
  await beforeShip(join(out, root), join(out, dest));
  await ship.getByRole("button", { name: "Ship", exact: true }).click();
  return ship;
}

const SIZES = [
  [720, 560],
  [880, 780],
];

/** Screenshots of `selector`, as the page shows it now, at both window sizes (when asked for). */
async function shotsNow(page, name, selector, lang) {
  if (!SHOTS) return;
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await page.locator(selector).first().evaluate((el) => el.scrollIntoView({ block: "center" }));
    await shoot(page, `${name}-${lang}-${w}x${h}.png`);
  }
}

/** Screenshots of `selector` in each language (a view that follows the language) at both sizes. */
async function shots(page, name, selector, langs = ["en", "de", "ja"]) {
  if (!SHOTS) return;
  for (const lang of langs) {
    await page.locator(".lang-select").selectOption(lang);
    await shotsNow(page, name, selector, lang);
  }
  await page.locator(".lang-select").selectOption("en");
}

describe("a Ship that did not finish", () => {
  const cases = [
    {
      name: "a volume that fills",
      fault: "TAVIK_FAULT_FULL",
      kind: "disk_full",
      line: /No space left on device \(os error 28\)/,
      resume: false,
    },
    {
      name: "a write that fails once",
      fault: "TAVIK_FAULT_EIO",
      kind: "io",
      line: /Input\/output error \(os error 5\)/,
      resume: true,
    },
    {
      name: "an output folder moved while it is written",
      fault: "TAVIK_FAULT_MOVE",
      kind: "folder_moved",
      line: /was moved or replaced while the delivery was written/,
      // Choosing the destination again makes a new plan, whose Ship starts afresh.
      resume: false,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the incomplete card with its reason in the page's words, no done card and no Verify`, async (t) => {
      if (!shim) return t.skip(why);
      const out = join(dir, `out-${c.kind}`);
      mkdirSync(out);
      const cli = cliWithFault(c.kind, c.fault, out);
      await withPage(browser, { backend: "real", cli, rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
        const ship = await shipForReal(host, page, out);
        const card = ship.locator(".incomplete-card");
        await card.waitFor(LONG);
        assert.equal(await card.locator(".card-title").textContent(), "The delivery is incomplete");
        // Held by its kind: the sentence for it is the page's table's.
        const reason = card.locator(".error-text");
        assert.equal(await reason.getAttribute("data-kind"), c.kind);
        assert.match(await reason.getAttribute("title"), c.line);
        assert.equal(await ship.locator(".done-card").count(), 0);
        assert.equal(await ship.getByRole("button", { name: "Verify" }).count(), 0);
        assert.equal(await ship.getByRole("button", { name: "Resume" }).count(), c.resume ? 1 : 0);
        assert.doesNotMatch(await card.textContent(), /Delivery written/);
        // One thing to do: the sentence says it, and no line beside it offers another (the
        // folder it names is no instruction).
        assert.equal(await card.locator("p:not(.subject)").count(), 1);
        if (c.kind === "folder_moved") assert.equal(await card.locator(".subject").textContent(), `“${basename(out)}” in ${dir}`);
        // A file that could not be written is named by its delivered name, never by the scratch
        // file that went with the failure; a full volume names none.
        if (c.kind === "io") assert.match(await card.locator(".subject").textContent(), /^“01_Intro_ADMBWF\.wav” in /);
        if (c.kind === "disk_full") assert.equal(await card.locator(".subject").count(), 0);
        assert.equal((await reason.textContent()).includes("Resume"), c.resume);
        await shots(page, `ship-incomplete-${c.kind}`, ".incomplete-card", ["en", "de", "ja", "ko"]);
        if (c.resume) {
          // The failure has passed: Resume writes the delivery to the end.
          await ship.getByRole("button", { name: "Resume" }).click();
          await ship.locator(".done-card").waitFor(LONG);
          assert.equal(await ship.locator(".incomplete-card").count(), 0);
        }
      });
      if (c.kind === "folder_moved") {
        // What the card says of the disk: the files went with the folder, the master among
        // them and a manifest that marks the delivery incomplete; nothing claims a delivery
        // under the name given.
        const moved = `${out}.moved`;
        const files = readdirSync(moved, { recursive: true }).map(String);
        const wav = files.find((f) => f.endsWith(".wav"));
        assert.ok(wav && statSync(join(moved, wav)).size === statSync(master).size, files.join(" "));
        const record = files.find((f) => f.endsWith("manifest.json"));
        assert.ok(record, files.join(" "));
        assert.equal(JSON.parse(readFileSync(join(moved, record), "utf8")).status, "Incomplete");
        assert.deepEqual(existsSync(out) ? readdirSync(out) : [], []);
      }
    });
  }
});

describe("a refusal that asks for one file to be moved or removed", () => {
  // Before the first real Ship something stands where it would write: another's file where
  // the master goes, or, where the manifest goes, an empty file only its owner may read (what
  // a delivery stopped as it took the name leaves). The card names the file and its folder,
  // as text, so the instruction can be followed without the tooltip.
  const cases = [
    {
      kind: "not_ours",
      place: (root, dest) => {
        mkdirSync(dirname(dest), { recursive: true });
        writeFileSync(dest, "<b>someone else's</b>");
        return dest;
      },
    },
    {
      kind: "left_claim",
      place: (root) => {
        const record = join(`${root}__ship`, "manifest.json");
        mkdirSync(dirname(record), { recursive: true });
        writeFileSync(record, "", { mode: 0o600 });
        return record;
      },
    },
  ];
  for (const c of cases) {
    test(`${c.kind}: the card names the file and the folder it is in`, async () => {
      const out = join(dir, `out-${c.kind}`);
      mkdirSync(out);
      let placed = "";
      await withPage(browser, { backend: "real", rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
        const ship = await shipForReal(host, page, out, async (root, dest) => {
          placed = c.place(root, dest);
        });
        await ship.locator(`.error-card .error-text[data-kind="${c.kind}"]`).waitFor(LONG);
        const card = ship.locator(".error-card");
        assert.equal(await card.locator(".subject").textContent(), `“${basename(placed)}” in ${dirname(placed)}`);
        assert.equal(await card.locator(".subject b").count(), 0);
        assert.ok((await card.locator(".error-text").getAttribute("title")).includes(placed));
        for (const [lang, where] of [
          ["de", `„${basename(placed)}“ in ${dirname(placed)}`],
          ["ja", `${dirname(placed)} 内の「${basename(placed)}」`],
        ]) {
          await page.locator(".lang-select").selectOption(lang);
          await card.locator(".subject", { hasText: where }).waitFor();
        }
        await page.locator(".lang-select").selectOption("en");
        await shots(page, `ship-refused-${c.kind}`, ".error-card");
      });
      // Refused before anything was written: the file stands as it was.
      assert.ok(existsSync(placed));
    });
  }
});

describe("a Verify refused", () => {
  // The record gone, then only claimed: the empty file, for its owner alone, that a delivery
  // stopped as it took the record's name leaves. Verify says each in its own words; only the
  // claim, where nothing was delivered to the end, sends the user to ship again.
  const refusals = [
    { what: "gone", alter: (manifest) => rmSync(manifest), kind: "manifest_missing", line: "MissingManifest", shipAgain: false },
    { what: "claimed", alter: (manifest) => writeFileSync(manifest, "", { mode: 0o600 }), kind: "left_claim", line: "InvalidManifest", shipAgain: true },
  ];

  test("a delivery whose manifest is gone, then empty: the page's words in each language, the back end's line in the tooltip, 'ship again' only where nothing was delivered; put back, the next Verify passes and the refusal is gone", async () => {
    const out = join(dir, "out-verify");
    mkdirSync(out);
    await withPage(browser, { backend: "real", rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      const ship = await shipForReal(host, page, out);
      await ship.locator(".done-card", { hasText: "Delivery written" }).waitFor(LONG);
      const manifest = await ship.locator(".done-card .paths .path").first().textContent();
      assert.ok(manifest.endsWith("manifest.json") && existsSync(manifest), manifest);
      const kept = join(dir, "manifest.kept.json");
      copyFileSync(manifest, kept);
      const card = ship.locator(".error-card:not(.incomplete-card)");
      const reason = card.locator(".error-text");
      for (const r of refusals) {
        r.alter(manifest);
        await ship.getByRole("button", { name: "Verify" }).click();
        // Held by its kind and file: the sentences are the page's table's, read in its own tests.
        await card.locator(`.error-text[data-kind="${r.kind}"]`).waitFor(LONG);
        const line = await reason.getAttribute("title");
        assert.ok(line.startsWith(`${r.line}: ${manifest}: `), line);
        const english = await reason.textContent();
        assert.equal(/ship again/.test(english), r.shipAgain, english);
        for (const lang of ["en", "de", "ja", "ko"]) {
          await page.locator(".lang-select").selectOption(lang);
          if (lang !== "en") await waitFor(async () => (await reason.textContent()) !== english, `${r.what} in ${lang}`);
          const text = await reason.textContent();
          assert.doesNotMatch(text, /os error|MissingManifest|InvalidManifest|manifest\.json/);
          assert.equal(await reason.getAttribute("title"), line);
          await shotsNow(page, `ship-verify-refused${r.shipAgain ? "-claim" : ""}`, ".error-card", lang);
        }
        await page.locator(".lang-select").selectOption("en");
        // The manifest put back: the next Verify passes, and its answer stands alone.
        rmSync(manifest, { force: true });
        copyFileSync(kept, manifest);
        await ship.getByRole("button", { name: "Verify" }).click();
        await ship.locator(".verify.pass").waitFor(LONG);
        assert.equal(await card.count(), 0);
        assert.match(await ship.locator(".verify.pass").textContent(), /^Verified: /);
        await shots(page, `ship-verify-passed-after-${r.what}`, ".done-card");
      }
    });
  });
});

/** Screenshots of `selector` in English, German and Japanese, light and dark, at both sizes. */
async function shotsThemed(page, name, selector) {
  for (const lang of ["en", "de", "ja"]) {
    await page.locator(".lang-select").selectOption(lang);
    for (const scheme of ["light", "dark"]) {
      await page.evaluate((s) => document.documentElement.setAttribute("data-theme", s), scheme);
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        await page.locator(selector).first().evaluate((el) => el.scrollIntoView({ block: "center" }));
        await shoot(page, `${name}-${lang}-${scheme}-${w}x${h}.png`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, `${name} ${lang} ${scheme} ${w} scrolls sideways`);
      }
    }
  }
  await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
  await page.locator(".lang-select").selectOption("en");
}

/**
 * A refusal's sentence follows the language: in German and Japanese it is another text than in
 * English, and none names the back end's line (the tooltip keeps it).
 */
async function inEachLanguage(page, locator) {
  const english = await locator.textContent();
  const line = await locator.getAttribute("title");
  for (const lang of ["de", "ja"]) {
    await page.locator(".lang-select").selectOption(lang);
    await waitFor(async () => (await locator.textContent()) !== english, `the refusal in ${lang}`);
    assert.ok(!(await locator.textContent()).includes(line), lang);
    assert.equal(await locator.getAttribute("title"), line);
  }
  await page.locator(".lang-select").selectOption("en");
}

/** The text of `locator` in each language: en, de and ja in the page's own words. */
async function saysIn(page, locator, says) {
  for (const [lang, text] of says) {
    await page.locator(".lang-select").selectOption(lang);
    await locator.filter({ hasText: text.slice(0, 12) }).first().waitFor(LONG);
    assert.equal(await locator.first().textContent(), text, lang);
  }
  await page.locator(".lang-select").selectOption("en");
}

describe("Verify's and Ship's answers in their own words", () => {
  // A manifest this account may not read, a named pipe where the master was delivered, a record
  // edited to name a file outside the delivery, and a delivery note edited by hand before a
  // second Ship: each answered by the real back end, each told for what it is in the page's
  // words, never as a missing manifest, a changed file or another's file.
  test("an unreadable manifest, a FIFO at the master's name, a file recorded outside, an edited note", async (t) => {
    if (!shim) return t.skip(why);
    const out = join(dir, "out-words");
    mkdirSync(out);
    const sidecar = join(out, "TheBand_NightDrive__ship");
    const record = join(sidecar, "manifest.json");
    const cli = cliWithFault("deny", "TAVIK_FAULT_DENY", record);
    await withPage(browser, { backend: "real", cli, rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      const ship = await shipForReal(host, page, out);
      await ship.locator(".done-card", { hasText: "Delivery written" }).waitFor(LONG);
      assert.equal(await ship.locator(".done-card .paths .path").first().textContent(), record);
      const verify = () => ship.getByRole("button", { name: "Verify" }).click();

      // The record is there, but this account may not read it.
      writeFileSync(`${record}.deny`, "");
      await verify();
      // Held by its kind and the file it names; the sentences are the page's table's.
      const refused = ship.locator('.error-card:not(.incomplete-card) .error-text[data-kind="permission"]');
      await refused.waitFor(LONG);
      assert.match(await refused.getAttribute("title"), /manifest\.json: Permission denied \(os error 13\)$/);
      assert.ok((await refused.getAttribute("title")).includes(record));
      assert.equal(await ship.locator(".error-card .subject").textContent(), `“manifest.json” in ${sidecar}`);
      await inEachLanguage(page, refused);
      await shotsThemed(page, "ship-verify-permission", ".error-card");
      rmSync(`${record}.deny`);

      // A named pipe where the master was delivered: never opened, named for what it is.
      const recorded = JSON.parse(readFileSync(record, "utf8")).entries.map((e) => e.dest_path);
      const delivered = recorded.find((p) => p.endsWith(".wav"));
      const aside = join(dir, "words-kept.wav");
      renameSync(delivered, aside);
      execFileSync("mkfifo", [delivered]);
      await verify();
      const answer = ship.locator(".verify.fail");
      await answer.locator("p", { hasText: "named pipe" }).waitFor(LONG);
      const named = () =>
        answer.locator(".verify-paths li").evaluateAll((lis) => lis.map((li) => [li.querySelector(".label").textContent, li.querySelector(".path").textContent]));
      assert.deepEqual(await named(), [["Named pipe (FIFO)", delivered]]);
      await saysIn(page, answer.locator("p").first(), [
        ["en", "Verify failed: 1 named pipe where a delivered file should be (not read)."],
        ["de", "Verifizierung fehlgeschlagen: 1 Named Pipe anstelle einer gelieferten Datei (nicht gelesen)."],
        ["ja", shownJapanese("検証は通りませんでした：納品ファイルの代わりに置かれた名前付きパイプ 1 個（読み取りなし）。")],
      ]);
      assert.doesNotMatch(await answer.textContent(), /SHA-256|changed/);
      await shotsThemed(page, "ship-verify-fifo", ".done-card .verify");
      rmSync(delivered);
      renameSync(aside, delivered);

      // The record edited to name a good copy elsewhere: that file is outside the delivery, not
      // looked for, and not missing.
      const elsewhere = join(dir, "words-elsewhere", "<b>Copy</b>.wav");
      mkdirSync(dirname(elsewhere), { recursive: true });
      copyFileSync(delivered, elsewhere);
      const kept = readFileSync(record, "utf8");
      const edited = JSON.parse(kept);
      edited.entries.find((e) => e.dest_path === delivered).dest_path = elsewhere;
      writeFileSync(record, JSON.stringify(edited, null, 2));
      await verify();
      await answer.locator("p", { hasText: "outside the delivery" }).waitFor(LONG);
      assert.equal(
        await answer.locator("p").first().textContent(),
        "Verify failed: 1 file changed (size differs), 1 unexpected file or folder, 1 file the manifest records outside the delivery (not read).",
      );
      const rows = await named();
      assert.deepEqual(rows.filter(([label]) => label !== "Changed"), [
        ["Outside the delivery", elsewhere],
        ["Added", delivered],
      ]);
      assert.ok(!rows.some(([label]) => label === "Missing"), JSON.stringify(rows));
      // The rows name it, as text; no line in the back end's English repeats them.
      assert.equal(await answer.locator(".verify-note").count(), 0);
      assert.equal(await answer.locator(".verify-paths b").count(), 0, "the path is text");
      await saysIn(page, answer.locator("p").first(), [
        ["de", "Verifizierung fehlgeschlagen: 1 geänderte Datei (Größe weicht ab), 1 unerwarteter Eintrag, 1 Datei, die das Manifest außerhalb der Lieferung verzeichnet (nicht gelesen)."],
        ["ja", shownJapanese("検証は通りませんでした：変更されたファイル 1 個（サイズ不一致）、想定外のファイルまたはフォルダー 1 個、マニフェストが納品物の外に記録しているファイル 1 個（読み取りなし）。")],
      ]);
      await shotsThemed(page, "ship-verify-outside", ".done-card .verify");
      writeFileSync(record, kept);

      // The delivery note edited by hand, then Ship again: refused as a file this delivery wrote
      // and someone changed since, not as another's file in the way.
      const note_md = join(sidecar, "DELIVERY_NOTE.md");
      appendFileSync(note_md, "\nA line the engineer added.\n");
      await ship.getByRole("button", { name: "Ship", exact: true }).click();
      const why = ship.locator('.error-card:not(.incomplete-card) .error-text[data-kind="changed_since"]');
      await why.waitFor(LONG);
      assert.ok((await why.getAttribute("title")).startsWith(`${note_md} `), await why.getAttribute("title"));
      await inEachLanguage(page, why);
      assert.equal(await ship.locator(".incomplete-card").count(), 0);
      await shotsThemed(page, "ship-changed-since", ".error-card");
      assert.match(readFileSync(note_md, "utf8"), /A line the engineer added\./);
    });
  });
});

describe("a source gone, an earlier delivery, a copy that reads back wrong", () => {
  /** The card of `kind` the Ship tab shows now, and the line that names its file. */
  const cardOf = (ship, kind) => ship.locator(`.error-card:has(.error-text[data-kind="${kind}"])`);
  const named = (path) => `“${basename(path)}” in ${dirname(path)}`;

  // A master renamed after its Preview is refused before anything is written; one renamed while
  // it is copied (the first read of the copy renames it) leaves an incomplete delivery. Both are
  // told as a source that is gone, naming it, never as a source that changed.
  test("a master renamed after Preview, then one renamed during the copy: source_missing, naming it", async (t) => {
    if (!shim) return t.skip(why);
    const out = join(dir, "out-renamed");
    mkdirSync(out);
    const before = join(dir, "Renamed Before.wav");
    const during = join(dir, "Renamed During.wav");
    copyFileSync(master, before);
    copyFileSync(master, during);
    const cli = cliWithFault("rename", "TAVIK_FAULT_RENAME", during);
    await withPage(browser, { backend: "real", cli, rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      let ship = await shipForReal(host, page, out, async () => renameSync(before, `${before}.moved`), before);
      const refused = cardOf(ship, "source_missing");
      await refused.waitFor(LONG);
      assert.ok(!(await refused.getAttribute("class")).includes("incomplete-card"));
      assert.equal(await refused.locator(".subject").textContent(), named(before));
      assert.deepEqual(readdirSync(out), []);

      await page.getByRole("tab", { name: "QC" }).click();
      ship = await shipForReal(host, page, out, async () => writeFileSync(`${during}.rename`, ""), during);
      const stopped = ship.locator('.incomplete-card:has(.error-text[data-kind="source_missing"])');
      await stopped.waitFor(LONG);
      assert.equal(await stopped.locator(".subject").textContent(), named(during));
      assert.equal(await stopped.locator(".error-text").getAttribute("title"), `source missing: ${during}`);
      assert.equal(await ship.locator('[data-kind="source_changed"]').count(), 0);
      await shots(page, "ship-source-renamed-during-copy", ".incomplete-card");
    });
    assert.ok(existsSync(`${during}.renamed`) && !existsSync(during));
  });

  // After a complete delivery, the track title changed and shipped into the same destination:
  // the master delivered there before is in the way under its old name, and the card says it is
  // the earlier delivery's, recorded in the manifest beside it, and what to do.
  test("the title changed after a complete delivery: the earlier delivery's master, named, in the page's words", async () => {
    const out = join(dir, "out-retitled");
    mkdirSync(out);
    let delivered = "";
    await withPage(browser, { backend: "real", rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      const ship = await shipForReal(host, page, out, async (root, dest) => {
        delivered = dest;
      });
      await ship.locator(".done-card", { hasText: "Delivery written" }).waitFor(LONG);
      await ship.getByLabel("Track title").fill("Outro");
      await ship.getByRole("button", { name: "Preview delivery" }).click();
      await ship.locator(".plan .entries tbody tr td.path", { hasText: "Outro" }).first().waitFor(LONG);
      await ship.getByRole("button", { name: "Ship", exact: true }).click();
      // Held by its kind and the file it names: the sentence is the page's table's.
      const card = cardOf(ship, "earlier_delivery");
      await card.waitFor(LONG);
      assert.equal(await card.locator(".subject").textContent(), named(delivered));
      assert.doesNotMatch(await card.textContent(), /did not write/);
      await shotsThemed(page, "ship-earlier-delivery", ".error-card");
    });
    // Refused before anything was written: the earlier delivery stands as it was.
    const record = JSON.parse(readFileSync(join(out, "TheBand_NightDrive__ship", "manifest.json"), "utf8"));
    assert.equal(record.status, "Complete");
    assert.equal(statSync(delivered).size, statSync(master).size);
  });

  // A copy that reads back otherwise than its master is not put in place; the disk keeps the
  // record of an incomplete delivery, and the card says so, names the file and offers Resume,
  // which copies it again and ends the delivery.
  test("a copy that reads back wrong: the incomplete delivery, naming the file, and Resume", async (t) => {
    if (!shim) return t.skip(why);
    const out = join(dir, "out-garbled");
    mkdirSync(out);
    const cli = cliWithFault("garble", "TAVIK_FAULT_GARBLE", out);
    let delivered = "";
    await withPage(browser, { backend: "real", cli, rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      const ship = await shipForReal(host, page, out, async (root, dest) => {
        delivered = dest;
      });
      const card = ship.locator('.incomplete-card:has(.error-text[data-kind="copy_mismatch"])');
      await card.waitFor(LONG);
      assert.equal(await card.locator(".subject").textContent(), named(delivered));
      assert.ok((await card.locator(".error-text").textContent()).includes("Resume"));
      assert.equal(JSON.parse(readFileSync(join(out, "TheBand_NightDrive__ship", "manifest.json"), "utf8")).status, "Incomplete");
      assert.ok(!existsSync(delivered));
      await shots(page, "ship-copy-mismatch", ".incomplete-card");
      await ship.getByRole("button", { name: "Resume" }).click();
      await ship.locator(".done-card", { hasText: "Delivery written" }).waitFor(LONG);
      assert.equal(await ship.locator(".incomplete-card").count(), 0);
    });
    assert.equal(statSync(delivered).size, statSync(master).size);
  });
});

describe("a strip refused by its volume", () => {
  test("a volume without no-replace renames or hard links: the refusal in the page's words in each language, the call's answer in the tooltip", async (t) => {
    if (!shim) return t.skip(why);
    const source = await makeExample(join(dir, "strip", "Silent Song.wav"), ["--binaural-per-channel"]);
    const cloud = join(dir, "cloud");
    mkdirSync(cloud);
    const cli = cliWithFault("no-links", "TAVIK_FAULT_NO_LINKS", cloud);
    await withPage(browser, { backend: "real", cli, rules: { "plugin:dialog|save": { resolve: join(cloud, "Silent Song clean.wav") } } }, async (host, page) => {
      await host.drop(source);
      await page.locator(".result").waitFor(LONG);
      await page.getByRole("button", { name: "Remove silent objects…" }).click();
      const notice = page.locator(".strip-notice.error");
      await notice.waitFor(LONG);
      assert.equal(
        await notice.textContent(),
        "Silent objects were not removed. This volume cannot save a file without risking replacing another. Save the new master to a local disk.",
      );
      const line = await notice.getAttribute("title");
      // The link's read-only answer is named as the link refused, not as a read-only disk.
      assert.match(line, /nor hard links \(link: refused \(os error 30\)\)/);
      assert.doesNotMatch(line, /Read-only file system/);
      await shotsNow(page, "strip-refused", ".strip-notice", "en");
      for (const [lang, lead] of [
        ["de", "Stille Objekte wurden nicht entfernt. Dieser Datenträger kann keine Datei speichern"],
        ["ja", shownJapanese("無音オブジェクトは削除されませんでした。このボリュームでは")],
      ]) {
        await page.locator(".lang-select").selectOption(lang);
        // The notice was made in English; a new strip in this language tells it in this one.
        await page.locator(".strip-button").scrollIntoViewIfNeeded();
        await page.locator(".strip-button").click();
        await page.locator(".strip-notice.error", { hasText: lead }).waitFor(LONG);
        const text = await page.locator(".strip-notice.error").textContent();
        assert.doesNotMatch(text, /renameat2|os error|offers neither/);
        await shotsNow(page, "strip-refused", ".strip-notice", lang);
      }
      await page.locator(".lang-select").selectOption("en");
      assert.deepEqual(readdirSync(cloud), []);
    });
  });
});

describe("the strip's notice", () => {
  test("after the re-check the notice stands under the new master's heading, in view, with sizes that show the change", async (t) => {
    if (!shim) return t.skip(why);
    const source = await makeExample(join(dir, "strip-ok", "Silent Song.wav"), ["--binaural-per-channel"]);
    const out = (lang) => join(dir, "strip-ok", `Silent Song clean ${lang}.wav`);
    const saves = ["en", "de", "ja"].map((lang) => ({ resolve: out(lang) }));
    await withPage(browser, { backend: "real", rules: { "plugin:dialog|save": saves } }, async (host, page) => {
      await page.setViewportSize({ width: 720, height: 560 });
      await host.drop(source);
      await page.locator(".result").waitFor(LONG);
      await page.locator(".strip-button").scrollIntoViewIfNeeded();
      await page.locator(".strip-button").click();
      await page.locator(".result .head .file", { hasText: "Silent Song clean en.wav" }).waitFor(LONG);
      const notice = page.locator(".strip-notice", { hasText: "checked again below" });
      await notice.waitFor(LONG);
      const text = await notice.textContent();
      const [, before, after] = text.match(/\((\d+(?:\.\d)?\u00a0(?:MiB|KiB|B)) → (\d+(?:\.\d)?\u00a0(?:MiB|KiB|B))\)/) ?? [];
      assert.ok(before && after && before !== after, text);
      // Where the reader looks once the new master's result is up: under its heading, in view.
      await page.waitForFunction(() => {
        const r = document.querySelector(".strip-notice")?.getBoundingClientRect();
        return !!r && r.top >= 0 && r.bottom <= window.innerHeight;
      });
      const [head, box] = await Promise.all([page.locator(".result .head").boundingBox(), notice.boundingBox()]);
      assert.ok(box.y >= head.y + head.height - 1 && box.y - (head.y + head.height) < 60, `${JSON.stringify(head)} ${JSON.stringify(box)}`);
      await shotsNow(page, "strip-notice", ".strip-notice", "en");
      // The same in German and Japanese, each strip made in its language from the source.
      for (const lang of ["de", "ja"]) {
        await page.locator(".lang-select").selectOption(lang);
        await host.drop(source);
        await page.locator(".result .head .file", { hasText: "Silent Song.wav" }).waitFor(LONG);
        await page.locator(".strip-button").scrollIntoViewIfNeeded();
        await page.locator(".strip-button").click();
        await page.locator(".result .head .file", { hasText: `Silent Song clean ${lang}.wav` }).waitFor(LONG);
        await page.locator(".strip-notice").waitFor(LONG);
        await shotsNow(page, "strip-notice", ".strip-notice", lang);
      }
      await page.locator(".lang-select").selectOption("en");
    });
  });
});

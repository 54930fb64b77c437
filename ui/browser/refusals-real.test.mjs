// What the page shows when the back end could not do what was asked, against the real back end:
// a real Ship onto a volume that fills, onto an output folder moved while it is written, and
// past a write that fails once, ends with the incomplete card (never the done card or Verify),
// its reason in the page's words with the one thing to do (Resume only for the failure that
// passes, which it then writes to the end) and the back end's line as the tooltip; a strip onto a volume without no-replace renames or
// hard links is refused in the page's words, in each language; a Verify of a delivery whose
// manifest is gone, or is only the empty claim a stopped delivery left, is refused in Verify's own words. The volume's faults come from a
// small preloaded library (volume-faults.c) that the test compiles: no mount, no privileges.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifact, CLI, launch, makeExample, scratch, withPage } from "./harness.mjs";
import { shownJapanese } from "./page-checks.mjs";

const LONG = { timeout: 120000 };
const here = dirname(fileURLToPath(import.meta.url));
let browser;
let dir;
let master;
let shim = null;
let why = "";

before(async () => {
  dir = scratch("tavik-refusals-");
  try {
    shim = join(dir, "volume-faults.so");
    execFileSync("cc", ["-shared", "-fPIC", "-O1", "-o", shim, join(here, "volume-faults.c"), "-ldl"], { stdio: "pipe" });
  } catch (e) {
    shim = null;
    why = `no C compiler to build the volume's faults (${String(e.message ?? e).split("\n")[0]})`;
    return;
  }
  browser = await launch();
  master = await makeExample(join(dir, "Example Master.wav"));
});
after(async () => browser?.close());

/** A command that starts the back end with one of the volume's faults under `folder`. */
function cliWithFault(name, variable, folder) {
  const path = join(dir, `cli-${name}.sh`);
  writeFileSync(path, `#!/bin/sh\nexec env LD_PRELOAD='${shim}' ${variable}='${folder}' '${CLI}' "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}

/** Drops the master, fills the Ship form, previews and ships it for real into `out`. */
async function shipForReal(host, page, out) {
  await host.drop(master);
  await page.locator(".result").waitFor(LONG);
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
  await ship.getByRole("button", { name: "Ship", exact: true }).click();
  return ship;
}

const SIZES = [
  [720, 560],
  [880, 780],
];

/** Screenshots of `selector`, as the page shows it now, at both window sizes. */
async function shotsNow(page, name, selector, lang) {
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await page.locator(selector).first().evaluate((el) => el.scrollIntoView({ block: "center" }));
    await page.screenshot({ path: artifact(`${name}-${lang}-${w}x${h}.png`) });
  }
}

/** Screenshots of `selector` in each language (a view that follows the language) at both sizes. */
async function shots(page, name, selector, langs = ["en", "de", "ja"]) {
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
      says: "The destination volume is full, or its quota is used up.",
      line: /No space left on device \(os error 28\)/,
      resume: false,
    },
    {
      name: "a write that fails once",
      fault: "TAVIK_FAULT_EIO",
      kind: "io",
      says: "A file could not be read or written. Check the source and destination volumes, then press Resume.",
      line: /Input\/output error \(os error 5\)/,
      resume: true,
    },
    {
      name: "an output folder moved while it is written",
      fault: "TAVIK_FAULT_MOVE",
      kind: "folder_moved",
      says: "The destination folder was moved or replaced while the delivery was written",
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
        const reason = card.locator(".error-text");
        assert.ok((await reason.textContent()).startsWith(c.says), await reason.textContent());
        assert.match(await reason.getAttribute("title"), c.line);
        assert.equal(await ship.locator(".done-card").count(), 0);
        assert.equal(await ship.getByRole("button", { name: "Verify" }).count(), 0);
        assert.equal(await ship.getByRole("button", { name: "Resume" }).count(), c.resume ? 1 : 0);
        assert.doesNotMatch(await card.textContent(), /Delivery written/);
        // One thing to do: the sentence says it, and no line beside it offers another.
        assert.equal(await card.locator("p").count(), 1);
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
        // The files went with the folder; nothing claims a delivery under the name given.
        assert.ok(existsSync(`${out}.moved`));
        assert.deepEqual(existsSync(out) ? readdirSync(out) : [], []);
      }
    });
  }
});

describe("a Verify refused", () => {
  // The record gone, then only claimed: the empty file, for its owner alone, that a delivery
  // stopped as it took the record's name leaves. Verify says each in its own words; only the
  // claim, where nothing was delivered to the end, sends the user to ship again.
  const refusals = [
    {
      what: "gone",
      alter: (manifest) => rmSync(manifest),
      line: /^MissingManifest: .*manifest\.json: No such file or directory \(os error 2\)$/,
      shipAgain: false,
      says: [
        ["en", "The delivery's manifest cannot be found. Check that the destination volume is connected and the delivery has not been moved, then verify again."],
        ["de", "Das Manifest der Lieferung wurde nicht gefunden. Stellen Sie sicher, dass der Zieldatenträger angeschlossen ist und die Lieferung nicht verschoben wurde, und verifizieren Sie erneut."],
        ["ja", shownJapanese("納品のマニフェストが見つかりません。納品先のボリュームが接続されていて、納品物が移動されていないことを確認してから、もう一度検証してください。")],
        ["ko", "납품 매니페스트를 찾을 수 없습니다. 저장 위치 볼륨이 연결되어 있고 납품물이 옮겨지지 않았는지 확인한 뒤 다시 검증하세요."],
      ],
    },
    {
      what: "claimed",
      alter: (manifest) => writeFileSync(manifest, "", { mode: 0o600 }),
      line: /^InvalidManifest: .*manifest\.json: the record is an empty file such as a delivery stopped while it took that name leaves: it records nothing, so no delivered file can be verified against it, whole as it may be; if no delivery is writing there, remove it, then ship again$/,
      shipAgain: true,
      says: [
        ["en", "The delivery's manifest is an empty file such as a delivery stopped before it recorded anything leaves: it records nothing, so the delivered files cannot be verified against it, whole as they may be. If no delivery is writing there, remove the manifest, then ship again."],
        ["de", "Das Manifest der Lieferung ist eine leere Datei, wie sie eine Lieferung hinterlässt, die abgebrochen wurde, bevor sie etwas festhielt: Es hält nichts fest, daher lassen sich die gelieferten Dateien nicht damit prüfen, auch wenn sie vollständig sein mögen. Wenn dort keine Lieferung schreibt, entfernen Sie das Manifest und liefern Sie erneut aus."],
        ["ja", shownJapanese("納品のマニフェストが空のファイルです。何も記録しないうちに中断された納品が残すようなもので、何も記録していないため、納品されたファイルがそろっていても、これで検証することはできません。そこに書き込んでいる納品がなければ、マニフェストを削除してから、もう一度納品してください。")],
        ["ko", "납품 매니페스트가 빈 파일입니다. 아무것도 기록하기 전에 중단된 납품이 남기는 것과 같은 파일로, 기록된 것이 없으므로 납품된 파일이 온전하더라도 이것으로 검증할 수 없습니다. 그곳에 쓰고 있는 납품이 없다면 매니페스트를 삭제한 뒤 다시 납품하세요."],
      ],
    },
  ];

  test("a delivery whose manifest is gone, then empty: the page's words in each language, the back end's line in the tooltip, 'ship again' only where nothing was delivered", async () => {
    const out = join(dir, "out-verify");
    mkdirSync(out);
    await withPage(browser, { backend: "real", rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      const ship = await shipForReal(host, page, out);
      await ship.locator(".done-card", { hasText: "Delivery written" }).waitFor(LONG);
      const manifest = await ship.locator(".done-card .paths .path").first().textContent();
      assert.ok(manifest.endsWith("manifest.json") && existsSync(manifest), manifest);
      const card = ship.locator(".error-card:not(.incomplete-card)");
      const reason = card.locator(".error-text");
      for (const r of refusals) {
        r.alter(manifest);
        await ship.getByRole("button", { name: "Verify" }).click();
        await card.locator(".error-text", { hasText: r.says[0][1].slice(0, 40) }).waitFor(LONG);
        const line = await reason.getAttribute("title");
        assert.match(line, r.line);
        for (const [lang, says] of r.says) {
          await page.locator(".lang-select").selectOption(lang);
          await card.locator(".error-text", { hasText: says.slice(0, 12) }).waitFor(LONG);
          const text = await reason.textContent();
          assert.equal(text, says, `${r.what} ${lang}`);
          assert.doesNotMatch(text, /os error|MissingManifest|InvalidManifest|manifest\.json/);
          if (lang === "en") assert.equal(/ship again/.test(text), r.shipAgain, text);
          assert.equal(await reason.getAttribute("title"), line);
          await shotsNow(page, `ship-verify-refused${r.shipAgain ? "-claim" : ""}`, ".error-card", lang);
        }
        await page.locator(".lang-select").selectOption("en");
      }
    });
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

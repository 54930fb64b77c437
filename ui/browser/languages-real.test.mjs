// Every tab in every language at the default and the minimum window width, against the real
// back end with a result open on each tab: nothing scrolls sideways, the brand subtitle is
// not cut, no Stereo table header runs into its neighbour, and in the languages written with
// spaces no header, tab, button or pill breaks inside a word; the Stereo rows measured before
// a change of language follow it. Screenshots of each land in the artifacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifact, launch, makeExample, scratch, withPage } from "./harness.mjs";
import { writeStereoWav } from "./tab-fixtures.mjs";

const LONG = { timeout: 120000 };
const WHOLE = { timeout: 400000 };
const LANGS = ["en", "zh", "cn", "ja", "ko", "de", "fr", "es"];
// Words are separated by spaces in these (Korean keeps its words whole); in Chinese and
// Japanese a line may break between any two characters.
const SPACED = new Set(["en", "ko", "de", "fr", "es"]);
const SIZES = [
  { width: 880, height: 780 },
  { width: 720, height: 560 },
];
const TABS = ["qc", "encode", "ship", "stereo", "album"];

let browser;
let dir;
let master;
let stereo;
let album;

before(async () => {
  browser = await launch();
  dir = scratch("tavik-langs-");
  master = await makeExample(join(dir, "Example Master.wav"));
  // Loud enough that Spotify's true-peak advice is exceeded and the pill shows.
  stereo = writeStereoWav(join(dir, "stereo", "Mix.final.wav"), { dbfs: -0.5 });
  album = join(dir, "Night Drive");
  mkdirSync(album, { recursive: true });
  copyFileSync(master, join(album, "01 Intro.wav"));
  copyFileSync(master, join(album, "02 Drive.wav"));
  writeStereoWav(join(album, "01 Intro stereo.wav"), { dbfs: -8 });
  writeStereoWav(join(album, "02 Drive stereo.wav"), { dbfs: -14 });
});
after(async () => browser?.close());

const tabButton = (page, i) => page.locator('[role="tab"]').nth(i);

/** What a reader would call broken: for each element, its text and where it is cut or split. */
function layoutFaults(page, { spaced }) {
  return page.evaluate((spaced) => {
    const faults = [];
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    for (const el of [document.documentElement, document.querySelector(".main")]) {
      if (el && el.scrollWidth > el.clientWidth) faults.push(`${el.className || el.tagName} scrolls sideways`);
    }
    const sub = document.querySelector(".brand .subtitle");
    if (sub && visible(sub) && sub.scrollWidth > sub.clientWidth) faults.push(`brand subtitle cut: ${sub.textContent}`);
    for (const th of document.querySelectorAll(".platforms th")) {
      if (th.scrollWidth > th.clientWidth) faults.push(`header runs into the next column: ${th.textContent}`);
    }
    if (!spaced) return faults;
    // A line that ends between two letters or digits of one word (not at a space, hyphen,
    // slash or bracket).
    const labels = document.querySelectorAll('.platforms th, .platforms .pill, [role="tab"], button, .data-table th');
    for (const el of labels) {
      if (!visible(el)) continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.data;
        const whole = document.createRange();
        whole.selectNodeContents(n);
        if (whole.getClientRects().length < 2) continue; // on one line
        let lastTop = null;
        for (let i = 0; i < text.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const rect = r.getClientRects()[0];
          if (!rect) continue;
          const joined = i > 0 && /[\p{L}\p{N}]/u.test(text[i]) && /[\p{L}\p{N}]/u.test(text[i - 1]);
          if (joined && lastTop !== null && rect.top > lastTop + 2) {
            faults.push(`breaks inside a word: ${text.slice(Math.max(0, i - 10), i)}|${text.slice(i, i + 10)}`);
          }
          lastTop = rect.top;
        }
      }
    }
    return faults;
  }, spaced);
}

test("every tab in every language at 880 and 720 px: nothing cut, run together or broken inside a word", WHOLE, async () => {
  await withPage(browser, { backend: "real", viewport: SIZES[0] }, async (host, page) => {
    // One result on each tab, in English; the languages then relabel the same screens.
    await host.drop(master);
    await page.locator(".result").waitFor(LONG);
    await tabButton(page, 3).click();
    await host.drop(stereo);
    await page.locator(".platforms tbody tr").first().waitFor(LONG);
    await tabButton(page, 4).click();
    await host.drop(album);
    await page.locator(".album-rows tbody tr").first().waitFor(LONG);
    await tabButton(page, 2).click();
    await page.locator(".ship select.profile").selectOption("distributor-generic");

    const faults = [];
    const kinds = new Set();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const code of LANGS) {
        await page.locator(".lang-select").selectOption(code);
        for (const [i, name] of TABS.entries()) {
          await tabButton(page, i).click();
          if (name === "stereo") {
            await page.locator(".platforms").scrollIntoViewIfNeeded();
            kinds.add(await page.locator(".platforms tbody tr .dim").first().textContent());
          }
          else await page.evaluate(() => document.querySelector(".main")?.scrollTo(0, 0));
          await page.screenshot({ path: artifact(`lang-${code}-${name}-${size.width}x${size.height}.png`) });
          for (const f of await layoutFaults(page, { spaced: SPACED.has(code) })) {
            faults.push(`${code} ${name} ${size.width}: ${f}`);
          }
        }
      }
    }
    assert.deepEqual(faults, []);
    // The rows were measured in English and relabelled in each language.
    assert.equal(kinds.size, LANGS.length, [...kinds].join(" | "));
  });
});

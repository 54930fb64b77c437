// Every tab in every language at the default and the minimum window width, against the real
// back end: the start screen and the empty Ship form, then a result open on each tab and a
// folder batch. Nothing scrolls sideways, the brand subtitle is not cut, no header is cut
// with an ellipsis, no Stereo table header runs into its neighbour; no header, tab, button,
// pill or form label breaks inside a word (between letters in the languages written with
// spaces, inside a katakana or Hangul word in any), no sentence breaks inside a katakana or
// Hangul word, no line of a Chinese or Japanese label holds one character, and no number is
// parted from its unit; the Stereo rows measured before a change of language follow it.
// Screenshots of each land in the artifacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, makeExample, scratch, shoot, withPage } from "./harness.mjs";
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
function layoutFaults(page, { spaced, cjk }) {
  return page.evaluate(({ spaced, cjk }) => {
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
    // A header says what its column holds; an ellipsis leaves the reader guessing.
    for (const th of document.querySelectorAll("th")) {
      if (visible(th) && getComputedStyle(th).textOverflow === "ellipsis" && th.scrollWidth > th.clientWidth) {
        faults.push(`header cut: ${th.textContent}`);
      }
    }

    /**
     * Each text node of these elements laid out on several lines: the indices of its characters,
     * line by line, each line starting at a character that is drawn. A line's end is found by
     * halving (a character's top only grows along the text), so a sentence costs a few
     * measurements a line rather than one a character.
     */
    function* brokenTexts(elements) {
      for (const el of elements) {
        if (!visible(el)) continue;
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const whole = document.createRange();
          whole.selectNodeContents(n);
          if (whole.getClientRects().length < 2) continue; // on one line
          const r = document.createRange();
          const topOf = (i) => {
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            const rect = r.getClientRects()[0];
            return rect && rect.width > 0 ? rect.top : null;
          };
          /** The first drawn character in [from, to), with its top. */
          const drawnFrom = (from, to) => {
            for (let i = from; i < to; i++) {
              const top = topOf(i);
              if (top !== null) return [i, top];
            }
            return null;
          };
          const lines = [];
          for (let start = drawnFrom(0, n.data.length); start; ) {
            const [first, top] = start;
            // lo: a drawn character on this line; every drawn character from hi on is below it.
            let lo = first;
            let hi = n.data.length;
            while (hi - lo > 1) {
              const mid = (lo + hi) >> 1;
              const next = drawnFrom(mid, hi);
              if (next && next[1] <= top + 2) lo = next[0];
              else hi = mid;
            }
            lines.push(Array.from({ length: lo + 1 - first }, (_, k) => first + k));
            start = drawnFrom(hi, n.data.length);
          }
          yield { text: n.data, lines };
        }
      }
    }
    const at = (text, i) => `${text.slice(Math.max(0, i - 10), i)}|${text.slice(i, i + 10)}`;
    const KATAKANA = /[\u30a0-\u30ff]/;
    const HANGUL = /[\uac00-\ud7a3]/;
    const LETTER = /[\p{L}\p{N}]/u;
    const HAN_KANA = /[\u3040-\u30ff\u3400-\u9fff]/;
    const UNIT = /^(minutes?|minutos?|Minuten|secondes?|segundos?|Sekunden|s|ms|dB|dBTP|dBFS|LU|LUFS|GB|MB|Go|Mo|Hz|kHz|fps|%|分|秒|초|분)(?![\p{Script=Latin}])/u;

    // Labels: a line never ends inside a word (between letters where words are spaced, inside
    // a katakana or Hangul word), and no line of a Chinese or Japanese label holds one character.
    const labels = document.querySelectorAll(
      '.platforms th, .platforms .pill, [role="tab"], button, .data-table th, .batch-table th, .album-rows th, .form-row .label',
    );
    for (const { text, lines } of brokenTexts(labels)) {
      for (const line of lines.slice(1)) {
        const i = line[0];
        const a = text[i - 1] ?? "";
        const b = text[i];
        if ((spaced && LETTER.test(a) && LETTER.test(b)) || (KATAKANA.test(a) && KATAKANA.test(b)) || (HANGUL.test(a) && HANGUL.test(b))) {
          faults.push(`breaks inside a word: ${at(text, i)}`);
        }
      }
      if (cjk) {
        for (const line of lines) {
          const chars = line.map((i) => text[i]).join("").replace(/[\u200b\u2060]/g, "").trim();
          if (chars.length === 1 && HAN_KANA.test(chars)) faults.push(`one character on a line: ${text}`);
        }
      }
    }
    // Any text on the screen, sentences included: no line ends inside a katakana or Hangul
    // word ("クリッ / ク", "アーテ / ィスト").
    for (const { text, lines } of brokenTexts(document.querySelectorAll(".main, .notices, .tour-card"))) {
      for (const line of lines.slice(1)) {
        // The joiners a Japanese page sets inside its katakana words draw nothing.
        const a = text.slice(0, line[0]).replace(/\u2060+$/, "").slice(-1);
        const b = text[line[0]];
        if ((KATAKANA.test(a) && KATAKANA.test(b)) || (HANGUL.test(a) && HANGUL.test(b))) faults.push(`text breaks inside a word: ${at(text, line[0])}`);
      }
    }
    // The batch's count line breaks only between its counts, never inside one ("3 / illisibles").
    for (const item of document.querySelectorAll(".batch .summary > span")) {
      if (visible(item) && item.getClientRects().length > 1) faults.push(`count line breaks inside: ${item.textContent}`);
    }
    // Any text on the screen: a number stays on the line of its unit, a Korean particle after
    // the unit included ("24 fps에서"). Only the places where a digit, a space and a unit meet
    // are measured.
    const top = (n, i) => {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      return r.getClientRects()[0]?.top;
    };
    for (const root of document.querySelectorAll(".main, .notices")) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (const m of n.data.matchAll(/\d\s(?=\S)/g)) {
          const i = m.index + 2;
          if (!UNIT.test(n.data.slice(i))) continue;
          const a = top(n, m.index);
          const b = top(n, i);
          if (a !== undefined && b !== undefined && b > a + 2) faults.push(`number and unit apart: ${at(n.data, i)}`);
        }
      }
    }
    return faults;
  }, { spaced, cjk });
}

/** Walks every language at both sizes on the tabs named, collecting each screen's faults. */
async function walk(page, tabs, prefix, faults, onTab = async () => {}) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const code of LANGS) {
      await page.locator(".lang-select").selectOption(code);
      for (const [i, name] of tabs) {
        await tabButton(page, i).click();
        await onTab(name);
        await shoot(page, `${prefix}-${code}-${name}-${size.width}x${size.height}.png`);
        for (const f of await layoutFaults(page, { spaced: SPACED.has(code), cjk: !SPACED.has(code) })) {
          faults.push(`${code} ${name} ${size.width}: ${f}`);
        }
      }
    }
  }
}

test("every tab in every language at 880 and 720 px: nothing cut, run together or broken inside a word", WHOLE, async () => {
  await withPage(browser, { backend: "real", viewport: SIZES[0] }, async (host, page) => {
    const faults = [];
    // The start screen and the empty Ship form, before anything is open.
    await walk(page, [[0, "start"], [2, "ship-empty"]], "lang", faults);
    await page.locator(".lang-select").selectOption("en");
    await tabButton(page, 0).click();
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

    const kinds = new Set();
    await walk(page, [...TABS.entries()], "lang", faults, async (name) => {
      if (name === "stereo") {
        await page.locator(".platforms").scrollIntoViewIfNeeded();
        kinds.add(await page.locator(".platforms tbody tr .dim").first().textContent());
      } else await page.evaluate(() => document.querySelector(".main")?.scrollTo(0, 0));
    });
    // The album folder on the QC tab: a batch of four files with its headers and counts.
    await page.locator(".lang-select").selectOption("en");
    await tabButton(page, 0).click();
    await host.drop(album);
    await page.locator(".batch-table tbody tr").nth(3).waitFor(LONG);
    await page.locator(".batch .summary").waitFor(LONG);
    await walk(page, [[0, "batch"]], "lang", faults);
    assert.deepEqual(faults, [], faults.join("\n"));
    // The rows were measured in English and relabelled in each language.
    assert.equal(kinds.size, LANGS.length, [...kinds].join(" | "));
  });
});

// Every manual page rendered the way the manual window shows it: the built viewer page, with
// the markdown-it it carries inline, in Chromium. Markdown that the library does not take as
// emphasis or code (a closing "**" between "…" and a Hangul particle, say) reaches the reader
// as literal marks, and a page whose headings differ from the English one has lost or gained a
// section.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { ORIGIN, UI_DIR, launch } from "./harness.mjs";

const MANUAL_DIR = resolve(UI_DIR, "../resources/manual");
const VIEWER = process.env.TAVIK_MANUAL_VIEWER || resolve(UI_DIR, "../build/resources/manual/viewer.html");
const PAGES = readdirSync(MANUAL_DIR).filter((f) => f.endsWith(".md")).sort();

// CTest names the viewer of its own build; a run by hand without a build has nothing to render with.
const missing = !existsSync(VIEWER);
if (missing && process.env.TAVIK_MANUAL_VIEWER) throw new Error(`manual viewer not built: ${VIEWER}`);
const skip = missing ? `no built manual viewer at ${VIEWER} (build the tavik_manual target)` : false;

let browser;
let page;
before(async () => {
  if (skip) return;
  browser = await launch();
  page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: readFileSync(VIEWER) }),
  );
  await page.goto(`${ORIGIN}/viewer.html`);
  assert.deepEqual(errors, [], "the viewer page runs without script errors");
});
after(async () => browser?.close());

/** Renders one page with the viewer's own function and reads back what a reader sees. */
async function render(file) {
  const base64 = readFileSync(join(MANUAL_DIR, file)).toString("base64");
  return page.evaluate((b64) => {
    window.renderBase64Markdown(b64, {});
    const main = document.getElementById("manual");
    // Text outside code: inside code a "__" or a backtick is the command's own text.
    const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => (n.parentElement.closest("code, pre") ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    const prose = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) prose.push(n.data);
    return {
      prose: prose.join(""),
      headings: [...main.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => h.tagName.toLowerCase()),
      code: [...main.querySelectorAll("code")].map((c) => c.textContent),
      strong: main.querySelectorAll("strong").length,
    };
  }, base64);
}

/** The literal marks left in a text, each with a little of its surroundings. */
function literalMarks(text) {
  return [...text.matchAll(/\*\*|__|`/g)].map((m) => text.slice(Math.max(0, m.index - 12), m.index + 14));
}

test("the manual folder has the English page and one page per other language", { skip }, () => {
  assert.ok(PAGES.includes("en.md"));
  assert.deepEqual(PAGES, ["de.md", "en.md", "es.md", "fr.md", "ja.md", "ko.md", "zh-Hans.md", "zh-Hant.md"]);
});

test("every manual page renders without literal Markdown marks, laid out like the English page", { skip }, async (t) => {
  const en = await render("en.md");
  assert.ok(en.headings.length > 3 && en.strong > 0 && en.code.length > 0, "the English page has headings, bold runs and code");
  for (const file of PAGES) {
    await t.test(file, async () => {
      const got = await render(file);
      assert.deepEqual(literalMarks(got.prose), [], `${file}: literal ** __ or backtick in the rendered text`);
      assert.deepEqual(got.headings, en.headings, `${file}: headings`);
      // Code spans are file names, chunk names and commands: the same in every language.
      assert.deepEqual([...got.code].sort(), [...en.code].sort(), `${file}: code spans`);
    });
  }
});

test("a Korean page keeps its words whole; other languages break as usual", { skip }, async () => {
  const wordBreak = (lang) =>
    page.evaluate((l) => {
      window.renderBase64Markdown(btoa("# T"), { lang: l });
      return getComputedStyle(document.getElementById("manual")).wordBreak;
    }, lang);
  assert.equal(await wordBreak("ko"), "keep-all");
  assert.equal(await wordBreak("ja"), "normal");
});

test("a Japanese page keeps its katakana words whole at the window's widths; code keeps its own text", { skip }, async () => {
  const base64 = readFileSync(join(MANUAL_DIR, "ja.md")).toString("base64");
  for (const width of [880, 720]) {
    await page.setViewportSize({ width, height: 780 });
    const seen = await page.evaluate((b64) => {
      window.renderBase64Markdown(b64, { lang: "ja" });
      const main = document.getElementById("manual");
      const run = /[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff](?:\u2060?[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff])+/g;
      const broken = [];
      let unjoined = 0;
      let words = 0;
      const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.parentElement.closest("code, pre")) {
          if (n.data.includes("\u2060")) broken.push(`joiner in code: ${n.data}`);
          continue;
        }
        unjoined += (n.data.match(/[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff][\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff]/g) ?? []).length;
        for (const m of n.data.matchAll(run)) {
          words++;
          const range = document.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) broken.push(m[0].replace(/\u2060/g, ""));
        }
      }
      return { broken, unjoined, words };
    }, base64);
    assert.ok(seen.words > 50, `${width}: the page has katakana words`);
    assert.equal(seen.unjoined, 0, `${width}: every katakana word is joined`);
    assert.deepEqual(seen.broken, [], `${width}: katakana words broken across lines`);
  }
  // Another language is left as written.
  const de = await page.evaluate(() => {
    window.renderBase64Markdown(btoa(unescape(encodeURIComponent("# T\n\nマスター"))), { lang: "de" });
    return document.getElementById("manual").textContent;
  });
  assert.equal(de.includes("\u2060"), false);
});

test("a command or file name set as code keeps each word on one line, in every language and at every width; a copy is the text as written", { skip }, async () => {
  for (const file of PAGES) {
    const base64 = readFileSync(join(MANUAL_DIR, file)).toString("base64");
    for (const width of [880, 720, 480]) {
      await page.setViewportSize({ width, height: 780 });
      const seen = await page.evaluate((b64) => {
        window.renderBase64Markdown(b64, {});
        const broken = [];
        let words = 0;
        for (const code of document.querySelectorAll("#manual code")) {
          if (code.closest("pre")) continue;
          const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            for (const m of n.data.matchAll(/\S+/g)) {
              words++;
              const range = document.createRange();
              range.setStart(n, m.index);
              range.setEnd(n, m.index + m[0].length);
              const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
              if (tops.size > 1) broken.push(m[0]);
            }
          }
        }
        const main = document.getElementById("manual");
        return { broken, words, sideways: main.scrollWidth - main.clientWidth };
      }, base64);
      assert.ok(seen.words > 10, `${file} ${width}: the page has code`);
      assert.deepEqual(seen.broken, [], `${file} ${width}: code words broken across lines`);
      assert.equal(seen.sideways, 0, `${file} ${width}: nothing reaches past the page`);
    }
  }
  const code = await page.evaluate(() => {
    window.renderBase64Markdown(btoa("Run `tavik-qc-cli check_file  --path a.wav`."), {});
    return document.querySelector("#manual code").textContent;
  });
  assert.equal(code, "tavik-qc-cli check_file  --path a.wav");
});

test("the check sees a bold run that markdown-it leaves open", { skip }, async () => {
  // The shape that once reached the Korean page: "…" ends a run and a particle follows it.
  const text = await page.evaluate((b64) => {
    window.renderBase64Markdown(b64, {});
    return document.getElementById("manual").textContent;
  }, Buffer.from("# T\n\n**폴더 열기…**를 고르거나 **파일 선택…** 버튼을\n").toString("base64"));
  assert.equal(literalMarks(text).length, 2, "the unclosed run shows both of its marks");
  assert.match(text, /파일 선택… 버튼/, "the run followed by a space renders");
});

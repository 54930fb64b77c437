// Names typed in another script against the real back end: every profile's naming rule keeps
// Latin letters, digits and "_" only, so a name in Japanese or Cyrillic, or one of marks alone,
// loses every character.
// Beside each such field the page says why in its own words, naming the field by its label,
// the Blocked card names the fields by their labels too, and no sentence in any language
// carries the back end's field ids.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { cliCall, launch, makeExample, scratch, shoot, withPage } from "./harness.mjs";
const LANGS = ["en", "zh", "cn", "ja", "ko", "de", "fr", "es"];

const LONG = { timeout: 120000 };
// The ids the back end sends for required fields, and the names the request carries.
const FIELD_ID = /\b(artist|product[-_]title|track[-_]title|mixer[-_]initials|studio[-_]location|delivery[-_]date)\b/;
const WJ = /\u2060/g;
let browser;
let master;

before(async () => {
  browser = await launch();
  master = await makeExample(join(scratch("tavik-names-"), "Example Master.wav"));
});
after(async () => browser?.close());

const SCRIPTS = {
  japanese: { Artist: "山田バンド・ヴォーカル", "Product title": "夜のドライブ", "Track title": "イントロ" },
  cyrillic: { Artist: "Ночные водители", "Product title": "Ночная дорога", "Track title": "Вступление" },
  // Marks alone lose every character too: the same words, never an empty "delivered as" line.
  punctuation: { Artist: "!!!", "Product title": "・・・", "Track title": "—" },
};

const cliNormalise = (value) => cliCall("ship_normalise", { args: { profile: "distributor-generic", field: "artist", value } });

/** What the page shows beside each lost field and in the Blocked card, in the language on show. */
function shown(page) {
  return page.evaluate(() => {
    const text = (el) => el.textContent.replace(/\u2060/g, "");
    const lost = [...document.querySelectorAll(".ship .name-lost")].map((p) => ({
      label: text(p.previousElementSibling.querySelector(".label")),
      text: text(p),
    }));
    return {
      lost,
      blocked: [...document.querySelectorAll(".ship .blocked .block-line")].map(text),
      previews: [...document.querySelectorAll(".ship .normalised")].map(text),
      changed: document.querySelector(".ship .names-changed") !== null,
      all: text(document.querySelector(".ship")),
    };
  });
}

/** The master checked and the Ship tab open on the distributor profile. */
async function openShip(host, page) {
  await host.drop(master);
  await page.locator(".result").waitFor(LONG);
  await page.getByRole("tab", { name: "Ship" }).click();
  const ship = page.locator(".ship");
  await ship.locator("select.profile").selectOption("distributor-generic");
  return ship;
}

describe("names typed in another script", () => {
  test("Japanese, Cyrillic and punctuation-only names: why beside each field by its label, the Blocked card by labels, no field id in any language", LONG, async () => {
    await withPage(browser, { backend: "real" }, async (host, page) => {
      const ship = await openShip(host, page);
      for (const [script, names] of Object.entries(SCRIPTS)) {
        await page.locator(".lang-select").selectOption("en");
        for (const [label, name] of Object.entries(names)) await ship.getByLabel(label).fill(name);
        // Each name went to the back end, which left nothing of it: the page reads its answers, not its own guess.
        await page.waitForFunction(
          (typed) => typed.every((v) => window.__fake.calls.some((c) => c.cmd === "ship_normalise" && c.args.args.value === v)),
          Object.values(names),
          LONG,
        );
        for (const name of Object.values(names)) assert.equal((await cliNormalise(name)).value.normalised, "", name);
        await page.waitForFunction(() => document.querySelectorAll(".ship .name-lost").length === 3, null, LONG);
        await ship.getByRole("button", { name: "Preview delivery" }).click();
        await ship.locator(".blocked .block-line").first().waitFor(LONG);
        const en = await shown(page);
        assert.deepEqual(
          en.lost.map((l) => l.text),
          Object.keys(names).map(
            (label) =>
              `“${label}” comes out empty: the platform's file names take only unaccented Latin letters (A–Z), digits and “_”. Type the name in those letters.`,
          ),
          script,
        );
        assert.deepEqual(en.previews, [], `${script}: no arrow to an empty name`);
        assert.equal(en.changed, false, `${script}: no “… is delivered as “”” line`);
        // The Blocked card says what happened to a name that was typed: not that it is
        // "required", under a field the user can see is filled.
        for (const label of ["Artist", "Product title"])
          assert.ok(en.blocked.includes(`“${label}” comes out empty in the platform's file names, and this profile requires it.`), en.blocked.join(" | "));
        assert.ok(en.blocked.every((line) => !/is required/.test(line)), en.blocked.join(" | "));

        for (const lang of LANGS) {
          await page.locator(".lang-select").selectOption(lang);
          const s = await shown(page);
          assert.equal(s.lost.length, 3, `${script} ${lang}`);
          for (const l of s.lost) assert.ok(l.text.includes(l.label), `${script} ${lang}: “${l.text}” names “${l.label}”`);
          assert.ok(s.blocked.length >= 2, `${script} ${lang}`);
          for (const line of [...s.lost.map((l) => l.text), ...s.blocked]) {
            assert.doesNotMatch(line, FIELD_ID, `${script} ${lang}: ${line}`);
            assert.doesNotMatch(line, /\{\w+\}/, `${script} ${lang}: ${line}`);
          }
          assert.doesNotMatch(s.all, /\b(product-title|track-title|mixer-initials|studio-location|delivery-date)\b/, `${script} ${lang}`);
          if (script === "japanese" && ["en", "de", "ja", "ko"].includes(lang)) {
            await page.setViewportSize({ width: 720, height: 560 });
            await ship.locator(".name-lost").first().evaluate((el) => el.scrollIntoView({ block: "start" }));
            await shoot(page, `ship-names-lost-${lang}-720x560.png`);
            await ship.locator(".blocked").evaluate((el) => el.scrollIntoView({ block: "center" }));
            await shoot(page, `ship-names-emptied-blocked-${lang}-720x560.png`);
            await page.setViewportSize({ width: 1280, height: 800 });
          }
        }
        // Typed again in Latin letters, the field has its name back and says nothing more.
        await page.locator(".lang-select").selectOption("en");
        await ship.getByLabel("Artist").fill("Yamada Band");
        await page.waitForFunction(() => document.querySelectorAll(".ship .name-lost").length === 2, null, LONG);
      }
      assert.equal((await page.evaluate(() => document.querySelector(".ship").textContent)).replace(WJ, "").includes("{"), false);
    });
  });
});

describe("names under the chosen profile", () => {
  // "Björk Ölfusá band" takes another form under each rule: joined in lower case by one,
  // each word capitalised by Sony's. After a switch every "→" and the names card say what the
  // new profile delivers, at once, as its plan does.
  test("a profile switch asks every name again under the new rule: previews, the names card and the plan agree", LONG, async () => {
    const typed = "Björk Ölfusá band";
    const form = async (profile) => (await cliCall("ship_normalise", { args: { profile, field: "artist", value: typed } })).value.normalised;
    const generic = await form("distributor-generic");
    const sony = await form("sony-music-atmos");
    assert.notEqual(generic, sony);
    await withPage(browser, { backend: "real" }, async (host, page) => {
      const ship = await openShip(host, page);
      await ship.getByLabel("Artist").fill(typed);
      await ship.getByLabel("Product title").fill("The Night Drive");
      await ship.getByLabel("Track title").fill("Intro");
      const artistPreview = ship.locator(".form-row", { hasText: "Artist" }).locator(".normalised");
      await artistPreview.filter({ hasText: generic }).waitFor(LONG);
      await ship.locator(".names-changed", { hasText: `“${generic}”` }).waitFor(LONG);
      await ship.locator("select.profile").selectOption("sony-music-atmos");
      await artistPreview.filter({ hasText: sony }).waitFor(LONG);
      const card = ship.locator(".names-changed");
      await card.filter({ hasText: `“${sony}”` }).waitFor(LONG);
      assert.doesNotMatch(await card.textContent(), new RegExp(`“${generic}”`));
      await ship.getByRole("button", { name: "Preview delivery" }).click();
      const root = ship.locator(".plan .dim .path");
      await root.waitFor(LONG);
      assert.ok((await root.textContent()).includes(sony), await root.textContent());
      await card.scrollIntoViewIfNeeded();
      await shoot(page, "ship-names-after-profile-switch-880x780.png");
    });
  });
});

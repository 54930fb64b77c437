// The interactive tutorial over a scripted host: first start, the analysing card, advancing by
// itself, Escape, resuming and replaying, the masks around the target, and screenshots of
// a few steps in both themes at the default and the minimum window size.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launch, shoot, withPage as withPageOf } from "./harness.mjs";
import { analysis } from "./fixtures.mjs";
import { assertCardInside, assertHole, gotIt, stored, tourCard, untilSettled } from "./tour-helpers.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, opts, fn);
const FIRST_START = { "tavik-qc-tour": null };

describe("tutorial", () => {
  test("a first start opens at Open a deliverable; a running check shows the analysing text without masks; its answer moves on; Escape skips", async () => {
    const rules = { check_file: { hold: true }, "plugin:dialog|open": { resolve: "/masters/Song.wav" } };
    await withPage({ storage: FIRST_START, rules }, async (host, page) => {
      await tourCard(page).getByRole("heading", { name: "Open a deliverable" }).waitFor();
      // No count before a result: the steps its card keeps are not known yet.
      assert.doesNotMatch(await tourCard(page).textContent(), /Step \d+ of/);
      assert.equal(await tourCard(page).getByRole("button", { name: "Got it" }).count(), 0, "an action step has no Got it");
      await assertHole(page, '[data-tour="qc-open"]');
      assert.equal(await page.locator(".tour-finger").getAttribute("data-glyph"), "👆");

      // The masks let clicks through to the button they frame.
      await page.getByRole("button", { name: "Choose file…", exact: true }).click();
      await tourCard(page).getByText("Analysing; the tutorial carries on once the result is in.").waitFor();
      assert.equal(await page.locator(".tour-mask").count(), 0);
      assert.equal(await page.locator(".tour-ring").count(), 0);
      assert.equal(await tourCard(page).getByRole("button", { name: "Skip tutorial" }).count(), 1);

      await host.release("check_file", { resolve: analysis() });
      await tourCard(page).getByRole("heading", { name: "Pick the target spec" }).waitFor();
      assert.match(await tourCard(page).textContent(), /Step 2 of 28/);
      assert.deepEqual(await stored(page), { done: false, step: 1, stepId: "qc-spec" });
      await assertHole(page, '[data-tour="qc-spec"]');

      await page.keyboard.press("Escape");
      await page.locator(".tour").waitFor({ state: "detached" });
      assert.deepEqual(await stored(page), { done: true, step: 28 });
    });
  });

  test("a stored dialnorm step resumes at the check list for a file without Dolby metadata; replay starts at the spec step", async () => {
    const plain = analysis({ probe: { dbmd: null, has_dbmd: false } });
    await withPage(
      { storage: { "tavik-qc-tour": '{"done":false,"step":6,"stepId":"qc-dialnorm"}' }, rules: { check_file: { resolve: plain } } },
      async (host, page) => {
        // Nothing to point at until a file is open: the tutorial stands open at its step,
        // measured at once, and shows no card.
        await page.locator('.tour[data-step="qc-checks"]').waitFor({ state: "attached" });
        assert.equal(await tourCard(page).count(), 0);
        await host.drop("/masters/Song.wav");
        await tourCard(page).getByRole("heading", { name: "The check list" }).waitFor();
        assert.match(await tourCard(page).textContent(), /Step 7 of 26/);
        assert.equal((await stored(page)).stepId, "qc-checks");
        await assertHole(page, '[data-tour="qc-checks"]');

        await tourCard(page).getByRole("button", { name: "Skip tutorial" }).click();
        await page.locator(".tour").waitFor({ state: "detached" });
        await page.getByRole("button", { name: "Interactive tutorial" }).click();
        await tourCard(page).getByRole("heading", { name: "Pick the target spec" }).waitFor();
        assert.deepEqual(await stored(page), { done: false, step: 1, stepId: "qc-spec" });

        // The menu's item replays it as well, from the top once no file is open.
        await host.emit("menu", "home");
        await host.emit("menu", "help-tutorial");
        await tourCard(page).getByRole("heading", { name: "Open a deliverable" }).waitFor();
      },
    );
  });

  test("replayed from the Ship tab with a master open, the tour shows the QC tab its steps point at, card and hole", async () => {
    await withPage({ rules: { check_file: { resolve: analysis() } } }, async (host, page) => {
      await host.drop("/masters/Song.wav");
      await page.locator(".result").waitFor();
      await page.getByRole("tab", { name: "Ship" }).click();
      await page.getByRole("button", { name: "Interactive tutorial" }).click();
      await tourCard(page).getByRole("heading", { name: "Pick the target spec" }).waitFor();
      assert.equal(await page.getByRole("tab", { name: "QC" }).getAttribute("aria-selected"), "true");
      await assertHole(page, '[data-tour="qc-spec"]');
      await gotIt(page);
      await tourCard(page).getByRole("heading", { name: "Pass, Warn or Fail" }).waitFor();
      await assertHole(page, '[data-tour="qc-verdict"]');
    });
  });

  test("the Encode and Ship steps wait for their tab; result steps without a result are centre cards; the last one finishes", async () => {
    await withPage(
      { storage: { "tavik-qc-tour": '{"done":false,"step":10,"stepId":"tab-encode"}' }, rules: { check_file: { resolve: analysis() } } },
      async (host, page) => {
        await host.drop("/masters/Song.wav");
        await tourCard(page).getByRole("heading", { name: "Go to the Encode tab" }).waitFor();
        await assertHole(page, '[data-tour="tab-encode"]');
        await page.getByRole("tab", { name: "Encode" }).click();
        await tourCard(page).getByRole("heading", { name: "What Encode does" }).waitFor();
        for (const next of ["ADM master", "Encoded file", "Capture endpoint", "Start", "Reading the result table"]) {
          await gotIt(page);
          await tourCard(page).getByRole("heading", { name: next }).waitFor();
        }
        assert.equal(await page.locator(".tour-card.centre").count(), 1);
        assert.equal(await page.locator(".tour-mask").count(), 0);
        await gotIt(page);
        await tourCard(page).getByRole("heading", { name: "Go to the Ship tab" }).waitFor();
        await page.getByRole("tab", { name: "Ship" }).click();
        await tourCard(page).getByRole("heading", { name: "Source and stereo reference" }).waitFor();
        // Going back to QC leaves a Ship step waiting with nothing shown.
        await page.getByRole("tab", { name: "QC" }).click();
        await tourCard(page).waitFor({ state: "detached" });
        assert.equal(await page.locator(".tour").getAttribute("data-step"), "ship-source");
        await page.getByRole("tab", { name: "Ship" }).click();
        await tourCard(page).getByRole("heading", { name: "Source and stereo reference" }).waitFor();
        for (const next of ["Profile", "Artist through Track title", "DAMF folder", "Destination folder", "Preview delivery", "The plan table", "Blocked and warnings", "Write to disk, then Ship", "Verify"]) {
          await gotIt(page);
          await tourCard(page).getByRole("heading", { name: next }).waitFor();
        }
        await tourCard(page).getByRole("button", { name: "Finish" }).click();
        await tourCard(page).getByRole("heading", { name: "🎉 You have run the core TAVIK QC flow" }).waitFor();
        assert.deepEqual(await stored(page), { done: true, step: 28 });
        await tourCard(page).getByRole("button", { name: "Close" }).click();
        await page.locator(".tour").waitFor({ state: "detached" });
      },
    );
  });

  // Steps whose element a file does not show are left out rather than waiting for it.
  for (const [name, probe, want] of [
    ["a dialnorm of 0 (the card shows none)", { dbmd: { dialnorm_db: 0, atmos_trims: null } }, ["qc-facts", "qc-stereo", "qc-loudness", "qc-checks"]],
    ["an IAMF stream (no stereo-reference row)", { container: "iamf", dbmd: null, iamf: { primary_profile: 1, audio_elements: [] } }, ["qc-facts", "qc-loudness", "qc-checks"]],
  ]) {
    test(`with ${name} Got it walks ${want.join(", ")}`, async () => {
      const storage = { "tavik-qc-tour": '{"done":false,"step":3,"stepId":"qc-facts"}' };
      await withPage({ storage, rules: { check_file: { resolve: analysis({ probe }) } } }, async (host, page) => {
        await host.drop("/masters/Song.wav");
        for (const [i, id] of want.entries()) {
          if (i > 0) await gotIt(page);
          await page.waitForFunction((id) => document.querySelector(".tour")?.getAttribute("data-step") === id, id);
          await tourCard(page).locator("h2").waitFor();
        }
      });
    });
  }

  test("in German at the minimum size every QC card fits the window; the done card closes", async () => {
    const opts = {
      storage: { "tavik-qc-tour": null, "tavik-qc-lang": "de" },
      rules: { check_file: { resolve: analysis() } },
      viewport: { width: 720, height: 560 },
    };
    await withPage(opts, async (host, page) => {
      await tourCard(page).locator("h2").waitFor();
      await host.drop("/masters/Song.wav");
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("tavik-qc-tour")).stepId === "qc-spec");
      for (let i = 0; i < 9; i++) {
        await untilSettled(page);
        await assertCardInside(page);
        if (i === 3) await shoot(page, "tour-de-stereo-720x560-light.png");
        await tourCard(page).locator(".btn.primary").click();
      }
      assert.equal((await stored(page)).stepId, "tab-encode");
    });
    for (const colorScheme of ["light", "dark"]) {
      await withPage({ ...opts, colorScheme, storage: { "tavik-qc-lang": "de", "tavik-qc-tour": '{"done":false,"step":24,"stepId":"ship-verify"}' } }, async (_host, page) => {
        await tourCard(page).locator(".btn.primary").click();
        await tourCard(page).getByText("🎉", { exact: false }).waitFor();
        await assertCardInside(page);
        await shoot(page, `tour-done-720x560-${colorScheme}.png`);
        await page.keyboard.press("Escape");
        await page.locator(".tour").waitFor({ state: "detached" });
      });
    }
  });

  for (const [w, h] of [
    [880, 780],
    [720, 560],
  ]) {
    for (const scheme of ["light", "dark"]) {
      test(`screenshots of a few steps at ${w}x${h} in ${scheme}`, async () => {
        const opts = {
          storage: { "tavik-qc-tour": '{"done":false,"step":0,"stepId":"qc-open"}' },
          rules: { check_file: { resolve: analysis() } },
          viewport: { width: w, height: h },
          colorScheme: scheme,
        };
        await withPage(opts, async (host, page) => {
          const shot = async (name) => {
            await untilSettled(page);
            await assertCardInside(page);
            await shoot(page, `tour-${name}-${w}x${h}-${scheme}.png`);
          };
          await tourCard(page).getByRole("heading", { name: "Open a deliverable" }).waitFor();
          await shot("open");
          await host.drop("/masters/Song.wav");
          await tourCard(page).getByRole("heading", { name: "Pick the target spec" }).waitFor();
          for (const [name, title] of [
            ["verdict", "Pass, Warn or Fail"],
            ["facts", "The identity card of the master"],
            ["stereo", "Stereo reference"],
            ["loudness", "Integrated, True Peak, LRA"],
            ["dialnorm", "Dialnorm"],
            ["downmix", "Downmix trims (S and H)"],
            ["checks", "The check list"],
            ["export", "Export report"],
          ]) {
            // A click lands on the card where it stands, not where it was moving from.
            await untilSettled(page);
            await gotIt(page);
            await tourCard(page).getByRole("heading", { name: title }).waitFor();
            if (["facts", "checks", "export"].includes(name)) await shot(name);
          }
          const target = await page.evaluate(() => {
            const r = document.querySelector('[data-tour="qc-checks"]').getBoundingClientRect();
            return r.width > 0;
          });
          assert.ok(target);
          await gotIt(page);
          await page.getByRole("tab", { name: "Encode" }).click();
          await tourCard(page).getByRole("heading", { name: "What Encode does" }).waitFor();
          for (const title of ["ADM master", "Encoded file", "Capture endpoint", "Start"]) {
            await gotIt(page);
            await tourCard(page).getByRole("heading", { name: title }).waitFor();
          }
          await shot("enc-start");
          await gotIt(page);
          await shot("enc-results-centre");
        });
      });
    }
  }
});

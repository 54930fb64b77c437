// The tutorial against the real back end: from a first start through a real check (it moves
// on by itself once the analysis is in), the Encode and Ship tabs, to the done card; a
// reload mid-way resumes where it was left.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launch, makeExample, scratch, shoot, withPage } from "./harness.mjs";
import { assertCardInside, assertHole, stored, tourCard } from "./tour-helpers.mjs";

let browser;
let master;
before(async () => {
  browser = await launch();
  master = await makeExample(join(scratch(), "Tour Master.wav"));
});
after(async () => browser?.close());

const title = (page) => tourCard(page).locator("h2").textContent();

/** Presses Got it until the card shows `until`; returns the titles passed on the way. */
async function gotItUntil(page, until) {
  const seen = [];
  for (let guard = 0; guard < 30; guard++) {
    const now = await title(page);
    if (now === until) return seen;
    seen.push(now);
    await tourCard(page).getByRole("button", { name: /^(Got it|Finish)$/ }).click();
    await page.waitForFunction((prev) => document.querySelector(".tour-card h2")?.textContent !== prev, now);
  }
  throw new Error(`never reached "${until}" (passed ${seen.join(" | ")})`);
}

describe("tutorial against the real back end", () => {
  test("first start, a real check, Encode and Ship, a reload that resumes, and the done card", async () => {
    await withPage(browser, { backend: "real", storage: { "tavik-qc-tour": null } }, async (host, page) => {
      await tourCard(page).getByRole("heading", { name: "Open a deliverable" }).waitFor();
      await host.drop(master);
      await tourCard(page).getByRole("heading", { name: "Pick the target spec" }).waitFor({ timeout: 120000 });
      await page.locator(".result").waitFor();
      assert.deepEqual(await stored(page), { done: false, step: 1, stepId: "qc-spec" });

      const qc = await gotItUntil(page, "Go to the Encode tab");
      assert.deepEqual(qc.slice(0, 4), ["Pick the target spec", "Pass, Warn or Fail", "The identity card of the master", "Stereo reference"]);
      assert.ok(qc.includes("Integrated, True Peak, LRA"), qc.join(" | "));
      assert.deepEqual(qc.slice(-2), ["The check list", "Export report"]);
      await assertHole(page, '[data-tour="tab-encode"]');
      await shoot(page, "tour-real-tab-encode-880x780-light.png");

      // A restarted page resumes at the stored step.
      const before = await stored(page);
      assert.equal(before.stepId, "tab-encode");
      await page.reload();
      await page.locator(".app[data-ready]").waitFor({ state: "attached" });
      await tourCard(page).getByRole("heading", { name: "Go to the Encode tab" }).waitFor();

      await page.getByRole("tab", { name: "Encode" }).click();
      await tourCard(page).getByRole("heading", { name: "What Encode does" }).waitFor();
      const enc = await gotItUntil(page, "Go to the Ship tab");
      assert.deepEqual(enc, ["What Encode does", "ADM master", "Encoded file", "Capture endpoint", "Start", "Reading the result table"]);

      await page.getByRole("tab", { name: "Ship" }).click();
      await tourCard(page).getByRole("heading", { name: "Source and stereo reference" }).waitFor();
      await assertCardInside(page);
      const ship = await gotItUntil(page, "Verify");
      assert.deepEqual(ship, [
        "Source and stereo reference",
        "Profile",
        "Artist through Track title",
        "DAMF folder",
        "Destination folder",
        "Preview delivery",
        "The plan table",
        "Blocked and warnings",
        "Write to disk, then Ship",
      ]);
      await tourCard(page).getByRole("button", { name: "Finish" }).click();
      await tourCard(page).getByRole("heading", { name: "🎉 You have run the core TAVIK QC flow" }).waitFor();
      assert.equal((await stored(page)).done, true);
      await tourCard(page).getByRole("button", { name: "Close" }).click();
      await page.locator(".tour").waitFor({ state: "detached" });
    });
  });
});

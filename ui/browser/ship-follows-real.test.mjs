// What the Ship tab shows follows what it is about, against the real back end: the master the
// QC tab holds is part of the request (another master checked, the same one checked again
// after it changed, one opened again under its new name, the tab emptied: the plan and every
// card about it go, and Ship sends only the master the plan names), and a card about a run
// belongs to that run's destination (after a Stop, or a folder moved while it was written,
// another destination drops the card and Resume, and the next Ship there is a fresh one whose
// record names no run it did not take over). A run is held mid-copy by the volume-faults
// library (volume-faults.c) through a named pipe, so Stop lands while it writes.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, utimesSync } from "node:fs";
import { open } from "node:fs/promises";
import { join } from "node:path";
import { faultyCli, launch, makeExample, scratch, volumeFaults, waitFor, withPage } from "./harness.mjs";

const LONG = { timeout: 120000 };
let browser;
let dir;
let master;
/** {shim, why}: the volume's faults, or why this machine has none. */
let faults;

before(async () => {
  dir = scratch("tavik-ship-follows-");
  [faults, browser, master] = await Promise.all([volumeFaults(dir), launch(), makeExample(join(dir, "Song.wav"))]);
});
after(async () => browser?.close());

/** The QC tab checks `path` (dropped as from the desktop); the Ship tab is shown again. */
async function check(host, page, path) {
  await page.getByRole("tab", { name: "QC" }).click();
  const checks = (await host.answers("check_file")).length;
  await host.drop(path);
  await waitFor(async () => (await host.answers("check_file")).length > checks, `the check of ${path}`, LONG.timeout);
  await page.locator(".result").waitFor(LONG);
  await page.getByRole("tab", { name: "Ship" }).click();
}

/** The Ship form filled for a profile any checked master can ship under. */
async function fillShip(page) {
  const ship = page.locator(".ship");
  await ship.locator("select.profile").selectOption("distributor-generic");
  await ship.getByLabel("Artist").fill("The Band");
  await ship.getByLabel("Product title").fill("Night Drive");
  await ship.getByLabel("Track title").fill("Intro");
  return ship;
}

/** Preview: the plan on screen, and the master its first row names. */
async function preview(ship) {
  await ship.getByRole("button", { name: "Preview delivery" }).click();
  await ship.locator(".plan .entries tbody tr").first().waitFor(LONG);
  return ship.locator(".plan .entries tbody tr td").nth(1).getAttribute("title");
}

const chooseDestination = (ship) => ship.locator(".form-row", { hasText: "Destination folder" }).getByRole("button").click();

describe("the master is part of the Ship request", () => {
  test("changed and checked again after Run QC first, renamed and opened again, another master checked, the tab emptied", async () => {
    const out = join(dir, "out-master");
    mkdirSync(join(dir, "masters"));
    mkdirSync(out);
    const song = join(dir, "masters", "Song.wav");
    const other = join(dir, "masters", "Other.wav");
    copyFileSync(master, song);
    copyFileSync(master, other);
    await withPage(browser, { backend: "real", rules: { "plugin:dialog|open": { resolve: out } } }, async (host, page) => {
      await check(host, page, song);
      const ship = await fillShip(page);
      assert.equal(await preview(ship), song);
      // Allow fail stays ticked for every plan after it, whatever the example's verdict is.
      if (await ship.getByLabel("Allow fail").isEnabled()) await ship.getByLabel("Allow fail").check();
      await chooseDestination(ship);
      const card = ship.locator(".error-card");
      const plan = ship.locator(".plan");

      // Touched after its check: the verdict held is of the file before, and the card says so,
      // naming the master, with the back end's line as its tooltip.
      const now = Date.now() / 1000 + 5;
      utimesSync(song, now, now);
      await ship.getByRole("button", { name: "Dry-run" }).click();
      await card.waitFor(LONG);
      assert.equal((await host.answers("ship_execute")).at(-1).value.kind, "master_changed_since_check");
      assert.match(await card.locator(".error-text").textContent(), /“Song\.wav” was changed after it was checked/);
      assert.equal(await card.locator(".error-text").getAttribute("title"), `${song} changed after it was checked: run QC first`);
      // Checked again on the QC tab: the card and the plan made before go.
      await check(host, page, song);
      await card.waitFor({ state: "detached", ...LONG });
      assert.equal(await plan.count(), 0);

      // Renamed after its Preview: the gone source's card goes once it is opened under its new name.
      assert.equal(await preview(ship), song);
      const renamed = join(dir, "masters", "Song (final).wav");
      renameSync(song, renamed);
      await ship.getByRole("button", { name: "Dry-run" }).click();
      await card.waitFor(LONG);
      assert.equal((await host.answers("ship_execute")).at(-1).value.kind, "source_missing");
      await check(host, page, renamed);
      await card.waitFor({ state: "detached", ...LONG });
      assert.equal(await plan.count(), 0);
      assert.equal(await ship.locator(".form-row", { hasText: "Source file" }).locator(".value").textContent(), "Song (final).wav");

      // Another master checked under a plan: the plan goes, and the next one names that master.
      assert.equal(await preview(ship), renamed);
      await check(host, page, other);
      await plan.waitFor({ state: "detached", ...LONG });
      assert.equal(await ship.getByRole("button", { name: "Dry-run" }).count(), 0);
      assert.equal(await preview(ship), other);
      await ship.getByRole("button", { name: "Dry-run" }).click();
      await ship.locator(".done-card").waitFor(LONG);

      // The QC tab emptied: no plan, no card, nothing to preview.
      await page.getByRole("button", { name: "Go to start" }).click();
      await page.getByRole("tab", { name: "Ship" }).click();
      await plan.waitFor({ state: "detached", ...LONG });
      assert.equal(await ship.locator(".done-card").count(), 0);
      assert.equal(await ship.getByText("Open a file in the QC tab first.").count(), 1);
      assert.equal(await ship.getByRole("button", { name: "Preview delivery" }).isDisabled(), true);

      // Every Ship sent the master of the plan on screen.
      const plans = (await host.calls("ship_plan")).map((c) => c.args.args.path);
      const runs = (await host.calls("ship_execute")).map((c) => c.args.args.path);
      assert.deepEqual(runs, [plans[0], plans[1], plans[3]]);
    });
  });
});

describe("a card about a run belongs to its destination", () => {
  test("Stop, then another destination; a folder moved while it was written, then a new one", async (t) => {
    if (!faults.shim) return t.skip(faults.why);
    const stopped = join(dir, "out-stopped");
    const moving = join(dir, "out-moving");
    const fresh = join(dir, "out-fresh");
    for (const d of [stopped, moving, fresh]) mkdirSync(d);
    const pipe = `${stopped}.hold`;
    execFileSync("mkfifo", [pipe]);
    const cli = faultyCli(dir, faults.shim, "follows", { TAVIK_FAULT_HOLD: stopped, TAVIK_FAULT_MOVE: moving });
    const dialog = [stopped, moving, fresh].map((d) => ({ resolve: d }));
    await withPage(browser, { backend: "real", cli, rules: { "plugin:dialog|open": dialog } }, async (host, page) => {
      await check(host, page, master);
      const ship = await fillShip(page);
      await preview(ship);
      if (await ship.getByLabel("Allow fail").isEnabled()) await ship.getByLabel("Allow fail").check();
      await ship.getByLabel("Write to disk").check();

      // Stopped while it copies: the pipe opens once the copy is held, Stop is answered, then the copy goes on.
      await chooseDestination(ship);
      await ship.getByRole("button", { name: "Ship", exact: true }).click();
      const holding = await open(pipe, "w");
      await ship.getByRole("button", { name: "Stop" }).click();
      await waitFor(async () => (await host.answers("ship_cancel")).some((a) => a.ok && a.value === true), "the stop", LONG.timeout);
      await holding.close();
      await ship.locator(".stopped-card").waitFor(LONG);
      assert.equal(await ship.getByRole("button", { name: "Resume" }).count(), 1);

      // Another destination: the stopped run's card and Resume stay with the folder it wrote to.
      await chooseDestination(ship);
      await ship.locator(".stopped-card").waitFor({ state: "detached", ...LONG });
      assert.equal(await ship.getByRole("button", { name: "Resume" }).count(), 0);
      assert.ok(await ship.locator(".plan").isVisible());

      // Shipped there, fresh; the folder moves while it is written.
      await ship.getByRole("button", { name: "Ship", exact: true }).click();
      const incomplete = ship.locator(".incomplete-card");
      await incomplete.waitFor(LONG);
      assert.equal((await host.calls("ship_execute")).at(-1).args.resume, false);

      // A new empty folder, as the card asks: the card about the moved one goes.
      await chooseDestination(ship);
      await incomplete.waitFor({ state: "detached", ...LONG });
      assert.doesNotMatch(await ship.textContent(), /left in the destination|incomplete/i);
      await ship.getByRole("button", { name: "Ship", exact: true }).click();
      await ship.locator(".done-card", { hasText: "Delivery written" }).waitFor(LONG);
    });
    // On the disk: the stopped run's record stays where it wrote, incomplete; the fresh runs
    // record no run they did not take over.
    const recordIn = (folder) => {
      const name = readdirSync(folder, { recursive: true }).map(String).find((f) => f.endsWith("manifest.json"));
      assert.ok(name, `a record in ${folder}`);
      return JSON.parse(readFileSync(join(folder, name), "utf8"));
    };
    assert.equal(recordIn(stopped).status, "Incomplete");
    assert.ok(existsSync(`${moving}.moved`));
    for (const folder of [`${moving}.moved`, fresh]) assert.equal(recordIn(folder).overrides.resumed_from, null, folder);
    assert.equal(recordIn(fresh).status, "Complete");
  });
});

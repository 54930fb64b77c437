// The background, update and problem-report commands as the real back end answers them:
// tavik-qc-cli --stdio with its data folder in a scratch folder and every HTTPS request sent
// to a closed port, so nothing leaves the machine and the user's own settings stay untouched.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { closeSync, ftruncateSync, mkdirSync, openSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { cliCall, launch, scratch, waitFor, withPage } from "./harness.mjs";
import { jpegBytes } from "./tab-fixtures.mjs";

let browser;
let dir;
let store;
let jpeg;

before(async () => {
  dir = scratch("tavik-settings-");
  process.env.XDG_DATA_HOME = join(dir, "data");
  delete process.env.LOCALAPPDATA;
  delete process.env.APPDATA;
  for (const k of ["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) process.env[k] = "http://127.0.0.1:9";
  delete process.env.no_proxy;
  delete process.env.NO_PROXY;
  store = join(dir, "data", "com.brelion.tavik.qc", "appearance");
  browser = await launch();
  jpeg = await jpegBytes(browser, { width: 400, height: 250 });
});
after(async () => browser?.close());

// The harness answers background_get itself unless told to pass it on.
const withRealPage = (opts, fn) =>
  withPage(browser, { backend: "real", ...opts, rules: { background_get: { backend: true }, ...opts.rules } }, fn);
const dialog = (page) => page.getByRole("dialog", { name: "Settings" });
const openSettings = async (page) => {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await dialog(page).waitFor();
};

function storePicture() {
  mkdirSync(store, { recursive: true });
  writeFileSync(join(store, "background-00000000000000000001.jpg"), jpeg);
}

describe("background against the back end", () => {
  test("the stored picture shows; a file over 80 MB is refused with the 80 MB text and the picture stays; Use Default clears the store", async () => {
    storePicture();
    const huge = join(dir, "huge.png");
    const fd = openSync(huge, "w");
    ftruncateSync(fd, 80 * 1024 * 1024 + 1); // sparse: nothing is written
    closeSync(fd);
    await withRealPage({ rules: { "plugin:dialog|open": { resolve: huge } } }, async (host, page) => {
      await page.locator(".app[data-custom-bg]").waitFor({ state: "attached" });
      await page.waitForFunction(() => document.querySelector(".backdrop img.picture")?.naturalWidth === 400);
      await openSettings(page);
      await dialog(page).getByRole("button", { name: "Replace…" }).click();
      await dialog(page).getByRole("alert").filter({ hasText: "That file is over 80 MB. Choose a smaller image." }).waitFor();
      assert.equal(await page.locator(".app[data-custom-bg]").count(), 1);
      assert.deepEqual(readdirSync(store), ["background-00000000000000000001.jpg"]);

      await dialog(page).getByRole("button", { name: "Use Default" }).click();
      await dialog(page).getByRole("button", { name: "Choose Image…" }).waitFor();
      assert.equal(await page.locator(".app[data-custom-bg]").count(), 0);
      assert.equal(await dialog(page).getByText("Picture strength").count(), 0);
      assert.deepEqual(readdirSync(store), []);
    });
  });

  test("a chosen picture is stored and shows; one the back end will not store shows its message by the answer's code", async () => {
    const small = join(dir, "small.jpg");
    writeFileSync(small, jpeg);
    const answer = await cliCall("background_set", { path: small });
    // The probe above stores the picture where the back end can: the page starts without one.
    if (answer.ok) await cliCall("background_clear", {});
    await withRealPage({ rules: { "plugin:dialog|open": { resolve: small } } }, async (host, page) => {
      await openSettings(page);
      await dialog(page).getByRole("button", { name: "Choose Image…" }).click();
      if (answer.ok) {
        await page.locator(".app[data-custom-bg]").waitFor({ state: "attached" });
      } else {
        const code = answer.error.split(":")[0];
        const text = {
          BG_UNSUPPORTED: "Choose a PNG, JPEG, HEIC or WebP image.",
          BG_UNREADABLE: "That file can't be read as an image.",
        }[code] ?? "The image couldn't be saved. Your current background is unchanged.";
        await dialog(page).getByRole("alert").filter({ hasText: text }).waitFor();
        assert.equal(await page.locator(".app[data-custom-bg]").count(), 0);
      }
    });
  });
});

describe("updates against the back end", () => {
  test("Check Now without a reachable release server shows the unreachable notice", async () => {
    await withRealPage({ rules: { update_check: { backend: true } } }, async (host, page) => {
      await openSettings(page);
      await dialog(page).getByRole("button", { name: "Check Now" }).click();
      await page.locator(".update-strip").getByText("Couldn't check for updates.", { exact: false }).waitFor({ timeout: 60000 });
    });
  });

  test("installing with nothing pending at the back end ends in the error notice with the website button", async () => {
    const offer = { available: true, version: "99.0.0", currentVersion: "1.0.0", notes: null };
    await withRealPage({ rules: { update_check: { resolve: offer } } }, async (host, page) => {
      await host.emit("menu", "check-updates");
      await page.getByRole("button", { name: "Install and Relaunch" }).click();
      const strip = page.locator(".update-strip[role=alert]");
      await strip.waitFor({ timeout: 30000 });
      await strip.getByRole("button", { name: "Open TAVIK Website" }).waitFor();
      assert.equal(await strip.getByRole("button", { name: "Install and Relaunch" }).count(), 0);
    });
  });
});

describe("problem report against the back end", () => {
  test("the system line carries the operating system the back end names", async () => {
    const meta = (await cliCall("bug_report_metadata")).value;
    const system = meta.macOSVersion ?? meta.macOsVersion;
    assert.equal(typeof system, "string");
    await withRealPage({}, async (host, page) => {
      await host.emit("menu", "report-problem");
      const urls = await waitFor(async () => {
        const calls = await host.calls("plugin:opener|open_url");
        return calls.length > 0 && calls;
      }, "the mail draft");
      const body = new URL(urls[0].args.url).searchParams.get("body");
      assert.ok(body.includes(`\nSystem: ${system}\n`), body);
      assert.ok(body.includes(`\nApp: ${meta.appDisplayName}\nVersion / Build: ${meta.version} (${meta.build})\n`), body);
      assert.equal(new URL(urls[0].args.url).searchParams.get("subject"), `[Beta Bug] ${meta.appDisplayName} ${meta.version}`);
    });
  });
});


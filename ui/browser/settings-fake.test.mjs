// The settings dialog, the custom background, the update strip and the problem report
// against a scripted host; screenshots of the dialog in both themes, at both window sizes
// and in every language.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launch, shoot, waitFor, withPage as withPageOf } from "./harness.mjs";
import { shownJapanese } from "./page-checks.mjs";
import { jpegBytes } from "./tab-fixtures.mjs";

let browser;
let picture;
before(async () => {
  browser = await launch();
  picture = [...(await jpegBytes(browser, { width: 320, height: 200 }))];
});
after(async () => browser?.close());

const withPage = (opts, fn) => withPageOf(browser, opts, fn);

const dialog = (page) => page.locator(".settings[role=dialog]");
const openSettings = async (page) => {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await dialog(page).waitFor();
};
const rowNames = (page) => page.locator(".settings-row .settings-label .name").allTextContents();
const pressed = (page, group) =>
  page.getByRole("group", { name: group }).locator("button[aria-pressed=true]").allTextContents();
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const strip = (page) => page.locator(".update-strip");

describe("settings dialog", () => {
  test("rows in order; the theme choice is marked and applied; Escape, outside click, × and Done close it", async () => {
    await withPage({}, async (host, page) => {
      await openSettings(page);
      assert.deepEqual(await rowNames(page), ["Appearance", "Language", "Background", "Interactive tutorial", "Updates"]);
      await page.getByText("Your own picture behind the workspace. Exported reports are not affected.").waitFor();
      assert.deepEqual(await pressed(page, "Appearance"), ["System"]);
      assert.deepEqual(await pressed(page, "Updates"), ["Automatic"]);
      await dialog(page).getByRole("button", { name: "Report a Problem…" }).waitFor();

      await dialog(page).getByRole("button", { name: "Dark" }).click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      assert.equal(await stored(page, "tavik-qc-theme"), "dark");
      assert.deepEqual(await pressed(page, "Appearance"), ["Dark"]);
      await dialog(page).getByRole("button", { name: "System" }).click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), undefined);
      assert.equal(await stored(page, "tavik-qc-theme"), null);

      // Tab and Shift+Tab stay inside the modal dialog, wrapping at either end.
      const focusInside = () => page.evaluate(() => !!document.activeElement?.closest(".settings[role=dialog]"));
      const tabs = await dialog(page).locator("button, select, input").count();
      for (let i = 0; i < tabs + 2; i++) {
        await page.keyboard.press("Tab");
        assert.ok(await focusInside(), `focus left the dialog after ${i + 1} Tab presses`);
      }
      for (let i = 0; i < tabs + 2; i++) {
        await page.keyboard.press("Shift+Tab");
        assert.ok(await focusInside(), `focus left the dialog after ${i + 1} Shift+Tab presses`);
      }

      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Settings");
      await openSettings(page);
      await page.locator(".overlay").click({ position: { x: 5, y: 5 } });
      await dialog(page).waitFor({ state: "detached" });
      await host.emit("menu", "settings");
      await dialog(page).waitFor();
      await dialog(page).click({ position: { x: 100, y: 20 } }); // inside: stays
      await dialog(page).locator(".settings-head").getByRole("button", { name: "Done" }).click();
      await dialog(page).waitFor({ state: "detached" });
      await openSettings(page);
      await dialog(page).locator(".settings-foot").getByRole("button", { name: "Done" }).click();
      await dialog(page).waitFor({ state: "detached" });
    });
  });

  test("the language select relabels the dialog and the page and stores the code; the update mode is stored", async () => {
    await withPage({}, async (host, page) => {
      await openSettings(page);
      await dialog(page).getByRole("combobox", { name: "Language" }).selectOption({ label: "Deutsch" });
      assert.equal(await stored(page, "tavik-qc-lang"), "de");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      assert.equal(await page.locator(".lang-select").inputValue(), "de");
      await dialog(page).getByRole("combobox").selectOption({ label: "English" });

      await dialog(page).getByRole("button", { name: "Manual" }).click();
      assert.equal(await stored(page, "tavik-qc-update-auto"), "0");
      assert.deepEqual(await pressed(page, "Updates"), ["Manual"]);
      await dialog(page).getByRole("button", { name: "Automatic" }).click();
      assert.equal(await stored(page, "tavik-qc-update-auto"), "1");
    });
  });

  test("Replay closes the dialog and starts the tutorial", async () => {
    await withPage({}, async (host, page) => {
      await openSettings(page);
      await dialog(page).getByRole("button", { name: "Replay" }).click();
      await dialog(page).waitFor({ state: "detached" });
      await page.locator(".tour[data-step]").waitFor();
    });
  });
});

describe("background", () => {
  test("without a picture: no strength row, Choose Image…, no Use Default, the tinted backdrop", async () => {
    await withPage({}, async (host, page) => {
      await openSettings(page);
      assert.equal(await dialog(page).getByText("Picture strength").count(), 0);
      await dialog(page).getByRole("button", { name: "Choose Image…" }).waitFor();
      assert.equal(await dialog(page).getByRole("button", { name: "Use Default" }).count(), 0);
      assert.equal(await page.locator(".app[data-custom-bg]").count(), 0);
      assert.equal(await page.locator(".backdrop img").count(), 0);
    });
  });

  test("a stored picture shows behind a veil; strength is stored and moves the veil; Use Default removes it", async () => {
    await withPage({ rules: { background_get: { resolve: picture } }, storage: { "tavik-qc-bg-strength": "vivid" } }, async (host, page) => {
      await page.locator(".app[data-custom-bg]").waitFor({ state: "attached" });
      await page.waitForFunction(() => document.querySelector(".backdrop img.picture")?.naturalWidth === 320);
      const veil = () => page.locator(".backdrop").evaluate((el) => getComputedStyle(el.querySelector(".veil")).opacity);
      assert.equal(await veil(), "0.46");
      await openSettings(page);
      assert.deepEqual(await pressed(page, "Picture strength"), ["Vivid"]);
      await dialog(page).getByRole("button", { name: "Soft" }).click();
      assert.equal(await veil(), "0.82");
      assert.equal(await stored(page, "tavik-qc-bg-strength"), "soft");
      await dialog(page).getByRole("button", { name: "Dark" }).click();
      assert.equal(await veil(), "0.8");
      await dialog(page).getByRole("button", { name: "Balanced" }).click();
      assert.equal(await stored(page, "tavik-qc-bg-strength"), null);
      assert.equal(await veil(), "0.64");
      // Top bar drawn on the page colour so it stays legible.
      const [bar, bg] = await page.evaluate(() => [
        getComputedStyle(document.querySelector(".topbar")).backgroundColor,
        getComputedStyle(document.body).backgroundColor,
      ]);
      assert.equal(bar, bg);
      await dialog(page).locator("img.thumb").waitFor();
      await dialog(page).getByRole("button", { name: "Replace…" }).waitFor();

      await host.set("background_clear", { hold: true });
      await dialog(page).getByRole("button", { name: "Use Default" }).click();
      await dialog(page).getByRole("button", { name: "Preparing…" }).waitFor();
      assert.ok(await dialog(page).getByRole("button", { name: "Preparing…" }).isDisabled());
      await host.release("background_clear", { resolve: null });
      await dialog(page).getByRole("button", { name: "Choose Image…" }).waitFor();
      assert.equal(await page.locator(".app[data-custom-bg]").count(), 0);
      assert.equal(await dialog(page).getByText("Picture strength").count(), 0);
    });
  });

  test("choosing: the image filter, BG_TOO_LARGE keeps the picture with the 80 MB text, success loads the new one", async () => {
    await withPage(
      {
        rules: {
          background_get: { resolve: picture },
          "plugin:dialog|open": [{ resolve: "/pics/huge.png" }, { resolve: "/pics/ok.webp" }],
          background_set: [{ reject: "BG_TOO_LARGE: 90000000 bytes" }, { hold: true }],
        },
      },
      async (host, page) => {
        await page.locator(".app[data-custom-bg]").waitFor({ state: "attached" });
        const before = await page.locator(".backdrop img.picture").getAttribute("src");
        await openSettings(page);
        await dialog(page).getByRole("button", { name: "Replace…" }).click();
        await dialog(page).getByRole("alert").filter({ hasText: "That file is over 80 MB. Choose a smaller image." }).waitFor();
        assert.equal(await page.locator(".backdrop img.picture").getAttribute("src"), before);
        const opens = await host.calls("plugin:dialog|open");
        assert.deepEqual(opens[0].args, {
          options: {
            multiple: false,
            directory: false,
            filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "heic", "heif", "webp"] }],
            title: "Choose file",
          },
        });
        assert.deepEqual((await host.calls("background_set"))[0].args, { path: "/pics/huge.png" });

        await dialog(page).getByRole("button", { name: "Replace…" }).click();
        await dialog(page).getByRole("button", { name: "Preparing…" }).waitFor();
        assert.equal(await dialog(page).getByRole("alert").count(), 0); // the error clears on a new choice
        await host.release("background_set", { resolve: { width: 320, height: 200, bytes: picture.length } });
        await dialog(page).getByRole("button", { name: "Replace…" }).waitFor();
        await page.waitForFunction((old) => document.querySelector(".backdrop img.picture")?.src !== old, before);
        assert.equal((await host.calls("background_get")).length, 2);
      },
    );
  });

  for (const [error, text] of [
    ["BG_UNSUPPORTED: .tiff", "Choose a PNG, JPEG, HEIC or WebP image."],
    ["BG_TOO_MANY_PIXELS: 20000x20000", "That image is over 120 megapixels. Choose a smaller one."],
    ["BG_UNREADABLE: not a file", "That file can't be read as an image."],
    ["BG_IO: task join: cancelled", "The image couldn't be saved. Your current background is unchanged."],
    ["Command background_set not found", "The image couldn't be saved. Your current background is unchanged."],
  ]) {
    test(`a refused import "${error}" shows "${text}"`, async () => {
      await withPage({ rules: { "plugin:dialog|open": { resolve: "/p/x.png" }, background_set: { reject: error } } }, async (host, page) => {
        await openSettings(page);
        await dialog(page).getByRole("button", { name: "Choose Image…" }).click();
        await dialog(page).getByRole("alert").filter({ hasText: text }).waitFor();
        await dialog(page).getByRole("button", { name: "Choose Image…" }).waitFor();
      });
    });
  }

  test("bytes that are no image are dropped, and a rejected load means the default backdrop", async () => {
    await withPage({ rules: { background_get: { resolve: [1, 2, 3, 4] } } }, async (host, page) => {
      await page.waitForFunction(() => !document.querySelector(".app[data-custom-bg]") && !document.querySelector(".backdrop img"));
    });
    await withPage({ rules: { background_get: { reject: "Command background_get not found" } } }, async (host, page) => {
      assert.equal(await page.locator(".app[data-custom-bg]").count(), 0);
    });
  });
});

describe("update strip", () => {
  const offer = { available: true, version: "1.1.0", currentVersion: "1.0.0", notes: "Faster album scans." };
  const none = { available: false, version: null, currentVersion: "1.0.0", notes: null };

  test("the 8 s check offers a release; Skip stores it; a manual check from the menu offers it again", async () => {
    await withPage({ clock: true, rules: { update_check: { resolve: offer } } }, async (host, page) => {
      assert.equal((await host.calls("update_check")).length, 0); // none at start
      await page.clock.runFor(8000);
      await strip(page).getByText("TAVIK QC 1.1.0 is available. You have 1.0.0.").waitFor();
      assert.equal(await strip(page).getAttribute("title"), "Faster album scans.");
      // The page's clock runs on in real time: a loaded machine may take seconds to get here,
      // so the bound only tells a time of this check from a stale or wrongly scaled one.
      const last = Number(await stored(page, "tavik-qc-update-last"));
      const now = await page.evaluate(() => Date.now());
      assert.ok(last <= now && now - last < 60000, `last check ${last}, now ${now}`);
      await shoot(page, "update-available-880x780-light.png");
      await strip(page).getByRole("button", { name: "Skip This Version" }).click();
      await strip(page).waitFor({ state: "detached" });
      assert.equal(await stored(page, "tavik-qc-update-skip"), "1.1.0");

      await host.emit("menu", "check-updates");
      await strip(page).getByText("TAVIK QC 1.1.0 is available.", { exact: false }).waitFor();
      await strip(page).getByRole("button", { name: "Dismiss update notice" }).click();
      await strip(page).waitFor({ state: "detached" });
    });
  });

  test("a skipped version stays silent at the automatic check; manual mode makes none at all", async () => {
    await withPage({ clock: true, rules: { update_check: { resolve: offer } }, storage: { "tavik-qc-update-skip": "1.1.0" } }, async (host, page) => {
      await page.clock.runFor(9000);
      assert.equal((await host.calls("update_check")).length, 1);
      assert.equal(await strip(page).count(), 0);
    });
    await withPage({ clock: true, storage: { "tavik-qc-update-auto": "0" } }, async (host, page) => {
      await page.clock.runFor(26 * 3600 * 1000);
      assert.equal((await host.calls("update_check")).length, 0);
      await openSettings(page);
      await dialog(page).getByRole("button", { name: "Check Now" }).click();
      await dialog(page).waitFor({ state: "detached" });
      await strip(page).getByText("TAVIK QC 0.1.0 is the latest version.").waitFor();
      await page.clock.runFor(6000);
      await strip(page).waitFor({ state: "detached" });
    });
  });

  test("a recent check is not repeated at start; a last check in the future is", async () => {
    await withPage({ clock: true, storage: { "tavik-qc-update-last": String(Date.parse("2026-01-05T09:00:00Z")) } }, async (host, page) => {
      await page.clock.runFor(9000);
      assert.equal((await host.calls("update_check")).length, 0);
    });
    await withPage({ clock: true, storage: { "tavik-qc-update-last": String(Date.parse("2027-01-01T00:00:00Z")) } }, async (host, page) => {
      await page.clock.runFor(9000);
      assert.equal((await host.calls("update_check")).length, 1);
    });
  });

  test("an update that could not start is told once, in the page's sentence", async () => {
    const notice = "the update to 1.2.0 could not start, so 1.1.0 is current again";
    await withPage({ rules: { update_notice: { resolve: notice } } }, async (host, page) => {
      await strip(page).getByText("The update couldn't start, so the version you had before is running again.").waitFor();
      assert.equal(await strip(page).getByText("could not start", { exact: false }).count(), 0);
      assert.equal(await strip(page).getAttribute("title"), notice);
    });
  });

  test("a check the back end does not know shows the unreachable notice with the website button, never a crash", async () => {
    await withPage({ rules: { update_check: { reject: "Command update_check not found" } } }, async (host, page) => {
      await host.emit("menu", "check-updates");
      await strip(page).getByText("Couldn't check for updates.", { exact: false }).waitFor();
      assert.equal(await strip(page).getAttribute("role"), "alert");
      await strip(page).getByRole("button", { name: "Open TAVIK Website" }).click();
      const urls = await host.calls("plugin:opener|open_url");
      assert.deepEqual(urls.map((c) => c.args), [{ url: "https://tavik.app/qc/download" }]);
    });
  });

  test("install: progress, then a busy refusal offers the install again; other refusals offer the website", async () => {
    await withPage({ rules: { update_check: { resolve: offer }, update_install: { hold: true } } }, async (host, page) => {
      await host.emit("menu", "check-updates");
      await strip(page).getByRole("button", { name: "Install and Relaunch" }).click();
      await strip(page).getByText("Installing TAVIK QC 1.1.0…").waitFor();
      assert.deepEqual((await host.calls("update_install"))[0].args, { version: "1.1.0" });
      // No dismissing an install; its download can be cancelled.
      assert.deepEqual(await strip(page).getByRole("button").allTextContents(), ["Cancel"]);
      await strip(page).getByRole("button", { name: "Cancel" }).click();
      assert.equal((await host.calls("update_cancel")).length, 1);
      await host.emit("update-progress", { downloaded: 1_000_000, total: 3_000_000 });
      await strip(page).getByText("Downloading TAVIK QC 1.1.0… 33%").waitFor();
      await host.emit("update-progress", { downloaded: 5, total: 0 });
      await strip(page).getByText("Installing TAVIK QC 1.1.0…").waitFor();
      await host.emit("menu", "check-updates"); // void while installing
      assert.equal((await host.calls("update_check")).length, 1);

      // Work that runs keeps the install waiting: the strip says where, in the page's words
      // and language, without the back end's command names.
      const busy = {
        error: "update:busy: batch_dir, ship_execute are running; install the update once they are done",
        kind: "busy",
        running: ["batch_dir", "ship_execute"],
      };
      await host.release("update_install", { reject: busy });
      await strip(page).getByText("Work is still running (QC, Ship). Install the update once it has finished.").waitFor();
      assert.equal(await strip(page).locator(".detail").count(), 0);
      await page.locator(".lang-select").selectOption("ja");
      await strip(page).getByText(shownJapanese("実行中の処理があります（QC、納品）。処理が終わってから、アップデートをインストールしてください。")).waitFor();
      assert.equal(await strip(page).getByText(/batch_dir|running/).count(), 0);
      await page.locator(".lang-select").selectOption("en");
      await strip(page).getByRole("button", { name: "Install and Relaunch" }).click();
      await host.release("update_install", {
        reject: { error: "this copy of TAVIK QC cannot update itself (read-only file system): /usr", kind: "read_only" },
      });
      await strip(page).getByText("This copy of TAVIK QC can't update itself", { exact: false }).waitFor();
      await strip(page).getByRole("button", { name: "Open TAVIK Website" }).waitFor();
      assert.equal(await strip(page).getByRole("button", { name: "Install and Relaunch" }).count(), 0);
      await page.setViewportSize({ width: 720, height: 560 });
      await shoot(page, "update-error-720x560-light.png");
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
    });
    await withPage({ rules: { update_check: { resolve: offer }, update_install: { reject: "Command update_install not found" } } }, async (host, page) => {
      await host.emit("menu", "check-updates");
      await strip(page).getByRole("button", { name: "Install and Relaunch" }).click();
      await strip(page).getByText("The update couldn't be installed.", { exact: false }).waitFor();
      // The one failure text, and the reason beside it as a details line.
      assert.equal(await strip(page).locator(".detail").textContent(), "Command update_install not found");
      await strip(page).getByRole("button", { name: "Open TAVIK Website" }).waitFor();
    });
  });

  test("an up-to-date answer to a manual check shows for 6 s; notes and versions stay text", async () => {
    const hostile = { available: true, version: "<b>2.0</b>", currentVersion: "1.0.0", notes: "<img src=x onerror=window.__pwned=1>" };
    await withPage({ clock: true, rules: { update_check: [{ resolve: none }, { resolve: hostile }] } }, async (host, page) => {
      await host.emit("menu", "check-updates");
      await strip(page).getByText("TAVIK QC 1.0.0 is the latest version.").waitFor();
      await page.clock.runFor(6000);
      await strip(page).waitFor({ state: "detached" });
      await host.emit("menu", "check-updates");
      await strip(page).getByText("TAVIK QC <b>2.0</b> is available.", { exact: false }).waitFor();
      assert.equal(await strip(page).locator("b, img").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });
});

describe("problem report", () => {
  const META = { appDisplayName: "TAVIK QC", version: "1.0.14", build: "42", macOSVersion: "Debian GNU/Linux 12", architecture: "x86_64" };

  test("the menu and the dialog open a mail draft with the metadata and a fresh report id each time", async () => {
    await withPage({ rules: { bug_report_metadata: { resolve: META } } }, async (host, page) => {
      await host.emit("menu", "report-problem");
      await openSettings(page);
      await dialog(page).getByRole("button", { name: "Report a Problem…" }).click();
      const urls = await waitFor(async () => {
        const calls = await host.calls("plugin:opener|open_url");
        return calls.length >= 2 && calls;
      }, "two mail drafts");
      assert.equal(urls.length, 2);
      const bodies = urls.map(({ args }) => {
        assert.ok(args.url.startsWith("mailto:support@tavik.app?subject=%5BBeta%20Bug%5D%20TAVIK%20QC%201.0.14&body="), args.url);
        assert.ok(!args.url.includes("+"));
        return new URL(args.url).searchParams.get("body");
      });
      for (const body of bodies) {
        assert.match(body, /\n---\nApp: TAVIK QC\nVersion \/ Build: 1\.0\.14 \(42\)\nSystem: Debian GNU\/Linux 12\nArchitecture: x86_64\nLanguage: en\nReport ID: [0-9a-f-]{36}$/);
      }
      assert.notEqual(bodies[0].slice(-36), bodies[1].slice(-36));
    });
  });

  test("without a mail program the draft is offered in the page's own box; labels follow the language", async () => {
    await withPage(
      {
        rules: { bug_report_metadata: { reject: "Command bug_report_metadata not found" }, "plugin:opener|open_url": { reject: "no handler" } },
        storage: { "tavik-qc-lang": "de" },
      },
      async (host, page) => {
        // No browser prompt: it would be titled with the page's address and cut the draft to a line.
        const prompts = [];
        page.on("dialog", (d) => (prompts.push(d.type()), d.dismiss()));
        await host.emit("menu", "report-problem");
        const box = page.getByRole("dialog", { name: "Problem melden" });
        await box.waitFor();
        // This origin offers no clipboard to the page, so the box says the copy failed.
        assert.ok((await box.locator(".draft-message").textContent()).endsWith("support@tavik.app"));
        const value = await box.locator("textarea").inputValue();
        assert.ok(value.startsWith("To: support@tavik.app\nSubject: [Beta Bug] TAVIK QC 0.1.0\n\n"), value);
        // Labels in German, the values as they are.
        assert.match(value, /\n---\n[^\n]+: TAVIK QC\n[^\n]+: 0\.1\.0 \(unknown\)\n[^\n]+: unknown\n[^\n]+: unknown\n[^\n]+: de\n[^\n]+: [0-9a-f-]{36}$/);
        assert.ok(!value.includes("What happened:") && !value.includes("Language:"), value);
        // The draft is selected, ready to copy; Escape closes the box.
        assert.equal(await box.locator("textarea").evaluate((a) => a.selectionEnd - a.selectionStart), value.length);
        await page.keyboard.press("Escape");
        await box.waitFor({ state: "detached" });
        assert.deepEqual(prompts, []);
      },
    );
  });
});

describe("screenshots", () => {
  for (const [w, h] of [
    [880, 780],
    [720, 560],
  ]) {
    for (const scheme of ["light", "dark"]) {
      for (const withPicture of [false, true]) {
        test(`the settings dialog at ${w}×${h} in ${scheme}${withPicture ? " over a picture" : ""} fits the window`, async () => {
          const rules = withPicture
            ? { background_get: { resolve: picture }, "plugin:dialog|open": { resolve: "/p/a.png" }, background_set: { reject: "BG_TOO_LARGE: 1" } }
            : {};
          await withPage({ viewport: { width: w, height: h }, colorScheme: scheme, rules }, async (host, page) => {
            if (withPicture) await page.locator(".app[data-custom-bg]").waitFor({ state: "attached" });
            await openSettings(page);
            if (withPicture) {
              await dialog(page).getByRole("button", { name: "Replace…" }).click();
              await dialog(page).getByRole("alert").waitFor();
            }
            await shoot(page, `settings-${w}x${h}-${scheme}${withPicture ? "-picture" : ""}.png`);
            await assertFits(page, w, h);
          });
        });
      }
    }
  }
});

describe("languages", () => {
  // The dialog over a picture, with a refused import showing, so every row and the error are up:
  // one page per window size, the language chosen in the dialog and the import refused again in it.
  for (const [w, h, scheme] of [
    [720, 560, "light"],
    [880, 780, "dark"],
  ]) {
    test(`the settings dialog fits a ${w}×${h} window in every language`, async () => {
      const rules = { background_get: { resolve: picture }, "plugin:dialog|open": { resolve: "/p/a.png" }, background_set: { reject: "BG_IO: x" } };
      await withPage({ viewport: { width: w, height: h }, colorScheme: scheme, rules, storage: { "tavik-qc-lang": "es" } }, async (host, page) => {
        await page.locator(".app[data-custom-bg]").waitFor({ state: "attached" });
        await page.getByRole("button", { name: await page.evaluate(() => document.querySelectorAll(".topbar .icon-btn")[1].getAttribute("aria-label")) }).click();
        const settings = page.locator(".settings[role=dialog]");
        await settings.waitFor();
        let said = null;
        for (const code of ["en", "zh", "cn", "ja", "ko", "de", "fr", "es"]) {
          await settings.locator("select.settings-lang").selectOption(code);
          await page.waitForFunction((lang) => document.documentElement.lang === lang, { zh: "zh-Hant", cn: "zh-Hans" }[code] ?? code);
          await settings.locator(".settings-row.background-row button").first().click();
          // The refusal told again, now in this language.
          await page.waitForFunction((before) => {
            const error = document.querySelector(".settings-error");
            return error !== null && error.textContent !== before;
          }, said);
          said = await settings.locator(".settings-error").textContent();
          await shoot(page, `settings-lang-${code}-${w}x${h}-${scheme}.png`);
          await assertFits(page, w, h, settings);
        }
      });
    });
  }
});

/** The dialog lies inside the window, and no text in it is wider than its box. */
async function assertFits(page, w, h, box0 = dialog(page)) {
  const box = await box0.boundingBox();
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= w && box.y + box.height <= h, JSON.stringify(box));
  const clipped = await box0.evaluate((d) =>
    [...d.querySelectorAll("button, .name, .hint, select, h2, .settings-error")]
      .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > d.getBoundingClientRect().right)
      .map((el) => el.textContent),
  );
  assert.deepEqual(clipped, []);
}
